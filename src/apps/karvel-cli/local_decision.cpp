// approve / deny: a trusted local decision on one pending tool call, typed at a terminal.
//
// Nothing is sent before the operator has typed the phrase that names the decision and the
// start of the execution digest; the decision then carries the session's challenge and the
// full digest, so it binds to exactly the call that was shown.

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "apps/karvel-cli/commands.hpp"
#include "apps/karvel-cli/output.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "protocol/client.hpp"
#include "protocol/harness.hpp"
#include "protocol/json_forms.hpp"

namespace karvel::cli {
namespace {

// A typed line longer than this is not the phrase; reading stops there.
constexpr std::size_t k_max_answer = 4096;

// One line from standard input, without waiting past its end; end of input gives what was
// read so far (nothing at all for an immediate end).
[[nodiscard]] Result<std::string> read_answer_line() {
  std::string line;
  while (line.size() < k_max_answer) {
    char c = 0;
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::strerror(errno));
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace

std::string format_expiry_utc(base::UtcTime t) {
  std::string text = base::format_rfc3339(t);  // YYYY-MM-DDTHH:MM:SS[.fff]Z
  if (const auto at = text.find('T'); at != std::string::npos) text[at] = ' ';
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text + " UTC";
}

[[nodiscard]] asio::awaitable<Result<void>> local_decision(std::string socket,
                                                           base::Uuid request_id,
                                                           protocol::Decision decision) {
  if (::isatty(0) != 1 || ::isatty(1) != 1) {
    co_return std::unexpected(
        std::string("local decisions require an interactive trusted terminal"));
  }
  protocol::LocalInbox inbox;
  {
    auto connection = co_await protocol::connect(socket);
    if (!connection) co_return std::unexpected(connection.error().message());
    auto fetched = co_await protocol::fetch_local_inbox(*connection);
    if (!fetched) co_return std::unexpected(fetched.error().message());
    inbox = std::move(*fetched);
  }
  const protocol::PendingSession* session = nullptr;
  for (const auto& candidate : inbox.sessions) {
    if (candidate.request_id == request_id) {
      session = &candidate;
      break;
    }
  }
  if (!session) co_return std::unexpected(std::string("request is not locally pending"));

  auto approval = protocol::harness_approval_from_context(session->context);
  if (!approval) co_return std::unexpected(approval.error());
  if (!*approval) co_return std::unexpected(std::string("not a canonical harness request"));
  auto digest = protocol::compute_execution_digest(**approval);
  if (!digest) co_return std::unexpected(digest.error());

  const bool approve = decision == protocol::Decision::Approved;
  const std::string phrase = (approve ? "approve " : "deny ") + digest->substr(0, 12);
  // The host key and petname come with the tool call: no control character of theirs reaches
  // the terminal.
  print(fmt::format(
      "Trusted local operator decision: {}\nScope: one pending tool call\nHost public key: "
      "{}\nLocal petname: {}\nExpires: {}\nIndependent analysis never grants authority.\n",
      protocol::variant_name(decision), escape_controls((*approval)->host_key_ed25519),
      escape_controls((*approval)->host_petname), format_expiry_utc(session->expires_at)));
  const std::string json = protocol::write_harness_approval_json(**approval);
  std::string_view rest = json;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    print(escape_ascii(rest.substr(0, end)) + "\n");
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  print(fmt::format("Type '{}' to decide: ", phrase));
  if (auto flushed = flush_stdout(); !flushed) co_return std::unexpected(flushed.error());

  auto answer = read_answer_line();
  if (!answer) co_return std::unexpected(answer.error());
  if (base::trim_ascii_white_space(*answer) != phrase)
    co_return std::unexpected(std::string("decision cancelled"));

  auto connection = co_await protocol::connect(socket);
  if (!connection) co_return std::unexpected(connection.error().message());
  protocol::LocalDecision message{request_id, session->challenge, *digest, decision};
  auto sent = co_await protocol::send_local_decision(*connection, std::move(message));
  if (!sent) co_return std::unexpected(sent.error().message());
  asio::error_code ignored;
  connection->close(ignored);
  print(fmt::format("Decision accepted for {}\n", request_id.to_string()));
  co_return Result<void>{};
}

}  // namespace karvel::cli
