#pragma once
// What is being signed, told to the operator: the kind of the signed data, the title and body
// shown on the phone, and the structured intent sent with the approval request. Pure
// functions; nothing here fails, a reading that does not fit only selects another branch.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/records.hpp"
#include "sshagent/agent_proto.hpp"

namespace karvel::sshagent {

// Payload types of the three readings of signed data.
inline constexpr std::string_view k_payload_ssh_auth_challenge = "ssh-auth-challenge";
inline constexpr std::string_view k_payload_sshsig_preimage = "sshsig-preimage";
inline constexpr std::string_view k_payload_ssh_raw = "ssh-raw";

// Title, intent, payload type and body of one sign request.
struct SignDescription {
  std::string title;
  protocol::SignatureIntent intent;
  std::string payload_type;
  std::string body;
  bool operator==(const SignDescription&) const = default;
};

// A title and a body for the phone.
struct Presentation {
  std::string title;
  std::string body;
  bool operator==(const Presentation&) const = default;
};

// The proxy's own USER as the local user of an SshAuth intent; empty when unset or not UTF-8.
std::string proxy_local_user();

// Reads data as an SSHSIG preimage, else a login request, else raw data, and describes it.
// key_text is the key's "SHA256:" fingerprint; an empty hint counts as none. local_user goes
// into an SshAuth intent unchanged.
SignDescription classify_sign_data(ByteView data, std::string_view key_text,
                                   const std::optional<std::string>& remote_host_hint,
                                   std::string_view local_user);

// As above, with proxy_local_user() as the local user.
SignDescription classify_sign_data(ByteView data, std::string_view key_text,
                                   const std::optional<std::string>& remote_host_hint);

// What a login request claims about its destination: "ssh_remote_user", "ssh_session_hash",
// "ssh_destination_verified" (false) and, for the host-bound form, "ssh_asserted_host_key_hash".
// Empty when data is not a login request.
protocol::Context asserted_destination_context(ByteView data);

// Context key of the agent-authentication nonce hash.
inline constexpr std::string_view k_agentauth_nonce_key = "agentauth_nonce_sha256";

// Title and body of a request under agentauth_only. A configured hint is shown even when
// empty; data_hash is the lower-case hex SHA-256 of the signed data.
Presentation agentauth_presentation(const std::optional<std::string>& remote_host_hint,
                                    std::string_view key_text, std::string_view data_hash);

}  // namespace karvel::sshagent
