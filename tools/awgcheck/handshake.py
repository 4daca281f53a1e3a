#!/usr/bin/env python3
"""Independent computation of a WireGuard handshake for checking the device's transcript.

Reads JSON from stdin: initiator/responder static private keys, their ephemeral private
keys, the preshared key, the initiation's wall time (Unix seconds, whole), the two
indices, and a captured transport datagram sent by the initiator. Writes JSON with the
expected initiation and response (hex, mac2 zero) and the transport packet's plaintext.

With AmneziaWG's disguises, the input gives the captured datagrams instead of the indices
("initiation_wire", "response_wire", "transport"), the paddings "pads" (s1..s4), the header
ranges "headers" ([lo, hi] for h1..h4) and optionally "header_protection_key" (hex): each
datagram's message is taken after its padding and unmasked with the ChaCha20 keystream whose
nonce is the datagram's first 12 bytes; the indices and header values are read from there.
The output then holds the expected whole datagrams ("initiation_wire", "response_wire"):
the captured padding, then the expected message masked again. A list of such inputs gives
the list of their outputs (one interpreter start for several cases).
Uses only hashlib, hmac and python3-cryptography.
"""
import hashlib
import hmac
import json
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
LABEL_MAC1 = b"mac1----"


def H(*parts):
    h = hashlib.blake2s(digest_size=32)
    for p in parts:
        h.update(p)
    return h.digest()


def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, key, inp):
    t0 = HMAC(key, inp)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def DH(priv, pubkey):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pubkey))


def AEAD(key, counter, plain, aad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, aad)


def OPEN(key, counter, sealed, aad):
    return ChaCha20Poly1305(key).decrypt(b"\0" * 4 + struct.pack("<Q", counter), sealed, aad)


def keystream(key, nonce, n):
    # The library's ChaCha20 nonce is the 32-bit block counter (0) followed by the 96-bit nonce.
    enc = Cipher(algorithms.ChaCha20(key, b"\0" * 4 + nonce), mode=None).encryptor()
    return enc.update(b"\0" * n)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def unwrap(wire, pad, size, key):
    """The message after the padding; size None: a transport message (16 masked bytes)."""
    msg = wire[pad:] if size is None else wire[pad:pad + size]
    assert len(msg) == (size or len(msg)) and len(msg) >= 32, "datagram too short"
    if key:
        n = 16 if size is None else size
        msg = xor(msg[:n], keystream(key, wire[:12], n)) + msg[n:]
    return msg


def wrap(wire, pad, msg, key):
    if key:
        msg = xor(msg, keystream(key, wire[:12], len(msg)))
    return wire[:pad] + msg


def expect(a):
    wired = "initiation_wire" in a
    key = bytes.fromhex(a.get("header_protection_key", ""))
    pads = a.get("pads", [0, 0, 0, 0])
    ranges = a.get("headers", [[1, 1], [2, 2], [3, 3], [4, 4]])
    types = [1, 2, 3, 4]
    if wired:
        init_wire = bytes.fromhex(a["initiation_wire"])
        resp_wire = bytes.fromhex(a["response_wire"])
        init_msg = unwrap(init_wire, pads[0], 148, key)
        resp_msg = unwrap(resp_wire, pads[1], 92, key)
        a["initiator_index"] = struct.unpack("<I", init_msg[4:8])[0]
        a["responder_index"] = struct.unpack("<I", resp_msg[4:8])[0]
        types[0] = struct.unpack("<I", init_msg[:4])[0]
        types[1] = struct.unpack("<I", resp_msg[:4])[0]
        for k in (0, 1):
            lo, hi = ranges[k]
            assert lo <= types[k] <= hi, f"h{k + 1} value {types[k]} outside {lo}-{hi}"
    si, sr = bytes.fromhex(a["initiator_static"]), bytes.fromhex(a["responder_static"])
    ei, er = bytes.fromhex(a["initiator_ephemeral"]), bytes.fromhex(a["responder_ephemeral"])
    psk = bytes.fromhex(a["psk"])
    Si, Sr, Ei, Er = pub(si), pub(sr), pub(ei), pub(er)
    idx_i, idx_r = a["initiator_index"], a["responder_index"]

    ck = H(CONSTRUCTION)
    h = H(ck, IDENTIFIER)
    h = H(h, Sr)
    (ck,) = KDF(1, ck, Ei)
    h = H(h, Ei)
    ck, k = KDF(2, ck, DH(ei, Sr))
    enc_static = AEAD(k, 0, Si, h)
    h = H(h, enc_static)
    ck, k = KDF(2, ck, DH(si, Sr))
    tai = struct.pack(">QI", (1 << 62) + 10 + a["wall_seconds"], 0)
    enc_ts = AEAD(k, 0, tai, h)
    h = H(h, enc_ts)
    init = struct.pack("<II", types[0], idx_i) + Ei + enc_static + enc_ts
    init += MAC(H(LABEL_MAC1, Sr), init) + b"\0" * 16

    (ck,) = KDF(1, ck, Er)
    h = H(h, Er)
    (ck,) = KDF(1, ck, DH(er, Ei))
    (ck,) = KDF(1, ck, DH(er, Si))
    ck, tau, k = KDF(3, ck, psk)
    h = H(h, tau)
    enc_empty = AEAD(k, 0, b"", h)
    resp = struct.pack("<III", types[1], idx_r, idx_i) + Er + enc_empty
    resp += MAC(H(LABEL_MAC1, Si), resp) + b"\0" * 16

    send_i, recv_i = KDF(2, ck, b"")
    out = {"initiation": init.hex(), "response": resp.hex()}
    if wired:
        out["initiation_wire"] = wrap(init_wire, pads[0], init, key).hex()
        out["response_wire"] = wrap(resp_wire, pads[1], resp, key).hex()
    t = bytes.fromhex(a.get("transport", ""))
    if t:
        if wired:
            t = unwrap(t, pads[3], None, key)
            lo, hi = ranges[3]
            assert lo <= struct.unpack("<I", t[:4])[0] <= hi, "h4 value outside its range"
        receiver, counter = struct.unpack("<IQ", t[4:16])
        assert receiver == idx_r, "transport addressed to another index"
        out["transport_plain"] = OPEN(send_i, counter, t[16:], b"").hex()
        out["transport_counter"] = counter
    return out


def expect_or_error(a):
    try:
        return expect(a)
    except Exception as e:  # a datagram that does not decode names its fault instead
        return {"error": f"{type(e).__name__}: {e}"}


def main():
    a = json.load(sys.stdin)
    json.dump([expect_or_error(x) for x in a] if isinstance(a, list) else expect(a), sys.stdout)


if __name__ == "__main__":
    main()
