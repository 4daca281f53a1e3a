{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:a73c9a7b4216db1cab27b0c79264126443ac7f8e800548ef6a621a62fcefb5ae",
  "sig": "14da3KRV1vUaVmsm6/B+qRODMaDFRlvxHfBLG9s4NjriXXxTOMaTV8dtaclCZeu8IJjg1Q7aD64jbTaPhA6CAA==",
  "signedAt": "2026-03-01T00:00:02Z"
}