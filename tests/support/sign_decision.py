#!/usr/bin/python3
"""Signs a harness decision the way the approval daemon does, for cross-checking clients.

Reads one JSON object on standard input:
  {"seed_hex": "<32-byte Ed25519 seed>",
   "decision": {"semantic_version": 1, "response": {...}, "execution_digest": "...",
                "expires_at": "<RFC 3339 text, used as written>", "host_key_ed25519": "..."},
   "forge": null | "s_plus_l" | "small_order_r"}
and prints {"signature_hex": "...", "envelope_hex": "..."}.

The decision object is signed as given: canonical JSON (keys sorted by code point, which is
UTF-8 byte order; compact; raw UTF-8) in the isoform envelope
  0C <len> "karvel.harness.decision" | 11 01 00 | 1C <LEB128 len> <json>.

forge makes signatures that only a lax verifier accepts:
  s_plus_l       a valid signature with the group order added to S;
  small_order_r  R = the neutral point and S = k*a, so [S]B - [k]A = R holds.
"""

import hashlib
import json
import sys

import nacl.signing

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
from standin.canonical import canonical_json_text, isoform_envelope  # noqa: E402

GROUP_ORDER = 2**252 + 27742317777372353535851937790883648493


def envelope(decision):
    try:
        return isoform_envelope("karvel.harness.decision", 1, canonical_json_text(decision))
    except ValueError as error:
        raise SystemExit(str(error))


def secret_scalar(seed):
    h = bytearray(hashlib.sha512(seed).digest()[:32])
    h[0] &= 248
    h[31] &= 127
    h[31] |= 64
    return int.from_bytes(h, "little")


def sign(seed, message, forge):
    key = nacl.signing.SigningKey(seed)
    public = key.verify_key.encode()
    if forge is None:
        return key.sign(message).signature
    if forge == "s_plus_l":
        sig = key.sign(message).signature
        s = int.from_bytes(sig[32:], "little") + GROUP_ORDER
        return sig[:32] + s.to_bytes(32, "little")
    if forge == "small_order_r":
        r = (1).to_bytes(32, "little")  # the neutral point (0, 1)
        k = int.from_bytes(hashlib.sha512(r + public + message).digest(), "little") % GROUP_ORDER
        s = (k * secret_scalar(seed)) % GROUP_ORDER
        return r + s.to_bytes(32, "little")
    raise SystemExit("unknown forge mode: " + forge)


def main():
    request = json.load(sys.stdin)
    seed = bytes.fromhex(request["seed_hex"])
    message = envelope(request["decision"])
    signature = sign(seed, message, request.get("forge"))
    json.dump({"signature_hex": signature.hex(), "envelope_hex": message.hex()}, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
