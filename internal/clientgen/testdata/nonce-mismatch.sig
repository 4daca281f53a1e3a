{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:53c9c702252b2f397540c96c81616473acecc43f3dd777c6dce22e4990831cb9",
  "sig": "pFKMcw1Cp3gcc5fHRw6yjWbfwZ4wW4EhjqG8cyvTXKUWfhr83tsaVGBW/Glh9YYVNIHrL1DWNITEnGc7P6V5DQ==",
  "signedAt": "2026-03-01T00:00:02Z"
}