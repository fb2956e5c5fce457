#pragma once
// Cancellation as a value. A coroutine that has turned asio's exception off
// (co_await asio::this_coro::throw_if_cancelled(false)) learns of a stop request from its
// waits, which end with operation_aborted. A wait started after the request would not be
// cancelled again, so the waits of this layer check first and give operation_aborted at once
// for a coroutine that has been asked to stop: nothing is sent, read or connected then.

#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>

namespace karvel::sys {

// True when the coroutine whose cancellation state this is has been asked to stop; use as
// stop_requested(co_await asio::this_coro::cancellation_state), which never throws.
inline bool stop_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace karvel::sys
