{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "k-overlay",
  "digest": "sha256:0c73cecd366c6cc872070c8656c4e00a8e46a4488cae46e68048571288c54c89",
  "sig": "yEMl59Ou6ib7kDdQc4KbFMdWa/05F8bk1rUG+MvSV6G6oP4yfz89Aigv2dxwTxFg/S9AsOlNvC1YG79q99gZCg==",
  "signedAt": "2026-06-20T10:00:00Z"
}
