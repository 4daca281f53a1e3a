{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:91562735b58888fba9f63540c455c77c4035c2a8b6666c1353bc705d3c03b170",
  "sig": "707UK2/y3UBrFRWJ3WOukJYvdgYjbJa5f6V0EvXEhtNbsKDKXbVTy05KB/dJc37HUFLhb3Xh/3ZW2evNLC4GCA==",
  "signedAt": "2026-03-01T00:00:02Z"
}