#!/usr/bin/env python3
"""Known-answer vectors for pairing keys and sealed boxes, made with an
independent implementation (the Python `cryptography` package).

  make_vectors.py > vectors.json      writes a fresh fixture
  make_vectors.py --open FILE         opens the box described by FILE (JSON:
                                      key_hex, box, type, id, session, rid, at)
                                      and prints the plaintext; exit 1 when it
                                      does not open

The fixture is kept in the repository; regenerate it only when the wire format
changes on purpose.
"""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b64(b):
    return base64.b64encode(b).decode()


def point(key):
    return key.public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def sec1(key):
    return key.private_bytes(serialization.Encoding.DER,
                             serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def derive(own, peer_point, device_id, owner):
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), peer_point)
    shared = own.exchange(ec.ECDH(), peer)
    salt = b"mobile-v1|%d|%s" % (owner, device_id.encode())
    out = {}
    for label in ("up", "down", "check"):
        out[label] = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt,
                          info=label.encode()).derive(shared)
    check = "%06d" % (int.from_bytes(out["check"][:4], "big") % 1000000)
    return out["up"], out["down"], check


def aad(frame):
    return b"v1|%s|%s|%s|%s|%d" % (frame["type"].encode(), frame["id"].encode(),
                                   frame["session"].encode(), frame["rid"].encode(),
                                   frame["at"])


def seal(key, plaintext, frame):
    nonce = os.urandom(12)
    return b64(nonce + AESGCM(key).encrypt(nonce, plaintext.encode(), aad(frame)))


def derive_vector(device_id, owner, want_small_check=False):
    while True:
        computer = ec.generate_private_key(ec.SECP256R1())
        phone = ec.generate_private_key(ec.SECP256R1())
        up, down, check = derive(phone, point(computer), device_id, owner)
        assert (up, down, check) == derive(computer, point(phone), device_id, owner)
        if not want_small_check or int(check) < 100000:
            break
    return {
        "computer_sec1": b64(sec1(computer)),
        "computer_public": b64(point(computer)),
        "phone_sec1": b64(sec1(phone)),
        "phone_public": b64(point(phone)),
        "device_id": device_id,
        "owner": owner,
        "up": up.hex(),
        "down": down.hex(),
        "check": check,
    }, up, down


def make():
    v1, up, down = derive_vector(os.urandom(16).hex(), 4242)
    v2, _, _ = derive_vector(os.urandom(16).hex(), 1, want_small_check=True)
    v3, _, _ = derive_vector(os.urandom(16).hex(), 2**52)
    session = os.urandom(16).hex()
    rid = os.urandom(16).hex()
    at = 1767225600
    request = {"type": "request", "id": v1["device_id"], "session": session, "rid": rid,
               "at": at}
    request_text = '{"op":"read","thread":"t-\u4f1a\u8bdd-1","cursor":"c<&>"}'
    request["box"] = seal(up, request_text, request)
    response = {"type": "response", "id": v1["device_id"], "session": session, "rid": rid,
                "at": at}
    response_text = '{"messages":[{"id":"m1","role":"user","text":"\u4f60\u597d"}],"canSend":true}'
    response["box"] = seal(down, response_text, response)
    print(json.dumps({
        "derive": [v1, v2, v3],
        "request": {"frame": request, "plaintext": request_text, "aad": aad(request).decode()},
        "response": {"frame": response, "plaintext": response_text,
                     "aad": aad(response).decode()},
    }, indent=2, ensure_ascii=False))


def open_box(path):
    with open(path, encoding="utf-8") as f:
        desc = json.load(f)
    raw = base64.b64decode(desc["box"], validate=True)
    try:
        plain = AESGCM(bytes.fromhex(desc["key_hex"])).decrypt(raw[:12], raw[12:], aad(desc))
    except Exception:
        return 1
    sys.stdout.buffer.write(plain)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--open":
        sys.exit(open_box(sys.argv[2]))
    make()
