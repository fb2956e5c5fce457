#include "manager/command_provider.hpp"

#include <signal.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <exception>
#include <optional>

#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "base/json_write.hpp"
#include "manager/phone_provider.hpp"
#include "sys/process.hpp"

namespace karvel::manager {
namespace {

constexpr auto k_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
using Pipe = asio::posix::stream_descriptor;
using base::Bytes;

const CommandProvider* find_command(const CompiledConfig& config, std::string_view id) {
  const auto& commands = config.agent().commands;
  const auto found = std::ranges::find(commands, id, &CommandProvider::id);
  return found == commands.end() ? nullptr : &*found;
}

// Whether a key with a remote_grants entry is used for one of its granted destinations; a
// key without an entry needs nothing.
bool destination_granted(const SignAttempt& attempt) {
  const CompiledConfig& config = *attempt.config;
  if (!config.agent().remote_grants.contains(attempt.fingerprint)) return true;
  const auto destination = find_verified_destination(config, attempt.request, attempt.session_bind);
  return destination && remote_grant_allows(config, attempt.fingerprint, destination->label);
}

// Reads until end of stream or until one byte more than the limit has arrived.
[[nodiscard]] asio::awaitable<std::optional<std::string>> read_reply(Pipe& output) {
  std::string reply(k_max_command_reply + 1, '\0');
  std::size_t have = 0;
  while (have < reply.size()) {
    auto [ec, n] = co_await output.async_read_some(
        asio::buffer(reply.data() + have, reply.size() - have), k_nothrow);
    have += n;
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  reply.resize(have);
  co_return reply;
}

// Gives the child the grace period to exit once its output has ended. On its exit the whole
// group is killed (the child is still unreaped, so the group id is still its own) and the
// child reaped. True only for a child that exited with code 0.
asio::awaitable<bool> exited_cleanly(sys::Child& child) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + k_command_exit_grace;
  for (;;) {
    const auto exited = child.has_exited();
    if (!exited) co_return false;
    if (*exited) {
      // Whatever is left of the group goes; a group already gone is no failure.
      static_cast<void>(child.kill_group(SIGKILL));
      const auto status = child.wait();
      co_return status && status->success();
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(k_command_exit_poll);
    auto [ec] = co_await timer.async_wait(k_nothrow);
    if (ec) co_return false;
  }
}

asio::awaitable<AttemptResult> attempt_command(SignAttempt& attempt) {
  if (!destination_granted(attempt)) co_return AttemptResult{};
  const CommandProvider* provider = find_command(*attempt.config, attempt.provider);
  if (!provider || provider->command.empty()) co_return AttemptResult{};
  // The program and its arguments are C strings: a NUL would cut one short, and a shorter
  // program name may name another program. Such a command cannot be started.
  if (std::ranges::any_of(provider->command, [](const std::string& argument) {
        return argument.find('\0') != std::string::npos;
      }))
    co_return AttemptResult{};

  sys::SpawnOptions options(provider->command);
  options.in = sys::Stdio::pipe;
  options.out = sys::Stdio::pipe;
  options.err = sys::Stdio::null;
  // From here on every way out of this function kills the child's group and reaps it.
  auto child = sys::spawn(options);
  if (!child) co_return AttemptResult{};

  const auto executor = co_await asio::this_coro::executor;
  {
    Pipe input(executor, child->stdin_pipe.release());
    const std::string line = command_request_line(attempt.operation_id, attempt.request);
    auto [ec, n] = co_await asio::async_write(input, asio::buffer(line), k_nothrow);
    if (ec || n != line.size()) co_return AttemptResult{};
  }  // closing the input lets the child see its end

  std::optional<std::string> reply;
  {
    Pipe output(executor, child->stdout_pipe.release());
    reply = co_await read_reply(output);
  }
  if (!reply || reply->size() > k_max_command_reply) co_return AttemptResult{};

  // The exit status comes first: a refusal from a child that then fails is no refusal.
  const bool clean = co_await exited_cleanly(*child);
  if (!clean) co_return AttemptResult{};
  co_return judge_command_reply(attempt.request, *reply);
}

}  // namespace

std::string command_request_line(const base::Uuid& operation_id,
                                 const sshagent::SignRequest& request) {
  std::string line = R"({"version":1,"operation_id":)";
  base::append_json_string(line, operation_id.to_string());
  line += R"(,"fingerprint":)";
  base::append_json_string(line, sshagent::ssh_fingerprint(request.key_blob));
  line += R"(,"key_blob":)";
  base::append_json_string(line, base::base64_encode(request.key_blob));
  line += R"(,"data":)";
  base::append_json_string(line, base::base64_encode(request.data));
  line += R"(,"flags":)";
  line += std::to_string(request.flags);
  line += "}\n";
  return line;
}

AttemptResult judge_command_reply(const sshagent::SignRequest& request, std::string_view output) {
  const auto reply = base::parse_json(output);
  if (!reply) return AttemptResult{};
  if (!reply->is_object()) return AttemptResult{};
  if (const auto decision = reply->find("decision");
      decision != reply->end() && decision->is_string() &&
      decision->get_ref<const std::string&>() == "deny") {
    return AttemptResult{AttemptKind::Rejected, {}};
  }
  const auto signature = reply->find("signature");
  if (signature == reply->end() || !signature->is_string()) return AttemptResult{};
  auto answer = base::base64_decode(signature->get_ref<const std::string&>());
  if (!answer || !signature_answer_valid(request, *answer)) return AttemptResult{};
  return AttemptResult{AttemptKind::Signed, std::move(*answer)};
}

asio::awaitable<AttemptResult> run_command_attempt(SignAttempt attempt) {
  // A dropped attempt may see its next wait throw; its child is gone by then all the same.
  try {
    co_return co_await attempt_command(attempt);
  } catch (const std::exception&) {
  }
  co_return AttemptResult{};
}

}  // namespace karvel::manager
