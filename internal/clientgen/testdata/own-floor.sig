{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:fa28cf4532b6d8ca6c05325d3832a9531da992c1647424e966ea314a5efba153",
  "sig": "aFrOt4qUtqkkuhJg2FUQi4x+m1gacbkr/0S5ESVK/qSFtVn6yvs4zlQ8FGxS7lZLvlNFjAZkIAhNxGlrJL+oCw==",
  "signedAt": "2026-03-01T00:00:02Z"
}