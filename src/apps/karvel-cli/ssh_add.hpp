#pragma once
// ssh add: let a phone-held Ed25519 key sign in to USER@HOST from this machine. The server's
// host key comes from the operator's known_hosts (ssh-keygen -F), the key from the daemon's
// database; the phone approves through the daemon; the key is appended to the server's
// authorized_keys over the operator's own ssh access; and the server is registered with
// karvel-agent over its management socket.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/karvel-cli/args.hpp"
#include "apps/karvel-cli/result.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "manager/config_records.hpp"

namespace karvel::cli {

// The server, as the checks of ssh add leave it.
struct SshTarget {
  std::string user;
  std::string host;
  std::string label;  // the name the operator later gives to ssh
  bool operator==(const SshTarget&) const = default;
};

// Splits USER@HOST and checks user, host and label: 1 to 128 bytes of ASCII letters, digits,
// ".", "-" and "_", not beginning with "-"; the user at most 64 bytes and the port not 0, as
// karvel-agent requires later. The label is name, else the host up to its first ".". Fails
// with "give the server as USER@HOST", "the user or host name is not valid", "the server
// name is not valid" or "port 0 is not a valid SSH port".
[[nodiscard]] Result<SshTarget> check_ssh_target(std::string_view target,
                                                 const std::optional<std::string>& name,
                                                 std::uint16_t port);

// The distinct "ssh-ed25519 {blob}" keys in ssh-keygen -F output, sorted bytewise.
std::vector<std::string> parse_known_hosts_output(std::string_view output);

// Runs ssh-keygen -F for host (or "[host]:port" when port is not 22) and parses its output.
// Fails with the operating system's error text.
[[nodiscard]] Result<std::vector<std::string>> known_hosts_lookup(std::string_view host,
                                                                  std::uint16_t port);

// "SHA256:" and the unpadded base64 of the SHA-256 of a public-key text's decoded blob (its
// second field). Fails with "invalid public key" or the base64 decoder's text.
[[nodiscard]] Result<std::string> public_key_fingerprint(std::string_view key);

struct SshKeyChoice {
  base::Uuid id;
  std::string name;
  std::string origin;
  bool operator==(const SshKeyChoice&) const = default;
};

// The active Ed25519 keys of active devices, oldest first; rows whose id is not a UUID are
// skipped. Fails with the open error or the database layer's text.
[[nodiscard]] Result<std::vector<SshKeyChoice>> select_ssh_keys(std::string_view db_path);

// text as one single-quoted POSIX shell word.
std::string shell_quote(std::string_view text);

// The script the server's sh runs: reads the key line from standard input and appends it to
// ~/.ssh/authorized_keys unless the key is already there.
extern const std::string_view k_install_script;

// The --manager-socket value, else $XDG_RUNTIME_DIR/karvel/manager.sock, else nullopt.
[[nodiscard]] std::optional<std::string> default_manager_socket(
    const std::optional<std::string>& option);

// The server as karvel-agent keeps it.
using PhoneDestination = manager::PhoneDestination;

// The management request for a destination: {"action":"add_destination","destination":
// {...its seven members in declared order...}}.
base::JsonValue add_destination_request(const PhoneDestination& destination);

inline constexpr std::size_t k_manager_reply_cap = 64 * 1024;

// Writes request as one compact JSON line to the management socket at path and reads one
// reply line (each read waits at most 10 s; at most 64 KiB). Fails with "cannot reach the
// SSH auth manager at {}: {}", the socket operation's error text, "stream did not contain
// valid UTF-8", "the SSH auth manager's reply is longer than 65536 bytes", or the JSON
// reader's text.
[[nodiscard]] Result<base::JsonValue> manager_add_destination(std::string_view path,
                                                              const base::JsonValue& request);

// The whole command; socket is the daemon's socket path.
[[nodiscard]] asio::awaitable<Result<void>> ssh_add(std::string socket, SshAdd args);

}  // namespace karvel::cli
