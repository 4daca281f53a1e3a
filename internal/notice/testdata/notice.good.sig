{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "k-catalogue",
  "digest": "sha256:6eedbc93d8e4746a0f7dcfb1c2f21aa6388684fd3ae615ccfa1971dd836edb70",
  "sig": "fUk5wJ08x67fYP59Cem+tDsTeFHHht3mhkb8/NDDgw4xUEM5WQHdU/3mac2GYx75q+5BJB0+bRU09pa9jPTaBg==",
  "signedAt": "2026-05-31T12:00:00Z"
}