#pragma once
// Ed25519 keys for tests, made from a fixed seed: a key is named by the byte its seed is
// filled with, so a test and the stand-in (--phone-seed, the seed in hex) hold the same key.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "crypto/ed25519.hpp"
#include "support/ssh_wire.hpp"

namespace karvel::testing {

struct TestKey {
  crypto::Ed25519Seed seed{};
  crypto::Ed25519PublicKey public_key{};

  explicit TestKey(std::uint8_t fill) {
    seed.fill(fill);
    public_key = crypto::ed25519_public_key_from_seed(seed);
  }

  std::string seed_hex() const { return base::hex_encode(seed); }
  // The SSH public-key blob.
  base::Bytes blob() const { return ssh_ed25519_blob(public_key); }
  // The OpenSSH public-key line, "ssh-ed25519 <base64 blob>" and the comment if one is given.
  std::string line(std::string_view comment = "") const {
    std::string out = "ssh-ed25519 " + base::base64_encode(blob());
    if (!comment.empty()) out.append(" ").append(comment);
    return out;
  }
  crypto::Ed25519Signature sign(base::ByteView message) const {
    return crypto::ed25519_sign(seed, message);
  }
};

}  // namespace karvel::testing
