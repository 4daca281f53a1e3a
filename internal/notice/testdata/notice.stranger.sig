{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "k-stranger",
  "digest": "sha256:6eedbc93d8e4746a0f7dcfb1c2f21aa6388684fd3ae615ccfa1971dd836edb70",
  "sig": "fTs4sgFSISCRTy2L2WQ3T5p667khfq6zDAMCFXgtTd8SynvlztTRMLNUdotib4w/TN5t1yPH5g5u4Aye/Kf5AQ==",
  "signedAt": "2026-05-31T12:00:00Z"
}