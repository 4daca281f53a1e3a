{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:b37c9ae427470edff2c0c58dafcea3289704465cdf169e3c568c4faafb77ee17",
  "sig": "626ZF5TFSVoel5hf1M7qA89Jz98jJyw9/s4CEnJj1oAFl7t/YrE7vwV1+U9M5joh82IYjFHeFToVWmeIKs1mAQ==",
  "signedAt": "2026-03-01T00:00:02Z"
}