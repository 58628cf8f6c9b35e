#!/usr/bin/python3
"""Independent reference values for the key store's curve, digest and cipher
options, written with python3-cryptography only.

  options_vectors.py    prints one JSON document: per NIST curve the raw
                        public keys of two fixed private scalars and their
                        ECDH secret; HKDF outputs with SHA-256/384/512; and a
                        ChaCha20-Poly1305 box with fixed key and nonce.
"""

import base64
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CURVES = [("p256", ec.SECP256R1(), 32), ("p384", ec.SECP384R1(), 48),
          ("p521", ec.SECP521R1(), 66)]


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def raw_public(key, size: int) -> bytes:
    n = key.public_key().public_numbers()
    return n.x.to_bytes(size, "big") + n.y.to_bytes(size, "big")


def curves() -> list:
    out = []
    for name, curve, size in CURVES:
        d1 = int.from_bytes(bytes(range(1, size + 1)), "big") >> 8  # below the order
        d2 = int.from_bytes(bytes(range(0x40, 0x40 + size)), "big") >> 8
        k1 = ec.derive_private_key(d1, curve)
        k2 = ec.derive_private_key(d2, curve)
        out.append({
            "curve": name,
            "private1": b64(d1.to_bytes(size, "big")),
            "public1": b64(raw_public(k1, size)),
            "private2": b64(d2.to_bytes(size, "big")),
            "public2": b64(raw_public(k2, size)),
            "secret": b64(k1.exchange(ec.ECDH(), k2.public_key())),
        })
    return out


def hkdf() -> list:
    secret = bytes(range(100, 132))
    salt = bytes(range(32))
    info = b"1700000000123"
    out = []
    for name, algo in [("sha256", hashes.SHA256()), ("sha384", hashes.SHA384()),
                       ("sha512", hashes.SHA512())]:
        key = HKDF(algorithm=algo, length=algo.digest_size, salt=salt, info=info).derive(secret)
        out.append({"hash": name, "secret": b64(secret), "salt": b64(salt), "info": b64(info),
                    "key": b64(key)})
    return out


def chacha() -> dict:
    key = bytes(range(32))
    nonce = bytes(range(12))
    ad = b"1700000000124"
    plaintext = b'{"Type":"ping","ID":"","Data":"[]"}'
    box = nonce + ChaCha20Poly1305(key).encrypt(nonce, plaintext, ad)
    return {"key": b64(key), "nonce": b64(nonce), "additionalData": b64(ad),
            "plaintext": b64(plaintext), "box": b64(box)}


def main() -> int:
    sys.stdout.write(json.dumps({"curves": curves(), "hkdf": hkdf(), "chacha": chacha()},
                                indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
