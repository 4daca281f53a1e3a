{
  "schemaVersion": 1,
  "kind": "numir.signature",
  "alg": "ed25519",
  "keyId": "cg-active",
  "digest": "sha256:6e4a62953d4ae4fce77bd83334f4be10b73bf47c9fa39f73fb64752b150d777e",
  "sig": "cp3gej801fD/nPlcc+CiNojb2/ynIq7igUsSSEftAFu/ZCk04ZCeUVCeog+FnfVxxJEaUFH4RiH09wtHDwXnDQ==",
  "signedAt": "2026-03-01T00:00:02Z"
}