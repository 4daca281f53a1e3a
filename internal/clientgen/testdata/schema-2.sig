{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:8e3c435263779852a9fb33e6350fd47f08c598088099965a53d102ea5f906468",
  "sig": "M1YKwYancVqrXOMkdhp+0dhLeLgr+Kh+Ug0F+XJoMJ59XJeeM2FBOaxxex0vbrs+Ph9TdrXPSTJuThDjSdJvDQ==",
  "signedAt": "2026-03-01T00:00:02Z"
}