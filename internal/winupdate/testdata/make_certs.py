#!/usr/bin/env python3
"""Throwaway TLS certificates for the update client's tests: a root, a leaf for the update
host, one for another name, a self-signed one and an expired one."""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

out, host = sys.argv[1], sys.argv[2]
now = datetime.datetime.now(datetime.timezone.utc)


def key():
    return ec.generate_private_key(ec.SECP256R1())


def write(name, cert, k):
    with open(f"{out}/{name}.pem", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(f"{out}/{name}.key", "wb") as f:
        f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()))


def cert(subject_cn, k, issuer_cn, issuer_key, dns, start, end, ca=False):
    b = (x509.CertificateBuilder()
         .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject_cn)]))
         .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_cn)]))
         .public_key(k.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if dns:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(dns)]), critical=False)
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


day = datetime.timedelta(days=1)
ca_key = key()
write("ca", cert("Update Test Root", ca_key, "Update Test Root", ca_key, None, now - day, now + 3 * day, ca=True), ca_key)
for name, dns, start, end, self_signed in [
    ("good", host, now - day, now + 2 * day, False),
    ("wrongname", "other." + host, now - day, now + 2 * day, False),
    ("selfsigned", host, now - day, now + 2 * day, True),
    ("expired", host, now - 10 * day, now - 2 * day, False),
]:
    k = key()
    issuer, issuer_key = (host, k) if self_signed else ("Update Test Root", ca_key)
    write(name, cert(host, k, issuer, issuer_key, dns, start, end), k)
