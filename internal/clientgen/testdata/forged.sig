{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:8fc48ecc463fe5cc993bdbdeb9ae0b44ccc0f67cd30a7bdc0f0fd2933daabe1e",
  "sig": "Xq70Zcqa0M0N2q9FB3gLwTNMmZdAuM63wJhwRL2dqm7EevHH06D07mkBgFaQx55fvbZSU0HzAjqsBC/5JSojAg==",
  "signedAt": "2026-03-01T00:00:02Z"
}