{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "k-overlay",
  "digest": "sha256:e6850e507bd37d07140037d447680f0183dae0f69b4d122a057405c98e33f12c",
  "sig": "pANfcMGfITT+vCjsIpIiPPSTkf0AwSTDsv3DZoqY4Pn/zJGnQy14pR9uUWZqsKDNhMUjPRC4n6BLyQ5kmrnpCg==",
  "signedAt": "2026-06-20T10:00:00Z"
}
