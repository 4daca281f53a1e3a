{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:56c9efd20df81088fb927542134fd32c30ae8213da78c85259d79ad7a967762b",
  "sig": "dOKb/ms2vq2JCyJu8OevctKfGKVjFN74scbPGp605eRh5xz568OC42UNsllFL4FnPoJ7b8p80kQrldabvdsaCA==",
  "signedAt": "2026-03-01T00:00:02Z"
}