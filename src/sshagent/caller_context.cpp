/*
 * Collects what a connecting process says about its SSH connection, for display only.
 * socket_peer_pid gives the peer's pid. read_caller_ssh_context then reads that process's environ,
 * cmdline and exe link under a proc root, in that order, each step filling only what earlier ones
 * left empty. split_environ_entries cuts the NUL-separated files, apply_environ keeps the
 * KARVEL_SSH_* values, and analyse_ssh_command_line reads kind and command from an ssh argv.
 * caller_context_json and describe_ssh_connection turn the result into the context tag and the
 * text the phone shows.
 */
#include "sshagent/caller_context.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "base/utf8.hpp"
#include "sys/file.hpp"
#include "sys/peer.hpp"

namespace karvel::sshagent {
namespace {

// The file's bytes; nullopt when it cannot be opened or read, or holds more than limit bytes.
// Non-blocking, so a stray FIFO in place of a /proc file cannot hold the connection up.
[[nodiscard]] std::optional<std::string> read_bounded(const std::filesystem::path& path,
                                                      std::size_t limit) {
  // A file over limit, or one that fails to open or read, yields nullopt, which callers treat like
  // an absent file.
  auto text = sys::read_file(path, limit, sys::OpenWait::nonblocking);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The target of a symbolic link, invalid UTF-8 replaced; empty when it cannot be read.
std::string read_link_text(const std::filesystem::path& path) {
  // Linux link targets, and the paths /proc reports for exe, stay below 4096 bytes.
  char buffer[4097];
  // readlink does not NUL-terminate, so the length n bounds the view. One byte more than the
  // longest expected target lets a result that fills the buffer be recognised as possibly cut off.
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // An n of 0 or -1 (error), and an n equal to the buffer size (possible truncation), both give an
  // empty string.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  return base::utf8_lossy(base::as_bytes(std::string_view(buffer, static_cast<std::size_t>(n))));
}

// Control characters other than tab and line feed: below U+0020, and U+007F..U+009F.
bool has_disallowed_control(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
    // C1 controls U+0080..U+009F are encoded in UTF-8 as 0xC2 followed by 0x80..0x9F, e.g. U+0085
    // as C2 85, so checking the byte pair finds them without decoding.
    if (c == 0xc2 && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Takes the KARVEL_SSH_* values from the environment entries; the last accepted one wins.
void apply_environ(CallerContext& context, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::size_t eq = entry.find('=');
    // An entry with no '=' is skipped. The value runs from the first '=', so
    // "KARVEL_SSH_REASON=a=b" gives "a=b".
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    const std::string_view value = std::string_view(entry).substr(eq + 1);
    // An oversized value, or one with a control character, is dropped without ending the loop, so
    // an earlier accepted value for the same name stays.
    if (value.size() > k_max_caller_value || has_disallowed_control(value)) continue;
    if (name == "KARVEL_SSH_KIND") {
      // A caller can only claim a tunnel or a command; a session is read from its ssh line.
      if (value == "tunnel" || value == "command") context.kind = value;
    } else if (name == "KARVEL_SSH_COMMAND") {
      context.command = value;
    } else if (name == "KARVEL_SSH_SOURCE") {
      context.source = value;
    } else if (name == "KARVEL_SSH_REASON") {
      context.reason = value;
    }
  }
}

// Lists options whose argument is a separate word. The loop in analyse_ssh_command_line skips that
// word, so "-p 2222 host" does not take "2222" as the destination. A joined form such as "-p2222"
// is one word and is not in the list.
bool takes_value(std::string_view arg) {
  static constexpr std::string_view k_value_options[] = {"-b", "-c", "-D", "-E", "-e", "-F", "-I",
                                                         "-i", "-J", "-L", "-l", "-m", "-O", "-o",
                                                         "-p", "-Q", "-R", "-S", "-W", "-w"};
  for (auto option : k_value_options)
    if (arg == option) return true;
  return false;
}

}  // namespace

std::optional<std::int32_t> socket_peer_pid(int fd) {
  auto credentials = sys::peer_credentials(fd);
  if (!credentials) return std::nullopt;
  // Narrowed to 32 bits for CallerContext::peer_pid.
  return static_cast<std::int32_t>(credentials->pid);
}

std::vector<std::string> split_environ_entries(base::ByteView bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = start;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    auto entry = bytes.subspan(start, end - start);
    if (!entry.empty() && base::is_utf8(entry)) out.emplace_back(base::as_chars(entry));
    // Steps past the NUL. After a last entry without one, start becomes size()+1 and the loop
    // stops.
    start = end + 1;
  }
  return out;
}

std::optional<SshCommandLine> analyse_ssh_command_line(std::span<const std::string> argv) {
  if (argv.empty()) return std::nullopt;
  const std::string_view program = argv.front();
  const std::size_t slash = program.rfind('/');
  // Only the last path component counts, so "/usr/bin/ssh" and "ssh" match but "ssh-keygen" and
  // "sshd" do not.
  if (program.substr(slash == std::string_view::npos ? 0 : slash + 1) != "ssh") return std::nullopt;

  bool persistent = false;
  bool have_destination = false;
  std::vector<std::string_view> words;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // Every word after the destination belongs to the remote command, including words that start
    // with '-'.
    if (have_destination) {
      words.push_back(arg);
    } else if (arg.empty() || arg.front() != '-') {
      have_destination = true;  // the destination itself is not kept
    } else if (takes_value(arg)) {
      ++i;
    } else if (arg == "-N" || arg == "-M" || arg == "-MN") {
      persistent = true;
    }
  }

