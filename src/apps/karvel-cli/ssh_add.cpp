/*
 * Adds an SSH server for phone-backed sign-in: it checks USER@HOST, finds the host's one Ed25519
 * key in known_hosts through ssh-keygen -F, and chooses an active Ed25519 signing key from the
 * daemon's database. It then asks the phone, through the daemon, to approve a request carrying the
 * server and key in a karvel.ssh_add.v1 extension. Only after approval does it run ssh with a
 * script that appends the key to the server's authorized_keys, then it sends one JSON line to the
 * SSH auth manager over a Unix socket and checks the reply's ok field. Each step returns a text
 * error that ends the command, so no later step runs after a failure.
 */
#include "apps/karvel-cli/ssh_add.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "apps/karvel-cli/keys.hpp"
#include "apps/karvel-cli/output.hpp"
#include "apps/karvel-cli/sqlite.hpp"
#include "apps/karvel-cli/style.hpp"
#include "base/base64.hpp"
#include "base/json_fields.hpp"
#include "base/json_parse.hpp"
#include "base/json_write.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "protocol/client.hpp"
#include "protocol/request_id.hpp"
#include "sshagent/agent_proto.hpp"
#include "sshagent/remote_key.hpp"
#include "sys/connect.hpp"
#include "sys/file.hpp"
#include "sys/os_error.hpp"
#include "sys/process.hpp"

