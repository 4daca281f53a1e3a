{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-next",
  "digest": "sha256:ef5feac242ad734a41d29eb5432e2f63a407c828b2d99b7394ec36eeb72c28a4",
  "sig": "zrfsBb7kwT4xps6NGaGXvYgEBWP3t8FtXXgBa9SiSSXqsr36reEke55NfBlh/owV2tgbvCp95SiXXtmjMTz2AQ==",
  "signedAt": "2026-03-01T00:00:02Z"
}