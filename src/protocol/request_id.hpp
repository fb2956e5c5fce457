#pragma once
// Request identifiers (time-ordered UUID version 7) and request challenges.

#include <cstdint>
#include <functional>
#include <string>

#include "base/uuid.hpp"

namespace karvel::protocol {

// A fresh version 7 UUID from the process-wide generator. Identifiers made by one process
// strictly increase, also within one millisecond and when the clock goes back.
base::Uuid new_request_id();

// 32 random bytes as unpadded URL-safe base64: always 43 characters.
std::string new_challenge();

// A fresh request id and challenge, as new_request_id() and new_challenge() give them, from
// one read of the random source.
struct RequestKeys {
  base::Uuid request_id;
  std::string challenge;
};
RequestKeys new_request_keys();

// The state behind new_request_id: 48-bit millisecond timestamp plus a 42-bit counter
// split around the version and variant bits, and 32 random bits at the end. Not locked;
// new_request_id guards its single instance with a mutex.
class UuidV7Generator {
 public:
  // Supplies random bits; only the low bits a call needs are used.
  using RandomSource = std::function<std::uint64_t()>;

  static constexpr std::uint64_t k_counter_max = (std::uint64_t{1} << 42) - 1;

  UuidV7Generator() = default;
  // Resumes from a known state, as if last_ms and counter had just been used.
  UuidV7Generator(std::uint64_t last_ms, std::uint64_t counter)
      : m_last_ms(last_ms), m_counter(counter & k_counter_max), m_started(true) {}

  // The next identifier for the clock reading now_ms (Unix milliseconds). A new millisecond
  // reseeds the counter with 41 random bits; the same or an earlier reading keeps the last
  // timestamp and counts up; a counter overflow moves the timestamp on by one.
  base::Uuid next(std::uint64_t now_ms, const RandomSource& random);

  std::uint64_t last_ms() const { return m_last_ms; }
  std::uint64_t counter() const { return m_counter; }

 private:
  std::uint64_t m_last_ms = 0;
  std::uint64_t m_counter = 0;
  bool m_started = false;
};

}  // namespace karvel::protocol
