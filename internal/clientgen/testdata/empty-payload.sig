{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  "sig": "kO3Ku2dqIHaxJ4OQHGoUAOgSQVsM+WyVIsgdzQj9QOV39ZIylba9D8KpbVBeK8vNOMmeLnE/OBYy21dgxkY5Bw==",
  "signedAt": "2026-03-01T00:00:02Z"
}