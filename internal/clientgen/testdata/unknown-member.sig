{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:35ac3f5dde4ff6fb696ee7683938e08ee9473edb3d214c4aa6ca9a8aae4c81ff",
  "sig": "MAMXTI5y9w/ttve1Yf4eEpgj2Jh5tZfQcrFWSmxjNiFt5zlpHxX4Fzph50xVU53fAssi3AlRBPik7xFFryXwAg==",
  "signedAt": "2026-03-01T00:00:02Z"
}