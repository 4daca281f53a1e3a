{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "k-overlay",
  "digest": "sha256:e6850e507bd37d07140037d447680f0183dae0f69b4d122a057405c98e33f12c",
  "sig": "S4YDJIAxEIP8WKALKNCVbmanzJKD3xCwFLEQyBejp5cnEWY2nHb1mJpAlH3mKbxF5NbLEg5ywvS+4Zg7tHsYCA==",
  "signedAt": "2026-06-20T10:00:00Z"
}
