{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:80c726f97495cc7e4939931ffabf73b080bde84695e9c245e0bc19a1bc7b6203",
  "sig": "40OHLutjU9mFdxc9m3xP7pZSv0ucRPZ+tuGEY/kK9gmUbt6xhBJvLYJIf3mxRGJIlpAREeORbpMzMHZ8u2dIAA==",
  "signedAt": "2026-03-01T00:00:02Z"
}