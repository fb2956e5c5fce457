"""A throw-away GnuPG home with one Ed25519 signing key, and that key's seed.

The key is made by gpg itself (--quick-gen-key, no passphrase); its seed is read back from
the unprotected secret key that --export-secret-keys gives, so the stand-in daemon can sign
as the "phone" with exactly the key gpg later verifies against.

As a program: gnupg_home.py DIRECTORY prints "fingerprint pubkey_b64 seed_hex" for a new
home made in DIRECTORY (for scripts/demo and the benchmark).
"""

import base64
import os
import subprocess
import sys

EDDSA = 22
ED25519_OID = bytes.fromhex("2b06010401da470f01")  # 1.3.6.1.4.1.11591.15.1


def read_packets(data):
    """(tag, body) for each packet; old and new header formats."""
    offset, out = 0, []
    while offset < len(data):
        ctb = data[offset]
        offset += 1
        if ctb & 0x40:  # new format
            tag = ctb & 0x3F
            first = data[offset]
            if first < 192:
                length, offset = first, offset + 1
            elif first < 224:
                length, offset = ((first - 192) << 8) + data[offset + 1] + 192, offset + 2
            elif first == 255:
                length, offset = int.from_bytes(data[offset + 1:offset + 5], "big"), offset + 5
            else:
                raise ValueError("partial body lengths are not expected in a key export")
        else:
            tag = (ctb >> 2) & 0x0F
            size = {0: 1, 1: 2, 2: 4}[ctb & 0x03]
            length = int.from_bytes(data[offset:offset + size], "big")
            offset += size
        out.append((tag, data[offset:offset + length]))
        offset += length
    return out


def read_mpi(body, offset):
    bits = int.from_bytes(body[offset:offset + 2], "big")
    size = (bits + 7) // 8
    return body[offset + 2:offset + 2 + size], offset + 2 + size


def ed25519_secret_key(packet_body):
    """(public 32 bytes, seed 32 bytes) of an unprotected v4 EdDSA secret key packet."""
    if packet_body[0] != 4 or packet_body[5] != EDDSA:
        raise ValueError("not a version 4 EdDSA key")
    oid_len = packet_body[6]
    if packet_body[7:7 + oid_len] != ED25519_OID:
        raise ValueError("not an Ed25519 key")
    point, offset = read_mpi(packet_body, 7 + oid_len)
    if len(point) != 33 or point[0] != 0x40:
        raise ValueError("unexpected public point form")
    if packet_body[offset] != 0:
        raise ValueError("the secret key is protected")
    secret, _ = read_mpi(packet_body, offset + 1)
    return point[1:], secret.rjust(32, b"\0")  # the MPI dropped any leading zero bytes


class GnupgHome:
    """A GNUPGHOME under directory with one new Ed25519 key (no passphrase)."""

    def __init__(self, directory, uid="Karvel Test Signer <signer@example.org>"):
        self.path = os.path.join(directory, "gnupg")
        os.makedirs(self.path, mode=0o700)
        self.env = dict(os.environ, GNUPGHOME=self.path)
        self.gpg("--quick-gen-key", uid, "ed25519", "sign", "never")
        self.fingerprint = self.fingerprints()[0]
        exported = self.gpg("--export-secret-keys", self.fingerprint, binary=True)
        secret = next(body for tag, body in read_packets(exported) if tag == 5)
        public, self.seed = ed25519_secret_key(secret)
        self.public = public
        self.pubkey_b64 = base64.b64encode(public).decode()

    def gpg(self, *args, binary=False, check=True, input=None):
        proc = subprocess.run(
            ["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", *args],
            env=self.env, input=input, capture_output=True, check=False, timeout=60)
        if check and proc.returncode != 0:
            raise RuntimeError(f"gpg {' '.join(args)} failed: {proc.stderr.decode(errors='replace')}")
        return proc.stdout if binary else proc.stdout.decode()

    def fingerprints(self):
        lines = self.gpg("--with-colons", "--list-secret-keys").splitlines()
        return [line.split(":")[9] for line in lines if line.startswith("fpr:")]

    def stop(self):
        subprocess.run(["gpgconf", "--kill", "all"], env=self.env, capture_output=True,
                       check=False, timeout=30)


if __name__ == "__main__":
    home = GnupgHome(sys.argv[1])
    print(home.fingerprint, home.pubkey_b64, home.seed.hex())
