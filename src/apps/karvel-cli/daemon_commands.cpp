// The commands that talk to the daemon over its socket: status, inbox, host, cancel,
// policy test, the test request and list. Each exchange opens its own connection, which is
// closed when the handler is done with it; nothing is retried and no time limit is set.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "apps/karvel-cli/commands.hpp"
#include "apps/karvel-cli/output.hpp"
#include "apps/karvel-cli/style.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "base/value_text.hpp"
#include "protocol/client.hpp"
#include "protocol/json_forms.hpp"
#include "protocol/request_id.hpp"
#include "protocol/request_lifetime.hpp"

namespace karvel::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Splits the steady-clock elapsed time into whole seconds and a nanosecond remainder before
// converting, so the double keeps sub-millisecond precision. For 1.0025 s elapsed, seconds is 1
// and nanos 2,500,000, giving (1 + 0.0025) × 1000 = 1002.5 ms. Wall-clock changes do not affect
// the steady clock.
double milliseconds_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// Gives the error's message alone, with no socket path. local_inbox and host_identity use it even
// for connect failures, while cancel, policy test, request and list use cannot_connect.
std::string client_error(const protocol::ClientError& error) {
  return error.message();
}

// Used for connect failures in cancel, policy test, request and list. The message names the socket
// path, so a wrong path shows in the error text.
std::string cannot_connect(std::string_view socket, const protocol::ClientError& error) {
  return fmt::format("cannot connect to daemon at {}: {}", socket, error.message());
}

// Colours the action word. RequireHuman leaves the switch and falls to the yellow return below,
// which is also what any value outside the three cases gets.
std::string policy_action_text(protocol::PolicyAction action) {
  switch (action) {
    case protocol::PolicyAction::Approve:
      return style_green("approve");
    case protocol::PolicyAction::Deny:
      return style_red("deny");
    case protocol::PolicyAction::RequireHuman:
      break;
  }
  return style_yellow("require_human");
}

}  // namespace

// An exact, case-sensitive linear match over the six names, so "sudo" or " Sudo" fails. The
// failing input is shown quoted by debug_quote.
[[nodiscard]] Result<protocol::RequestCategory> parse_category(std::string_view name) {
  using protocol::RequestCategory;
  static constexpr std::pair<std::string_view, RequestCategory> k_names[] = {
      {"SshSigning", RequestCategory::SshSigning},
      {"SshAuth", RequestCategory::SshAuth},
      {"Sudo", RequestCategory::Sudo},
      {"CryptoSign", RequestCategory::CryptoSign},
      {"AgentTool", RequestCategory::AgentTool},
      {"Manual", RequestCategory::Manual},
  };
  for (const auto& [text, category] : k_names) {
    if (text == name) return category;
  }
  return std::unexpected(fmt::format(
      "unknown category {}; valid values: SshSigning, SshAuth, Sudo, CryptoSign, AgentTool, "
      "Manual",
      base::debug_quote(name)));
}

[[nodiscard]] asio::awaitable<Result<void>> daemon_status(std::string socket) {
  const auto t0 = Clock::now();
  auto connection = co_await protocol::connect(socket);
  if (!connection) {
    print(fmt::format("{} daemon is DOWN\n", style_dot_red()));
    print(fmt::format("  socket : {}\n", escape_controls(socket)));
    print(fmt::format("  error  : {}\n", escape_controls(connection.error().message())));
    co_return Result<void>{};
  }
  const auto t1 = Clock::now();
  auto pong = co_await protocol::ping(*connection);
  if (pong) {
    const double response_ms = milliseconds_since(t1);
    print(fmt::format("{} daemon is UP\n", style_dot_green()));
    print(fmt::format("  socket       : {}\n", escape_controls(socket)));
    print(fmt::format("  response time: {:.1f}ms\n", response_ms));
    print(fmt::format("  connected in : {:.1f}ms\n", milliseconds_since(t0)));
    print("  pending      : (requires ListSessions protocol message — TODO)\n");
  } else {
    print(fmt::format("{} daemon connected but ping failed\n", style_dot_yellow()));
    print(fmt::format("  socket: {}\n", escape_controls(socket)));
    print(fmt::format("  error : {}\n", escape_controls(pong.error().message())));
  }
  co_return Result<void>{};
}

