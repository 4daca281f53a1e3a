{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "k-stranger",
  "digest": "sha256:e6850e507bd37d07140037d447680f0183dae0f69b4d122a057405c98e33f12c",
  "sig": "8HhU+X6Cf61dpGEc4hO2sv5f95E9nJuK/nr/aGLGgBLhs5LkfwJKUtUpWEJG3V8D4P6I+ZIGF+U/Mn6r3HYvBA==",
  "signedAt": "2026-06-20T10:00:00Z"
}
