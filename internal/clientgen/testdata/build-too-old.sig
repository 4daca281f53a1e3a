{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:4a941da87637517fd17d3e6c06cee5859cfabb35e5adb9b243439a9932dae746",
  "sig": "QImOsAQ1HNE1WA64/qV1uZPBRnBCEfadQJxhSurz0/NHmmqA+glIcdIQMI5Weyjpy7SSYlADVJw6KoJr86DgCg==",
  "signedAt": "2026-03-01T00:00:02Z"
}