#!/usr/bin/python3
"""Independent implementation of the control channel's envelope.

Written with python3-cryptography only, so that the C++ key store is checked
against code that shares nothing with it.

  envelope_vectors.py vectors      prints fixed keys and envelopes sealed with
                                   fixed nonces, as one JSON document
  envelope_vectors.py open FILE    opens the envelopes listed in FILE, the way
                                   the tray app opens the agent's replies, and
                                   prints the outcome of each as JSON

FILE: {"privateKey": b64, "peerPublicKey": b64, "envelopes": [text, ...]}.
Output of open: {"results": [{"ok": true, "plaintext": b64, "additionalData":
b64} or {"ok": false, "error": text}, ...]}.
"""

import base64
import binascii
import json
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# Fixed key pairs: the app's and the agent's raw private keys.
APP_PRIVATE = bytes(range(1, 33))
AGENT_PRIVATE = bytes(range(0x41, 0x61))

NONCE_SIZE = 12
KDF_NONCE_SIZE = 32


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def unb64(text: str) -> bytes:
    # Strict: the standard alphabet, padding required, nothing else.
    raw = base64.b64decode(text.encode("ascii"), validate=True)
    if base64.b64encode(raw).decode("ascii") != text:
        raise ValueError("non-canonical base64")
    return raw


def public_key(private: bytes) -> bytes:
    return (X25519PrivateKey.from_private_bytes(private).public_key()
            .public_bytes(Encoding.Raw, PublicFormat.Raw))


def shared_secret(private: bytes, peer_public: bytes) -> bytes:
    own = X25519PrivateKey.from_private_bytes(private)
    return own.exchange(X25519PublicKey.from_public_bytes(peer_public))


def message_key(secret: bytes, kdf_nonce: bytes, additional_data: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=kdf_nonce,
                info=additional_data).derive(secret)


def seal(secret: bytes, kdf_nonce: bytes, aead_nonce: bytes, additional_data: bytes,
         plaintext: bytes) -> str:
    key = message_key(secret, kdf_nonce, additional_data)
    box = AESGCM(key).encrypt(aead_nonce, plaintext, additional_data)
    envelope = {
        "KDFNonce": b64(kdf_nonce),
        "Ciphertext": b64(aead_nonce + box),
        "AEADNonce": b64(aead_nonce),
        "AdditionalData": b64(additional_data),
    }
    return json.dumps(envelope, separators=(",", ":"))


def open_envelope(secret: bytes, text: str):
    """Opens as the app does: the nonce is the head of Ciphertext. Also checks
    the writer's rule that AEADNonce repeats that head and the sizes."""
    envelope = json.loads(text)
    if list(envelope.keys()) != ["KDFNonce", "Ciphertext", "AEADNonce", "AdditionalData"]:
        raise ValueError("keys not in the envelope's order: %r" % list(envelope.keys()))
    kdf_nonce = unb64(envelope["KDFNonce"])
    ciphertext = unb64(envelope["Ciphertext"])
    aead_nonce = unb64(envelope["AEADNonce"])
    additional_data = unb64(envelope["AdditionalData"])
    if len(kdf_nonce) != KDF_NONCE_SIZE:
        raise ValueError("KDFNonce is %d bytes" % len(kdf_nonce))
    if len(aead_nonce) != NONCE_SIZE or ciphertext[:NONCE_SIZE] != aead_nonce:
        raise ValueError("AEADNonce does not open Ciphertext")
    key = message_key(secret, kdf_nonce, additional_data)
    plaintext = AESGCM(key).decrypt(ciphertext[:NONCE_SIZE], ciphertext[NONCE_SIZE:],
                                    additional_data)
    return plaintext, additional_data


def pem(raw_public: bytes) -> str:
    return "-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----\n" % b64(raw_public)


CASES = [
    # name, plaintext, additional data, KDF nonce, AEAD nonce
    ("ping", b'{"Type":"ping","ID":"","Data":"[]"}', b"1700000000123",
     bytes(range(0x80, 0xA0)), bytes(range(0xC0, 0xCC))),
    ("login notice", b'{"Type":"auth request","ID":"","Data":""}', b"1700000000124",
     bytes([0x11] * 32), bytes([0x22] * 12)),
    ("empty plaintext", b"", b"1700000000125", bytes(32), bytes(12)),
    ("long plaintext", json.dumps([{"Error": None, "Enabled": True, "GroupID": i,
                                    "Name": "Gr\u00fcppe %d" % i, "Path": "/home/u/d%d" % i,
                                    "Status": "Up to date"} for i in range(40)],
                                  separators=(",", ":"), ensure_ascii=False).encode("utf-8"),
     b"1712345678901", bytes(range(32, 64)), bytes(range(200, 212))),
]


def vectors() -> dict:
    app_public = public_key(APP_PRIVATE)
    agent_public = public_key(AGENT_PRIVATE)
    secret = shared_secret(APP_PRIVATE, agent_public)
    assert secret == shared_secret(AGENT_PRIVATE, app_public)
    cases = []
    for name, plaintext, additional_data, kdf_nonce, aead_nonce in CASES:
        cases.append({
            "name": name,
            "plaintext": b64(plaintext),
            "additionalData": b64(additional_data),
            "kdfNonce": b64(kdf_nonce),
            "aeadNonce": b64(aead_nonce),
            "key": b64(message_key(secret, kdf_nonce, additional_data)),
            "envelope": seal(secret, kdf_nonce, aead_nonce, additional_data, plaintext),
        })
    return {
        "appPrivate": b64(APP_PRIVATE),
        "appPublic": b64(app_public),
        "agentPrivate": b64(AGENT_PRIVATE),
        "agentPublic": b64(agent_public),
        "agentPEM": pem(agent_public),
        "sharedSecret": b64(secret),
        "cases": cases,
    }


def open_file(path: str) -> dict:
    with open(path, "r", encoding="utf-8") as f:
        request = json.load(f)
    secret = shared_secret(unb64(request["privateKey"]), unb64(request["peerPublicKey"]))
    results = []
    for text in request["envelopes"]:
        try:
            plaintext, additional_data = open_envelope(secret, text)
            results.append({"ok": True, "plaintext": b64(plaintext),
                            "additionalData": b64(additional_data)})
        except (InvalidTag, ValueError, KeyError, TypeError, binascii.Error) as e:
            results.append({"ok": False, "error": type(e).__name__ + ": " + str(e)})
    return {"results": results}


def main(argv) -> int:
    if len(argv) == 2 and argv[1] == "vectors":
        out = vectors()
    elif len(argv) == 3 and argv[1] == "open":
        out = open_file(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    sys.stdout.write(json.dumps(out, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
