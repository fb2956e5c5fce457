#pragma once
// The phone provider: signatures that need the approval daemon. It has no daemon client of
// its own: each attempt runs one connection of the approval proxy in this process, on one end
// of a connected socket pair, and speaks the SSH agent protocol on the other end as the SSH
// client would: the client's session binding first, then its sign request.
//
// Phone mode serves keys held on the phone (the daemon returns the phone's signature);
// native-approval mode serves a native key whose credential asks for approval on the phone
// (the native agent signs once the daemon approves).

#include <asio/awaitable.hpp>
#include <memory>

#include "manager/attempt.hpp"
#include "sshagent/proxy_settings.hpp"

namespace karvel::manager {

// Whether remote_grants lets the key of fingerprint be used for the destination label: the
// key has an entry and the entry lists the label, byte for byte.
bool remote_grant_allows(const CompiledConfig& config, const std::string& fingerprint,
                         const std::string& label);

// The input of one phone attempt; every attempt owns its own copy.
struct PhoneAttempt {
  ConfigRef config;                // the operation's configuration
  sshagent::SignRequest request;   // the parsed sign request
  std::string fingerprint;         // ssh_fingerprint of the request's key blob
  base::Bytes request_payload;     // the sign request's body exactly as the client sent it
  base::Bytes session_bind;        // the connection's stored session binding; empty when none
  sshagent::CallerContext caller;  // the real SSH client, put into the approval request
  bool native_approval = false;    // false: phone mode
};

// The phone attempt of a sign attempt.
PhoneAttempt phone_attempt_of(SignAttempt attempt, bool native_approval);

// The settings of the attempt's proxy connection. Approval is always required and only SSH
// logins are accepted; the configured backing agent, login-only switches and host hint of the
// ssh_agent table play no part. Phone mode: the configured allowed keys and remote keys (the
// configuration's own list, shared), no backing agent. Native-approval mode: only the requested key
// is allowed, no remote keys, and the native agent signs. The cell receives the daemon's denial.
sshagent::ProxySettings phone_proxy_settings(const PhoneAttempt& attempt,
                                             std::shared_ptr<sshagent::OutcomeMarker> cell);

// One attempt: Signed with the proxy's verified signature answer; Rejected when the daemon
// decided Denied; Failed for everything else (remote keys paused, no verified destination, a
// phone key not granted for it, the pair failing, a refused binding, a timeout, a daemon that
// cannot be reached or fails its round trip, an answer that does not check). Never fails
// otherwise and logs nothing itself.
//
// The proxy connection runs as a task of its own on the attempt's executor, which must be
// single-threaded. Dropping the attempt closes its end of the pair; the proxy then sees the
// client gone, abandons a pending approval request and ends.
asio::awaitable<AttemptResult> run_phone_attempt(PhoneAttempt attempt);

}  // namespace karvel::manager
