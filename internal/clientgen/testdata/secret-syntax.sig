{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:2f11738934728cbac5e914a0fe7d1712c4a05fab025cba1c248d6a711c6b425d",
  "sig": "4zi7sYfigErZxPp188fzpNSVjCb/opMsDysbxSujSjfjZZRG6LhqECnXPYC/EkFsAJ4upxLsnd5p1yCH87pqBw==",
  "signedAt": "2026-03-01T00:00:02Z"
}