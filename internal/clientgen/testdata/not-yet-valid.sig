{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:490309811b722ce69b2cbd6e045836afce243225649f63ed5a379f97bfc296f2",
  "sig": "Looj96sR3ixeg06KeNf+MRIUohOyVx8Us1pbPm8aDwLXIsv1ojPRLsYxs6Mh7L2p4ocuMeUzjpZwWf4cHr/ABw==",
  "signedAt": "2026-03-01T00:00:02Z"
}