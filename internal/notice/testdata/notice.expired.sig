{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "k-catalogue",
  "digest": "sha256:7bfec5bbf71ee2673adb8de7e9c66fb8a6f1444161e2d9ea6bdfe7d6265de7ba",
  "sig": "DyxQ6eiDHFNny4Og7lurxYaycevI6PgFieEWpVm7SNiyR248RloWfAaqbpJ1o3LBiUNb9vcFKDAnJ+obeol5Dw==",
  "signedAt": "2026-05-31T12:00:00Z"
}