namespace karvel::cli {
namespace {

constexpr std::size_t k_name_max = 128;
// karvel-agent takes login users of at most 64 bytes; a longer one must be refused before
// the key is installed on the server, not after.
constexpr std::size_t k_user_max = 64;
// ssh-keygen -F prints the matching known_hosts lines; more than this is not a lookup.
constexpr std::size_t k_keygen_output_cap = 1024 * 1024;
// Used as the receive timeout on the manager socket, so a manager that never answers makes recv
// fail after this many seconds.
constexpr int k_manager_timeout_secs = 10;

// Only ASCII letters, digits, '.', '-' and '_', with no leading '-', so no name can look like a
// command-line option: "web-1.lan" passes, "-oFoo" and "a b" fail.
bool is_name(std::string_view text) {
  if (text.empty() || text.size() > k_name_max || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// The operating system's text of a failure, as this command shows it: the description alone.
std::string os_error(const std::error_code& error) {
  return error.message();
}

// Writes all of data to fd; fails with the system's text.
[[nodiscard]] Result<void> write_all(int fd, std::string_view data) {
  if (auto written = sys::write_all(fd, data); !written) {
    return std::unexpected(os_error(written.error()));
  }
  return {};
}

// Runs ssh with the install script, the key line on its standard input.
[[nodiscard]] Result<void> install_key(const SshTarget& target, std::uint16_t port,
                                       std::string_view key_line) {
  // The script reaches the remote side as one single-quoted word, so it arrives as sh -c's
  // argument unchanged; "--" ends ssh's own options before the destination.
  sys::SpawnOptions options({"ssh", "-p", std::to_string(port), "--",
                             target.user + "@" + target.host, "sh", "-c",
                             shell_quote(k_install_script)});
  options.in = sys::Stdio::pipe;
  // ssh may ask for a password or a host key confirmation on the terminal.
  options.new_process_group = false;
  auto child = sys::spawn(options);
  if (!child) return std::unexpected(os_error(child.error()));
  Result<void> written;
  {
    // Moving the pipe into a scoped owner closes it at the end of the block, so the script's read
    // sees end of file after the one line.
    sys::UniqueFd input = std::move(child->stdin_pipe);
    written = write_all(input.get(), std::string(key_line) + "\n");
  }
  // The pipe is closed either way, so ssh ends; it is waited for before any failure returns.
  auto status = child->wait();
  // A failed write is reported before the exit status, since ssh probably failed because of it.
  if (!written) return written;
  if (!status) return std::unexpected(os_error(status.error()));
  // A non-zero exit, e.g. status 2 when the script refuses a symlinked .ssh or a line not starting
  // "ssh-ed25519 ", ends here.
  if (!status->success()) {
    return std::unexpected(fmt::format(
        "installing the key on {} failed; the phone still trusts the server, so you can retry",
        target.host));
  }
  return {};
}

// The request's karvel.ssh_add.v1 extension: what the phone shows and keeps of the server.
struct SshAddExtension {
  std::string label;
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string host_public_key;
  std::string host_fingerprint;
  std::string key_public_key;
  std::string key_name;

  static constexpr std::string_view record_name = "SshAddExtension";
  // Every field is required; these names become the JSON keys of the extension sent to the phone.
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("label", self.label);
    v.required("host", self.host);
    v.required("port", self.port);
    v.required("user", self.user);
    v.required("host_public_key", self.host_public_key);
    v.required("host_fingerprint", self.host_fingerprint);
    v.required("key_public_key", self.key_public_key);
    v.required("key_name", self.key_name);
  }
};

// The JSON value of a described record that holds only texts and numbers, which cannot fail.
template <class R>
base::JsonValue record_json(const R& record) {
  auto json = base::to_json_value(record);
  assert(json);
  return std::move(*json);
}

}  // namespace

// Reads one line and exits 2 unless it starts "ssh-ed25519 ". It refuses a symlinked .ssh or
// authorized_keys, or a keys path that is not a regular file, and creates .ssh under umask 077. If
// any line already holds the same base64 blob right after an "ssh-ed25519" word, options before it
// included, the file is left alone; otherwise the key is appended after a line feed so a file
// lacking a final newline is not joined to it.
const std::string_view k_install_script =
    "set -eu\n"
    "IFS= read -r key\n"
    "case \"$key\" in 'ssh-ed25519 '*) ;; *) exit 2 ;; esac\n"
    "key_blob=$(printf '%s\\n' \"$key\" | awk '{print $2}')\n"
    "ssh_dir=\"$HOME/.ssh\"\n"
    "[ ! -L \"$ssh_dir\" ] || { echo 'Refusing symlinked .ssh' >&2; exit 2; }\n"
    "if [ ! -d \"$ssh_dir\" ]; then (umask 077; mkdir \"$ssh_dir\"); fi\n"
    "keys=\"$ssh_dir/authorized_keys\"\n"
    "[ ! -L \"$keys\" ] || { echo 'Refusing symlinked authorized_keys' >&2; exit 2; }\n"
    "[ ! -e \"$keys\" ] || [ -f \"$keys\" ] || exit 2\n"
    "if [ -f \"$keys\" ] && awk -v blob=\"$key_blob\" '{for(i=1;i<NF;i++) if($i==\"ssh-ed25519\" "
    "&& $(i+1)==blob) found=1} END {exit !found}' \"$keys\"; then\n"
    "    echo 'Key already installed; existing options kept.'\n"
    "    exit 0\n"
    "fi\n"
    "(umask 077; printf '\\n%s\\n' \"$key\" >> \"$keys\")\n"
    "echo 'Key installed; existing keys kept.'\n";

Result<SshTarget> check_ssh_target(std::string_view target, const std::optional<std::string>& name,
                                   std::uint16_t port) {
  // Splits at the first '@', so "a@b@c" gives host "b@c", which is_name refuses.
  const std::size_t at = target.find('@');
  if (at == std::string_view::npos)
    return std::unexpected(std::string("give the server as USER@HOST"));
  SshTarget out{std::string(target.substr(0, at)), std::string(target.substr(at + 1)), {}};
  if (!is_name(out.user) || !is_name(out.host) || out.user.size() > k_user_max) {
    return std::unexpected(std::string("the user or host name is not valid"));
  }
  out.label = name ? *name : out.host.substr(0, out.host.find('.'));
  if (!is_name(out.label)) return std::unexpected(std::string("the server name is not valid"));
  if (port == 0) return std::unexpected(std::string("port 0 is not a valid SSH port"));
  return out;
}

std::vector<std::string> parse_known_hosts_output(std::string_view output) {
  std::vector<std::string> keys;
  // Bytes that are not UTF-8 are replaced instead of failing the whole lookup.
  const std::string text = base::utf8_lossy(base::as_bytes(output));
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('#')) continue;
    const auto fields = base::split_ascii_white_space(line);
    // Takes field 1 as the key type and field 2 as its base64, keeping the host pattern out of the
    // result.
    if (fields.size() >= 3 && fields[1] == "ssh-ed25519") {
      keys.push_back("ssh-ed25519 " + std::string(fields[2]));
    }
  }
  // Sorting and removing duplicates makes one key listed under several names count once, so the
  // caller's "more than one" check sees only distinct keys.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

Result<std::vector<std::string>> known_hosts_lookup(std::string_view host, std::uint16_t port) {
  // Entries for a port other than 22 are stored as "[host]:port", e.g. "[web1]:2222"; port 22 uses
  // the bare host.
  const std::string lookup = port == 22 ? std::string(host) : fmt::format("[{}]:{}", host, port);
  // The name is -F's own argument, so it cannot be read as an option whatever it holds.
  sys::SpawnOptions options({"ssh-keygen", "-F", lookup});
  options.in = sys::Stdio::null;
  options.out = sys::Stdio::pipe;
  options.err = sys::Stdio::null;
  auto child = sys::spawn(options);
  if (!child) return std::unexpected(os_error(child.error()));
  // The output is read to its end before waiting, so ssh-keygen cannot be left blocked on a full
  // pipe; the read end is closed after it.
  auto output = sys::read_to_end(child->stdout_pipe.get(), k_keygen_output_cap);
  child->stdout_pipe.reset();
  auto status = child->wait();
  // The exit status is not inspected: the result comes from the printed lines alone, once the
  // child has been waited for.
  if (!output && output.error() == std::errc::file_too_large) {
    return std::unexpected(
        fmt::format("ssh-keygen printed more than {} bytes", k_keygen_output_cap));
  }
  if (!output) return std::unexpected(os_error(output.error()));
  if (!status) return std::unexpected(os_error(status.error()));
  return parse_known_hosts_output(*output);
}

Result<std::string> public_key_fingerprint(std::string_view key) {
  const auto fields = base::split_ascii_white_space(key);
  // Field 1 must be the base64 key blob, as in "ssh-ed25519 AAAA... comment"; the fingerprint is
  // taken of the decoded blob.
  if (fields.size() < 2) return std::unexpected(std::string("invalid public key"));
  auto blob = base::base64_decode(fields[1]);
  if (!blob) return std::unexpected(blob.error().message());
  return sshagent::ssh_fingerprint(*blob);
}

Result<std::vector<SshKeyChoice>> select_ssh_keys(std::string_view db_path) {
  KARVEL_TRY_ASSIGN(auto db, open_db_read_only(db_path));
  // Only Ed25519 keys that are not revoked and whose device is not revoked, oldest first; a row
  // with a non-TEXT column fails the whole list.
  auto rows = db.rows(
      "SELECT k.id, k.name, k.origin FROM signing_keys k JOIN devices d ON d.id=k.device_id "
      "WHERE k.revoked_at IS NULL AND d.revoked_at IS NULL AND k.algorithm='Ed25519' ORDER BY "
      "k.created_at",
      {}, [](const sqlite::Statement& statement) -> sqlite::DbResult<std::array<std::string, 3>> {
        std::array<std::string, 3> texts;
        if (auto r = statement.texts({&texts[0], &texts[1], &texts[2]}); !r) {
          return std::unexpected(std::move(r).error());
        }
        return texts;
      });
  if (!rows) return std::unexpected(rows.error().message());
  std::vector<SshKeyChoice> choices;
  for (auto& [id_text, name, origin] : *rows) {
    // A row whose id is not a UUID names no key karvel-cli could export.
    const auto id = base::Uuid::parse(id_text);
    if (id) choices.push_back(SshKeyChoice{*id, std::move(name), std::move(origin)});
  }
  return choices;
}

// Each ' becomes '\'' (close the quote, an escaped quote, reopen): "it's" gives 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<std::string> default_manager_socket(const std::optional<std::string>& option) {
  // An explicit option is returned as given; otherwise $XDG_RUNTIME_DIR/karvel/manager.sock, or
  // nothing when that variable is unset or not UTF-8.
  if (option) return *option;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || !base::is_utf8(base::as_bytes(runtime_dir))) return std::nullopt;
  return std::string(runtime_dir) + "/karvel/manager.sock";
}

