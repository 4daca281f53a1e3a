{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:8fc48ecc463fe5cc993bdbdeb9ae0b44ccc0f67cd30a7bdc0f0fd2933daabe1e",
  "sig": "1qU5HSiUztmWUKowTfpZ6YQh89cZOwqnaomRqzH18A1IwwvFpN6hlEQTOdsbRoverPgp6MlRzJ4hIp9/z206BQ==",
  "signedAt": "2026-03-01T00:00:02Z"
}