#!/bin/sh
# Signs a copy of the suite's program with a throwaway code-signing certificate whose
# organization is "Other" and whose root no computer trusts.
set -e
exe=$1 out=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/k.pem" -out "$tmp/c.pem" \
  -subj "/CN=Other Signer/O=Other" -days 3 -addext extendedKeyUsage=codeSigning >/dev/null 2>&1
rm -f "$out"
osslsigncode sign -certs "$tmp/c.pem" -key "$tmp/k.pem" -in "$exe" -out "$out" >/dev/null