base::JsonValue add_destination_request(const PhoneDestination& destination) {
  base::JsonValue request = base::JsonValue::object();
  request["action"] = "add_destination";
  request["destination"] = record_json(destination);
  return request;
}

Result<base::JsonValue> manager_add_destination(std::string_view path,
                                                const base::JsonValue& request) {
  auto connected = sys::connect_unix_blocking(path);
  if (!connected) {
    return std::unexpected(fmt::format("cannot reach the SSH auth manager at {}: {}", path,
                                       connected.error().message()));
  }
  const sys::UniqueFd fd = std::move(*connected);
  timeval timeout{k_manager_timeout_secs, 0};
  // Without this, a manager that accepts but never replies would block recv with no end.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return std::unexpected(os_error(sys::last_os_error()));
  }
  // The request is one compact JSON line, so its line feed marks its end for the manager.
  KARVEL_TRY(write_all(fd.get(), base::write_json_compact(request) + "\n"));

  // One line, up to and including its line feed or the end of the stream.
  std::string line;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(sys::last_os_error()));
    }
    // A peer that closes without a line feed still has what it sent parsed.
    if (n == 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const std::size_t nl = chunk.find('\n');
    const std::string_view part =
        chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
    // Only the part up to and including the first line feed counts toward the cap; anything after
    // it in the same chunk is dropped.
    if (line.size() + part.size() > k_manager_reply_cap) {
      return std::unexpected(
          fmt::format("the SSH auth manager's reply is longer than {} bytes", k_manager_reply_cap));
    }
    line.append(part);
    if (nl != std::string_view::npos) break;
  }
  if (!base::is_utf8(base::as_bytes(line))) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  auto reply = base::parse_json(line);
  if (!reply) return std::unexpected(reply.error().to_string());
  return std::move(*reply);
}