[[nodiscard]] asio::awaitable<Result<void>> local_inbox(std::string socket) {
  std::string text;
  {
    auto connection = co_await protocol::connect(socket);
    if (!connection) co_return std::unexpected(client_error(connection.error()));
    auto inbox = co_await protocol::fetch_local_inbox(*connection);
    if (!inbox) co_return std::unexpected(client_error(inbox.error()));
    // Escaped for the terminal: no text of the daemon's can steer it.
    text = base::write_json_indented(protocol::to_json_value(*inbox), base::JsonEscape::terminal);
  }
  print(text + "\n");
  co_return Result<void>{};
}

[[nodiscard]] asio::awaitable<Result<void>> host_identity(std::string socket) {
  std::string text;
  {
    // Same shape as local_inbox: connect, fetch and render with terminal escaping inside the
    // block, then print once the connection is gone.
    auto connection = co_await protocol::connect(socket);
    if (!connection) co_return std::unexpected(client_error(connection.error()));
    auto info = co_await protocol::fetch_host_info(*connection);
    if (!info) co_return std::unexpected(client_error(info.error()));
    text = base::write_json_indented(protocol::to_json_value(*info), base::JsonEscape::terminal);
  }
  print(text + "\n");
  co_return Result<void>{};
}

[[nodiscard]] asio::awaitable<Result<void>> cancel_request(std::string socket, Cancel cancel) {
  // The token is read whether or not it is needed; it goes into the AdminCancel only. One
  // that is not UTF-8 cannot be sent as text and counts as absent.
  std::optional<std::string> token;
  if (const char* value = std::getenv("KARVEL_ADMIN_TOKEN"); value && base::is_utf8(value)) {
    token = value;
  }

  auto connection = co_await protocol::connect(socket);
  if (!connection) co_return std::unexpected(cannot_connect(socket, connection.error()));
  // --own sends a plain CancelRequest with only the id and reason. The admin token is never put
  // into it.
  if (cancel.own) {
    protocol::CancelRequest request{cancel.request_id, cancel.reason};
    auto sent = co_await protocol::cancel_request(*connection, std::move(request));
    if (!sent) co_return std::unexpected(client_error(sent.error()));
    // The cancel has no answer: the ping's answer shows the daemon read it.
    auto pong = co_await protocol::ping(*connection);
    if (!pong) co_return std::unexpected(client_error(pong.error()));
    print(fmt::format("withdrawn {}\n", cancel.request_id.to_string()));
    co_return Result<void>{};
  }
  // The administrator path sends the token even when it is nullopt (the variable is unset or not
  // UTF-8). Any refusal comes back from the daemon and is reported as "cancel failed: ...".
  protocol::AdminCancel request{cancel.request_id, std::move(token), cancel.reason};
  auto done = co_await protocol::admin_cancel(*connection, std::move(request));
  if (!done) {
    co_return std::unexpected("cancel failed: " + done.error().message());
  }
  print(fmt::format("cancelled {}\n", cancel.request_id.to_string()));
  co_return Result<void>{};
}

[[nodiscard]] asio::awaitable<Result<void>> policy_test(std::string socket, PolicyTest test) {
  // The category is checked before anything is printed or any connection is made, so a misspelt
  // name fails without touching the daemon.
  auto category = parse_category(test.category);
  if (!category) co_return std::unexpected(std::move(category).error());
  protocol::PolicyQuery query{*category, {}};
  // Each --ctx entry is split by parse_context_pairs, and the first bad one aborts the command.
  // insert_or_assign lets a later duplicate key win, so --ctx a=1 --ctx a=2 sends only the second
  // value for a.
  for (const std::string& entry : test.context) {
    auto pair = parse_context_pairs(entry);
    if (!pair) co_return std::unexpected(std::move(pair).error());
    query.context.insert_or_assign(pair->first, base::JsonValue(pair->second));
  }
  // The echo is printed before connecting, so it appears even when the daemon is unreachable.
  print(fmt::format("Testing policy for category={} ...\n", escape_controls(test.category)));
  if (!query.context.empty()) {
    print("  context:\n");
    for (const auto& [key, value] : query.context) {
      // The key as given, the value as compact JSON; controls escaped for the terminal.
      print(fmt::format("    {} = {}\n", escape_controls(key),
                        escape_controls(base::write_json_compact(value))));
    }
  }
  auto connection = co_await protocol::connect(socket);
  if (!connection) co_return std::unexpected(cannot_connect(socket, connection.error()));
  auto result = co_await protocol::query_policy(*connection, std::move(query));
  if (!result) {
    co_return std::unexpected("policy query failed: " + result.error().message());
  }
  // The connection is closed as soon as the answer is in, before the result lines are printed.
  connection->close();
  print("\n");
  print(fmt::format("  action      : {}\n", policy_action_text(result->action)));
  // No matched rule id means no rule applied and the default action was returned.
  if (result->matched_rule_id) {
    print(fmt::format("  matched rule: {}\n", escape_controls(*result->matched_rule_id)));
  } else {
    print("  matched rule: (none — default action)\n");
  }
  co_return Result<void>{};
}

