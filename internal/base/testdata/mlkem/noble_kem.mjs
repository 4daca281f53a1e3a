// ML-KEM-768 from @noble/post-quantum, for the interoperability test of base's KEM wrapper.
//   encap EK          -> "CIPHERTEXT SECRET"
//   keygen SEED       -> "EK" (the key of a 64-byte seed)
//   decap SEED CT     -> "SECRET"
// All values hex; NOBLE_MODULES names the node_modules directory holding the package.
const { ml_kem768 } = await import(process.env.NOBLE_MODULES + '/@noble/post-quantum/ml-kem.js');
const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const [op, a, b] = process.argv.slice(2);
if (op === 'encap') {
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(bytes(a));
  console.log(hex(cipherText) + ' ' + hex(sharedSecret));
} else if (op === 'keygen') {
  console.log(hex(ml_kem768.keygen(bytes(a)).publicKey));
} else if (op === 'decap') {
  const { secretKey } = ml_kem768.keygen(bytes(a));
  console.log(hex(ml_kem768.decapsulate(bytes(b), secretKey)));
} else {
  process.exit(2);
}
