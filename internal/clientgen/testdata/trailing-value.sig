{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:21a14b4727dc4199e29a7ef11ddcf572cb1ce025e97b6afa01bc0a723b07cb5e",
  "sig": "nGh0TpktE84AMWWzTByLewKsa16dcqGJMIgMyPJLARaPR6sLVHstfbzZ+imQbvxIa78g+SlZgAYXNq8+Vfv2AQ==",
  "signedAt": "2026-03-01T00:00:02Z"
}