{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:6f0015f990bb6848403df5a01be2a26b676eff1b10c4bbc4f75010b29843a082",
  "sig": "M8lopBoIxYwl1mzSjGA2tJZyG9oGAuYS2kCCO8rxV9Z75VACXNx54Aq64IQ5EyCCAt9hWT1CctCi+F5+67eyBA==",
  "signedAt": "2026-03-01T00:00:02Z"
}