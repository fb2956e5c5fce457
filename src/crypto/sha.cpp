/*
 * SHA-256 and SHA-512 wrap libsodium's incremental hash, each class keeping libsodium's state
 * inside its own aligned byte array. Constructing a hasher initialises that state, update feeds
 * it, and finish writes the digest from it. The one-shot functions build a fresh hasher, feed it
 * one buffer and finish it.
 */
#include "crypto/sha.hpp"

#include <sodium.h>

#include "crypto/sodium.hpp"

namespace karvel::crypto {
namespace {

// The classes give libsodium's state only 128 and 256 bytes; these asserts stop the build if the
// library's state structs are larger.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);
static_assert(sizeof(crypto_hash_sha512_state) <= 256);

template <class State, std::size_t N>
State* as_state(std::array<std::uint8_t, N>& storage) {
  return reinterpret_cast<State*>(storage.data());
}

}  // namespace

Sha256Digest sha256(base::ByteView data) {
  return Sha256().update(data).finish();
}

Sha512Digest sha512(base::ByteView data) {
  return Sha512().update(data).finish();
}

Sha256::Sha256() {
  ensure_sodium();
  crypto_hash_sha256_init(as_state<crypto_hash_sha256_state>(m_state));
}

Sha256& Sha256::update(base::ByteView data) {
  crypto_hash_sha256_update(as_state<crypto_hash_sha256_state>(m_state), data.data(), data.size());
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(as_state<crypto_hash_sha256_state>(m_state), out.data());
  return out;
}

Sha512::Sha512() {
  ensure_sodium();
  crypto_hash_sha512_init(as_state<crypto_hash_sha512_state>(m_state));
}

Sha512& Sha512::update(base::ByteView data) {
  crypto_hash_sha512_update(as_state<crypto_hash_sha512_state>(m_state), data.data(), data.size());
  return *this;
}

Sha512Digest Sha512::finish() {
  Sha512Digest out{};
  crypto_hash_sha512_final(as_state<crypto_hash_sha512_state>(m_state), out.data());
  return out;
}

}  // namespace karvel::crypto
