{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:c81e5afc8094650bbf8b16a18bbdfead98e59f260be072920255f52e469d3c73",
  "sig": "j/ScyDfGMdg2Z/IeTu8PnJ1L41xk1BkbC0hItnJQoWKk54fZBUeAtwEGHc9YAKO4WwLJBqQlo1wHrJf7Vqb5Bg==",
  "signedAt": "2026-03-01T00:00:02Z"
}