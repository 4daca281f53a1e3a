{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:b41118c55742318500f5bac4e14e43cc9cb271999d7f5bb22efe6fb57d356bd1",
  "sig": "5LV2LU/pH3fIT90QI441yH/mX6lwDUW44TBg1x7wyzCFV+6INdyi0Lh5QCJi/aDY3l+UgRaEuM6MRA3jcqssDQ==",
  "signedAt": "2026-03-01T00:00:02Z"
}