  SshCommandLine out;
  // A persistent flag wins over words. {"ssh","-M","host","uptime"} gives kind "tunnel" with
  // command "uptime", {"ssh","host"} gives "session", and {"ssh","-p","22","host","ls","-la"}
  // gives "command" with "ls -la".
  out.kind = persistent ? "tunnel" : words.empty() ? "session" : "command";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.command += ' ';
    out.command += words[i];
  }
  return out;
}

CallerContext read_caller_ssh_context(std::optional<std::int32_t> pid,
                                      const std::filesystem::path& proc_root) {
  CallerContext context;
  context.peer_pid = pid;
  // The pid is kept even when nothing can be read for it, so the JSON tag still reports it.
  if (!pid || *pid <= 0) return context;
  const std::filesystem::path dir = proc_root / std::to_string(*pid);

  if (auto environ = read_bounded(dir / "environ", k_max_proc_file))
    apply_environ(context, split_environ_entries(base::as_bytes(*environ)));

  // Skipped when KARVEL_SSH_KIND set a kind, so a stated kind keeps any KARVEL_SSH_COMMAND value
  // as given.
  if (context.kind.empty()) {
    // Without a stated kind, an ssh command line decides kind and command; any other
    // program leaves both empty, even a KARVEL_SSH_COMMAND it set.
    if (auto cmdline = read_bounded(dir / "cmdline", k_max_proc_file)) {
      const auto argv = split_environ_entries(base::as_bytes(*cmdline));
      if (auto ssh = analyse_ssh_command_line(argv)) {
        context.kind = std::move(ssh->kind);
        context.command = std::move(ssh->command);
      } else {
        // A cmdline file that cannot be read leaves the environ values alone; only a readable argv
        // that is not ssh clears them.
        context.kind.clear();
        context.command.clear();
      }
    }
  }

  // The executable path is only a fallback for source; a KARVEL_SSH_SOURCE value takes precedence.
  if (context.source.empty()) context.source = read_link_text(dir / "exe");
  return context;
}

base::JsonValue caller_context_json(const CallerContext& context) {
  base::JsonValue out = base::JsonValue::object();
  out["kind"] = context.kind;
  out["command"] = context.command;
  out["source"] = context.source;
  out["reason"] = context.reason;
  // A pid of 0 or more is written as an unsigned number and a negative one as signed, so the JSON
  // shows the pid as read.
  if (!context.peer_pid)
    out["peer_pid"] = nullptr;
  else if (*context.peer_pid >= 0)
    out["peer_pid"] = static_cast<std::uint64_t>(*context.peer_pid);
  else
    out["peer_pid"] = static_cast<std::int64_t>(*context.peer_pid);
  if (context.operation_id)
    out["operation_id"] = *context.operation_id;
  else
    out["operation_id"] = nullptr;
  out["provenance"] = k_caller_provenance;
  return out;
}

Presentation describe_ssh_connection(const CallerContext& context, std::string_view destination,
                                     bool phone_key) {
  Presentation out;
  const std::string_view kind = context.kind;
  if (kind == "command") {
    out.title = fmt::format("Run command on {}", destination);
    out.body = fmt::format("Command: {}", context.command);
  } else if (kind == "session") {
    out.title = fmt::format("Open SSH session to {}", destination);
    out.body = "Interactive SSH session.";
  } else if (kind == "tunnel") {
    out.title = fmt::format("Open SSH tunnel to {}", destination);
    out.body =
        context.command.empty()
            ? std::string("Persistent connection for later commands and forwards.")
            : fmt::format(
                  "First command: {}\nKeeps the connection open for later commands and forwards.",
                  context.command);
  } else {
    out.title = fmt::format("Connect to {}", destination);
    out.body =
        "Approve one SSH connection. The client has not supplied its intended command or "
        "connection lifetime.";
  }
  // Source and reason lines are appended whatever the kind, so a source read from the exe link
  // also shows under the generic wording.
  if (!context.source.empty()) out.body += fmt::format("\nSource: {}", context.source);
  if (!context.reason.empty()) out.body += fmt::format("\nReason: {}", context.reason);
  out.body += phone_key ? "\nSigning: key on this phone."
                        : "\nSigning: local key; a PC YubiKey touch may also be required.";
  // The caller-supplied notice is added only when a kind is known; with an empty kind, the body
  // already says the client supplied nothing.
  if (!kind.empty())
    out.body +=
        "\nCommand, source and reason are supplied by the caller. SSH approval authorizes the "
        "connection; it does not restrict its commands.";
  return out;
}

}  // namespace karvel::sshagent
