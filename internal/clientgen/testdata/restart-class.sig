{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:b71e1f930ca3258a5f7331ccbf997d6d0734cad8700bd894e5ba21bee9b5363b",
  "sig": "6zIEx2+d/6+3fM24G+yGZHpztcvf8/6PVcVweXV+7PSEYB2rbJJlcWUS3iSWuWR+3UYuFV0nlUceJWSYYky2Cw==",
  "signedAt": "2026-03-01T00:00:02Z"
}