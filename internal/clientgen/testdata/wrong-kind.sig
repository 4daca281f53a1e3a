{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:33ecb65dc6a05e37eab5aef39a943f511fed1e593420f48591a4ce8c99128e0e",
  "sig": "xkO9oVpPXbtK2LoMBdWp2q/2TuJXyPRd+V1Q5bJQXHQ8vYYfXjPXBs8ffGkwHfiCCX7YGappq0G1efoS4+CPBQ==",
  "signedAt": "2026-03-01T00:00:02Z"
}