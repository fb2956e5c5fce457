// The management socket's connection task and its five actions.

#include "manager/management.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <limits>
#include <optional>

#include "base/json_helpers.hpp"
#include "base/json_parse.hpp"
#include "base/json_write.hpp"
#include "manager/destinations.hpp"
#include "sys/peer.hpp"

namespace karvel::manager {

namespace {

using base::JsonValue;
using namespace asio::experimental::awaitable_operators;
using ActionResult = std::expected<JsonValue, std::string>;

constexpr auto k_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// The member key of an object, or null when it is absent.
JsonValue member(const JsonValue& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? JsonValue(nullptr) : *it;
}

const std::string* text_member(const JsonValue& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

JsonValue label_result(JsonValue label) {
  JsonValue result = JsonValue::object();
  result["label"] = std::move(label);
  return result;
}

[[nodiscard]] ActionResult cancel(const JsonValue& request, Manager& manager) {
  JsonValue id = member(request, "id");
  if (!id.is_string())
    return std::unexpected(base::json_error_text(
        base::json_invalid_type_error(std::move(id), "a formatted UUID string")));
  auto parsed = parse_operation_id(id.get_ref<const std::string&>());
  if (!parsed) return std::unexpected(std::move(parsed).error());
  JsonValue result = JsonValue::object();
  result["cancelled"] = manager.cancel(*parsed);
  return result;
}

[[nodiscard]] ActionResult add_destination(const JsonValue& request, Manager& manager) {
  auto destination = PhoneDestination::from_json_value(member(request, "destination"));
  if (!destination) return std::unexpected(base::json_error_text(std::move(destination).error()));
  Manager::Snapshot snapshot = manager.snapshot();
  auto changed = config_with_destination(snapshot.config->source, *destination);
  if (!changed) return std::unexpected(std::move(changed).error());
  if (auto applied = manager.apply_config(std::move(*changed), snapshot.revision); !applied)
    return std::unexpected(std::move(applied).error());
  return label_result(base::string_to_json_value(std::move(destination->label)));
}

[[nodiscard]] ActionResult remove_destination(const JsonValue& request, Manager& manager) {
  const std::string* label = text_member(request, "label");
  if (!label) return std::unexpected(std::string("Server name required"));
  const std::string* user = text_member(request, "user");
  if (!user) return std::unexpected(std::string("Login user required"));
  Manager::Snapshot snapshot = manager.snapshot();
  auto changed = config_without_destination(snapshot.config->source, *label, *user);
  if (!changed) return std::unexpected(std::move(changed).error());
  if (auto applied = manager.apply_config(std::move(*changed), snapshot.revision); !applied)
    return std::unexpected(std::move(applied).error());
  return label_result(base::str_to_json_value(*label));
}

[[nodiscard]] ActionResult configure(const JsonValue& request, Manager& manager) {
  const std::string* instance = text_member(request, "instance");
  if (!instance || *instance != manager.instance().to_string())
    return std::unexpected(std::string("Manager restarted; refresh the policy preview"));
  auto config = UnifiedConfig::from_json_value(member(request, "config"));
  if (!config) return std::unexpected(base::json_error_text(std::move(config).error()));
  // Only a JSON integer from 0 to 2^64-1: parsed non-negative integers are held unsigned.
  auto revision = request.find("revision");
  if (revision == request.end() || !revision->is_number_unsigned())
    return std::unexpected(std::string("Policy revision required"));
  if (auto applied = manager.apply_config(std::move(*config), revision->get<std::uint64_t>());
      !applied)
    return std::unexpected(std::move(applied).error());
  return manager.status_json();
}

[[nodiscard]] ActionResult run_action(const JsonValue& request, Manager& manager) {
  const std::string* action = request.is_object() ? text_member(request, "action") : nullptr;
  if (!action) return std::unexpected(std::string("Unknown management action"));
  if (*action == "status") return manager.status_json();
  if (*action == "cancel") return cancel(request, manager);
  if (*action == "add_destination") return add_destination(request, manager);
  if (*action == "remove_destination") return remove_destination(request, manager);
  if (*action == "configure") return configure(request, manager);
  return std::unexpected(std::string("Unknown management action"));
}

std::string reply_line(ActionResult result) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = result.has_value();
  if (result) {
    reply["result"] = std::move(*result);
  } else {
    reply["error"] = std::move(result).error();
  }
  return base::write_json_compact(reply) + "\n";
}

// Up to and including the first newline, or to the end of the stream; nullopt when the
// read fails or more than k_max_management_request bytes come without a newline.
[[nodiscard]] asio::awaitable<std::optional<std::string>> read_request(ManagementSocket* socket) {
  std::string data;
  char buffer[8192];
  for (;;) {
    // At most one byte past the limit is ever read.
    std::size_t room = k_max_management_request + 1 - data.size();
    auto [ec, n] = co_await socket->async_read_some(
        asio::buffer(buffer, std::min(sizeof buffer, room)), k_nothrow);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
    data.append(buffer, n);
    if (std::size_t newline = data.find('\n', data.size() - n); newline != std::string::npos) {
      data.resize(newline + 1);
      break;
    }
    if (data.size() > k_max_management_request) co_return std::nullopt;
  }
  // The newline counts: 65536 bytes with it are served, 65537 are not.
  if (data.size() > k_max_management_request) co_return std::nullopt;
  co_return data;
}

}  // namespace

std::string management_reply(std::string_view request, Manager& manager) {
  auto parsed = base::parse_json(request);
  if (!parsed) return reply_line(std::unexpected(base::json_error_text(std::move(parsed).error())));
  return reply_line(run_action(*parsed, manager));
}

asio::awaitable<void> handle_management_connection(ManagementSocket socket, Manager manager) {
  auto peer = sys::peer_credentials(socket.native_handle());
  if (!peer || peer->uid != ::geteuid()) co_return;

  asio::steady_timer limit(socket.get_executor(), k_management_read_limit);
  auto read = co_await (read_request(&socket) || limit.async_wait(k_nothrow));
  if (read.index() != 0) co_return;
  std::optional<std::string> request = std::get<0>(std::move(read));
  if (!request) co_return;

  std::string reply = management_reply(*request, manager);
  co_await asio::async_write(socket, asio::buffer(reply), k_nothrow);
}

}  // namespace karvel::manager
