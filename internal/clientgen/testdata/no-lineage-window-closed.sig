{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:bef86e6e5f58495e5aeb51ab7ba36877e0d6d217448f195c291fe9885edd6e24",
  "sig": "Y5JibcHB/5lFomC0JB3chaNXeOjuiZ+ni+b/o5L2677PunTCy+ynq9k0LFfMGfa/w9mPfv8mQqShA74R7mrRDA==",
  "signedAt": "2026-03-01T00:00:02Z"
}