#pragma once
// The approval request that asks the daemon about one sign request, for a key of the backing
// agent or for a phone-held key: category, title and body, intent, context entries, and for
// the phone the key reference and the payload to sign. Pure: the request id and challenge
// come in as arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "protocol/records.hpp"
#include "sshagent/agent_proto.hpp"
#include "sshagent/caller_context.hpp"
#include "sshagent/config.hpp"
#include "sshagent/session_bind.hpp"

namespace karvel::sshagent {

// The proxy settings that shape a request.
struct ApprovalOptions {
  std::optional<std::string> remote_host_hint;
  std::uint32_t timeout_secs = k_default_remote_sign_timeout_secs;  // remote_sign_timeout_secs
  bool always_require_approval = false;
  bool agentauth_only = false;  // applies to backing-agent keys only
  bool wait_until_decided = false;
};

// What the connection knows besides the request itself. Pointers are null when absent.
struct SignSituation {
  const VerifiedDestination* destination = nullptr;  // set once a pin proved the destination
  ByteView session_bind;                             // the kept session-bind payload
  const CallerContext* caller = nullptr;             // the connection's caller context
  std::string local_user;                            // the proxy's USER (proxy_local_user())
};

// The phone-held key a request is for.
struct PhoneKeyRef {
  std::string_view fingerprint;  // its "SHA256:" fingerprint
  ByteView key_blob;
  std::string_view label;
};

// Sudo under agentauth_only; else SshSigning for data that begins with "SSHSIG"; else SshAuth.
protocol::RequestCategory backing_request_category(ByteView data, bool agentauth_only);

// The request for a key of the backing agent: no key reference and no sign payload.
protocol::ApprovalRequest build_backing_approval_request(const SignRequest& request,
                                                         const ApprovalOptions& options,
                                                         const SignSituation& situation,
                                                         base::Uuid request_id,
                                                         std::string challenge);
// The same, given ssh_fingerprint of the request's key.
protocol::ApprovalRequest build_backing_approval_request(
    const SignRequest& request, std::string_view key_fingerprint, const ApprovalOptions& options,
    const SignSituation& situation, base::Uuid request_id, std::string challenge);

// The request for a phone-held key: category RemoteSign, the key as an Ed25519 SshFingerprint
// reference with its label as hint, and the data as a sign payload of the classified type.
protocol::ApprovalRequest build_phone_approval_request(
    const SignRequest& request, const PhoneKeyRef& key, const ApprovalOptions& options,
    const SignSituation& situation, base::Uuid request_id, std::string challenge);

// "ssh_session_binding_v1": {"binding_message": [one number per byte of the payload]}.
base::JsonValue session_binding_json(ByteView session_bind);

}  // namespace karvel::sshagent