[[nodiscard]] asio::awaitable<Result<int>> test_request(std::string socket, Request options) {
  auto category = parse_category(options.category);
  if (!category) co_return std::unexpected(std::move(category).error());
  protocol::ApprovalRequest request;
  // Every call makes a fresh request id and challenge, so rerunning the command never reuses an
  // earlier request.
  request.request_id = protocol::new_request_id();
  request.category = *category;
  request.title = options.title;
  request.body = options.body;
  // With --wait-until-decided, a lifetime marker goes into the context. timeout_secs is still set
  // from --timeout, though the message below then shows no deadline.
  if (options.wait_until_decided) protocol::insert_lifetime_until_decided(request.context);
  request.timeout_secs = options.timeout;
  request.allow_auto_approve = false;
  request.challenge = protocol::new_challenge();

  print(
      fmt::format("{} submitting request {} ...\n", style_check(), request.request_id.to_string()));
  if (options.wait_until_decided) {
    print("  approve it on your phone (no deadline; disconnect cancels)\n");
  } else {
    print(fmt::format("  approve it on your phone (waiting up to {}s)\n", options.timeout));
  }
  auto connection = co_await protocol::connect(socket);
  if (!connection) co_return std::unexpected(cannot_connect(socket, connection.error()));
  auto response = co_await protocol::submit_request(*connection, std::move(request));
  if (!response) {
    co_return std::unexpected("request failed: " + response.error().message());
  }
  connection->close();
  // The decision source is formatted and escaped once and used by either printed outcome.
  const std::string source = escape_controls(protocol::format_decision_source(response->source));
  // Exit statuses are Approved 0 and Denied 1. TimedOut leaves the switch and, like any value
  // outside the three cases, prints TIMED OUT and gives 1.
  switch (response->decision) {
    case protocol::Decision::Approved:
      print(fmt::format("{} APPROVED (source {})\n", style_dot_green(), source));
      co_return 0;
    case protocol::Decision::Denied:
      print(fmt::format("{} DENIED (source {})\n", style_dot_red(), source));
      co_return 1;
    case protocol::Decision::TimedOut:
      break;
  }
  print(fmt::format("{} TIMED OUT\n", style_dot_yellow()));
  co_return 1;
}

// Only proves that the daemon answers a ping. --pending changes nothing but the printed filter
// line, and no session is ever listed.
[[nodiscard]] asio::awaitable<Result<void>> list_sessions(std::string socket, List list) {
  auto connection = co_await protocol::connect(socket);
  if (!connection) co_return std::unexpected(cannot_connect(socket, connection.error()));
  auto pong = co_await protocol::ping(*connection);
  if (!pong) co_return std::unexpected("daemon ping failed: " + pong.error().message());
  print(fmt::format("{} ListSessions is not yet in the karvel wire protocol.\n", style_warn()));
  print(fmt::format("  daemon at {} is reachable.\n", escape_controls(socket)));
  print(fmt::format("  filter: {}\n", list.pending ? "pending only" : "all sessions"));
  print("\n");
  print("To view sessions now, use: karvel-cli audit list\n");
  print("(reads from the SQLite audit database directly)\n");
  print("\n");
  print("A future karvel-common update will add ListSessions (0x30) to the\n");
  print("wire protocol, enabling live session listing from this CLI.\n");
  co_return Result<void>{};
}

}  // namespace karvel::cli
