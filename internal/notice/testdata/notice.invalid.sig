{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "k-catalogue",
  "digest": "sha256:f94a07001212724fbe7882ea8c0dc1b357d077d8b9460c38923ef5e308708e72",
  "sig": "Z+m+Om00gozZhC8Mvo16w3QLW0mWuEgwS1ULds+QdTfXAwheIFOMy1BgvnTrfk1dhDtICKlYAnhxpVlMZhPBAw==",
  "signedAt": "2026-05-31T12:00:00Z"
}