/*
 * Makes request identifiers and challenges. One process-wide UuidV7Generator, used only under a
 * shared mutex, turns a Unix-millisecond clock reading and 64-bit random draws into version 7
 * UUIDs. new_request_id draws from crypto::random_u64, while new_request_keys fills one 48-byte
 * buffer and splits it between a challenge and the generator's draws.
 */
#include "protocol/request_id.hpp"

#include <array>
#include <chrono>
#include <mutex>

#include "base/base64.hpp"
#include "base/endian.hpp"
#include "crypto/random.hpp"

namespace karvel::protocol {
namespace {

std::uint64_t unix_millis() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A clock before the epoch reads as 0, so next keeps counting on from its last timestamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The process-wide generator behind new_request_id and new_request_keys, and its lock.
UuidV7Generator& shared_generator() {
  static UuidV7Generator generator;
  return generator;
}
std::mutex& generator_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

base::Uuid UuidV7Generator::next(std::uint64_t now_ms, const RandomSource& random) {
  constexpr std::uint64_t k_seed_mask = (std::uint64_t{1} << 41) - 1;
  if (!m_started || now_ms > m_last_ms) {
    m_started = true;
    m_last_ms = now_ms;
    // Seeding with 41 of the 42 counter bits leaves at least 2^41 increments before k_counter_max:
    // a seed of at most 2^41-1 against a max of 2^42-1.
    m_counter = random() & k_seed_mask;
  } else if (m_counter == k_counter_max) {
    ++m_last_ms;
    m_counter = random() & k_seed_mask;
  } else {
    ++m_counter;
  }

  const std::uint64_t ts = m_last_ms & ((std::uint64_t{1} << 48) - 1);
  const std::uint64_t counter_hi = m_counter >> 30;         // 12 bits after the version
  const std::uint64_t counter_lo = m_counter & 0x3FFFFFFF;  // 30 bits after the variant
  const std::uint32_t tail = static_cast<std::uint32_t>(random());

  // Bytes 0-7: timestamp(48) | version 7 (4) | counter_hi (12).
  const std::uint64_t hi = (ts << 16) | (std::uint64_t{7} << 12) | counter_hi;
  // Bytes 8-15: variant 0b10 (2) | counter_lo (30) | random (32).
  const std::uint64_t lo = (std::uint64_t{2} << 62) | (counter_lo << 32) | tail;

  base::Uuid id;
  for (int i = 0; i < 8; ++i) {
    // Big-endian: byte 0 takes the top 8 bits of hi.
    id.bytes[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

base::Uuid new_request_id() {
  std::lock_guard lock(generator_mutex());
  return shared_generator().next(unix_millis(), crypto::random_u64);
}

std::string new_challenge() {
  std::array<std::uint8_t, 32> bytes{};
  crypto::random_bytes(bytes);
  return base::base64url_encode(bytes);
}

RequestKeys new_request_keys() {
  // 32 bytes of challenge, then at most two 64-bit draws of the identifier generator.
  std::array<std::uint8_t, 48> bytes{};
  crypto::random_bytes(bytes);
  std::size_t next = 32;
  // next draws at most twice per call (a reseed plus the tail), so reads stay at offsets 32 and
  // 40, inside the buffer.
  const UuidV7Generator::RandomSource from_bytes = [&] {
    const auto value = base::load_be<std::uint64_t>(bytes.data() + next);
    next += 8;
    return value;
  };
  RequestKeys keys;
  {
    std::lock_guard lock(generator_mutex());
    keys.request_id = shared_generator().next(unix_millis(), from_bytes);
  }
  // Only the first 32 bytes form the challenge, so it shares no bytes with the identifier's random
  // bits.
  keys.challenge = base::base64url_encode(std::span(bytes).first(32));
  return keys;
}

}  // namespace karvel::protocol
