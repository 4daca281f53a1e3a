{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:ce60d14260724b3ce65eabe6ada669f20c2df413cb23ddf991fa07a274cc2ee0",
  "sig": "PGTxldsFu9rv2Wo8ZGRifwb1B2dx5OlJvXRV8jsoOFl+FceK7pJtL9xWWqa5sv1KcXi5jZMCf8urtQfaM+TZBw==",
  "signedAt": "2026-03-01T00:00:02Z"
}