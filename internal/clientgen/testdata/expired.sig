{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:441996c0b08830e2ab51ffa96791f3c92e47d0249b9ee138432346d5ba6b9907",
  "sig": "3jd+lZWeJlTpU9+rxrTXuxQwX2ysb59F04Y4A85qDUamwyV/TNRpFgKbBRyW4/Je7EwgbpYFupmN5pOzcm0PAQ==",
  "signedAt": "2026-03-01T00:00:02Z"
}