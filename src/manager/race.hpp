#pragma once
// The attempts of one operation, raced as the key's credential asks.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "manager/attempt.hpp"
#include "manager/manager.hpp"

namespace karvel::manager {

// The grace window after the first signature, in which a refusal still overrules it.
inline constexpr std::chrono::milliseconds k_signature_grace{40};

// The attempts of one operation. "sequence": one after another until one signs or refuses.
// "parallel" and "staggered": every provider at once (the i-th after i * stagger_ms), the
// first refusal wins, the first signature wins unless a refusal follows within 40 ms;
// every attempt has stopped when it returns. Cancelling it aborts every attempt.
asio::awaitable<AttemptResult> race_attempts(SignAttempt base, std::vector<std::string> providers,
                                             Mode mode, std::uint64_t stagger_ms, Manager manager,
                                             AttemptRunner runner);
// race_attempts with run_sign_attempt and the configuration's stagger_ms.
asio::awaitable<AttemptResult> race_provider_attempts(SignAttempt base,
                                                      std::vector<std::string> providers, Mode mode,
                                                      Manager manager);

}  // namespace karvel::manager
