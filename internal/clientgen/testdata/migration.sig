{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:0a36c3806e3deef51b3bd9522efa8f90c561ed2e1a6eded36817c530b3f7829d",
  "sig": "TEZSY6PyVDqOfjlwlWhS/2gK8UJlOqztFTHo0DUJPzysSn5LvcC5wR8HzFYSsNFO+hrwyR9+lIZoY/zlucruDw==",
  "signedAt": "2026-03-01T00:00:02Z"
}