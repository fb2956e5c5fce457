"""Ed25519 keys of the stand-in: the host key, a wrong key, and phone-held keys."""

import base64
import struct

import nacl.signing

DEFAULT_HOST_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
DEFAULT_HOST_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
# Signs in signed-wrong-key mode: a valid key that is not the host's.
OTHER_SEED = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"


class Ed25519Key:
    def __init__(self, seed_hex):
        seed = bytes.fromhex(seed_hex)
        if len(seed) != 32:
            raise ValueError("an Ed25519 seed is 32 bytes (64 hex digits)")
        self.signing = nacl.signing.SigningKey(seed)
        self.public = self.signing.verify_key.encode()

    def sign(self, message):
        return self.signing.sign(message).signature


def public_key_of(material):
    """The 32-byte Ed25519 key named by a KeyPublicMaterial, or None."""
    if not isinstance(material, dict):
        return None
    try:
        if material.get("kind") == "Raw":
            key = base64.b64decode(material.get("bytes_b64", ""), validate=True)
            return key if len(key) == 32 else None
        if material.get("kind") == "SshFingerprint":
            blob = base64.b64decode(material.get("pubkey_blob_b64", ""), validate=True)
            (n,) = struct.unpack(">I", blob[:4])
            if blob[4:4 + n] != b"ssh-ed25519":
                return None
            (m,) = struct.unpack(">I", blob[4 + n:8 + n])
            key = blob[8 + n:8 + n + m]
            return key if m == 32 and len(key) == 32 and len(blob) == 8 + n + m else None
    except (ValueError, struct.error):
        return None
    return None
