{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "k-overlay-old",
  "digest": "sha256:e6850e507bd37d07140037d447680f0183dae0f69b4d122a057405c98e33f12c",
  "sig": "NKWDX1q1yTHgCDFcL5NOZPR1uocT7PWCunFYQrDjXwK3TXPkDTOThGGlQSOi1qLK8KgS9l1VQu4lKZE/Fz6iAQ==",
  "signedAt": "2026-06-20T10:00:00Z"
}