asio::awaitable<Result<void>> ssh_add(std::string socket, SshAdd args) {
  KARVEL_CO_TRY_ASSIGN(const SshTarget target, check_ssh_target(args.target, args.name, args.port));

  KARVEL_CO_TRY_ASSIGN(const auto host_keys, known_hosts_lookup(target.host, args.port));
  if (host_keys.empty()) {
    co_return std::unexpected(fmt::format(
        "{0} has no Ed25519 key in your known_hosts. Connect once with `ssh {1}@{0}` and check "
        "its fingerprint, or add the server from the phone.",
        target.host, target.user));
  }
  if (host_keys.size() > 1) {
    co_return std::unexpected(fmt::format(
        "{} has more than one Ed25519 key in your known_hosts; remove the stale one first.",
        target.host));
  }
  const std::string& host_key = host_keys.front();

  KARVEL_CO_TRY_ASSIGN(const auto choices, select_ssh_keys(args.db_path));
  const SshKeyChoice* choice = nullptr;
  // An id given with --key must be among the active choices, so a revoked or non-Ed25519 key is
  // reported as no active key.
  if (args.key) {
    const auto it = std::find_if(choices.begin(), choices.end(),
                                 [&](const SshKeyChoice& c) { return c.id == *args.key; });
    if (it == choices.end()) {
      co_return std::unexpected(
          fmt::format("no active SSH key {}; see `karvel-cli keys list`", args.key->to_string()));
    }
    choice = &*it;
  } else if (choices.empty()) {
    co_return std::unexpected(
        "no phone or YubiKey key is registered with this machine yet. Add one on the phone's "
        "Keys tab.");
  } else if (choices.size() > 1) {
    std::string list = "Several keys can sign in. Choose one with --key:\n";
    for (const SshKeyChoice& c : choices) {
      list += fmt::format("  {}  {} ({})\n", c.id.to_string(), escape_controls(c.name),
                          escape_controls(c.origin));
    }
    // Keeps the order of the two streams; a failed flush stays recorded in the output state.
    static_cast<void>(flush_stdout());
    std::fwrite(list.data(), 1, list.size(), stderr);
    co_return std::unexpected(std::string("choose a key with --key"));
  } else {
    choice = &choices.front();
  }

  KARVEL_CO_TRY_ASSIGN(const std::string key_line, export_ssh_key(args.db_path, choice->id));
  KARVEL_CO_TRY_ASSIGN(const std::string host_fingerprint, public_key_fingerprint(host_key));
  print(fmt::format("{} asking your phone to approve adding {}@{}\n", style_check(), target.user,
                    target.label));
  print(fmt::format("  server key  {}\n", host_fingerprint));
  KARVEL_CO_TRY_ASSIGN(const std::string key_fingerprint, public_key_fingerprint(key_line));
  print(fmt::format("  sign in with  {} ({})\n", escape_controls(choice->name), key_fingerprint));

  // A fresh id and challenge, a 180-second timeout and auto-approval turned off; the extension
  // carries the server's and key's details for the phone.
  protocol::ApprovalRequest request;
  request.request_id = protocol::new_request_id();
  request.category = protocol::RequestCategory::Manual;
  request.title = "Add a server";
  request.body = fmt::format("{}@{}", target.user, target.label);
  request.context["karvel.ssh_add.v1"] =
      record_json(SshAddExtension{target.label, target.host, args.port, target.user, host_key,
                                  host_fingerprint, key_line, choice->name});
  request.timeout_secs = 180;
  request.allow_auto_approve = false;
  request.challenge = protocol::new_challenge();
  {
    // The daemon connection lives only in this block, so it is closed before ssh runs.
    auto connection = co_await protocol::connect(socket);
    if (!connection) {
      co_return std::unexpected(fmt::format("cannot connect to the daemon at {}: {}", socket,
                                            connection.error().message()));
    }
    auto response = co_await protocol::submit_request(*connection, std::move(request));
    if (!response) co_return std::unexpected(response.error().message());
    // Any decision other than Approved stops the command before the server is touched.
    if (response->decision != protocol::Decision::Approved) {
      co_return std::unexpected(std::string("not approved on the phone; nothing was changed"));
    }
  }
  print(fmt::format("{} approved; installing the key on {}\n", style_check(), target.host));
  // ssh writes its prompts and the script's messages straight to the terminal: what this
  // command printed must be out first.
  KARVEL_CO_TRY(flush_stdout());
  KARVEL_CO_TRY(install_key(target, args.port, key_line));

  // The manager socket is resolved only after the key is on the server, so a missing socket fails
  // with authorized_keys already changed.
  const auto manager_socket = default_manager_socket(args.manager_socket);
  if (!manager_socket) {
    co_return std::unexpected(std::string("no SSH auth manager socket; pass --manager-socket"));
  }
  const PhoneDestination destination{target.label, target.host, args.port,   target.user,
                                     host_key,     key_line,    choice->name};
  KARVEL_CO_TRY_ASSIGN(
      const base::JsonValue reply,
      manager_add_destination(*manager_socket, add_destination_request(destination)));
  // Success needs ok to be the JSON boolean true; a missing or non-boolean ok counts as a refusal,
  // with the reply's error text when it is a string.
  const bool ok = reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() &&
                  reply["ok"].get<bool>();
  if (!ok) {
    std::string why = "unknown error";
    if (reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
      why = reply["error"].get<std::string>();
    }
    co_return std::unexpected(fmt::format("the SSH auth manager refused: {}", why));
  }
  print(fmt::format("{} done. Try: ssh {}\n", style_check(), target.label));
  co_return Result<void>{};
}

}  // namespace karvel::cli
