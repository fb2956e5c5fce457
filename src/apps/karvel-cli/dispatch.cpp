// run_command: one handler per command.

#include <type_traits>

#include "apps/karvel-cli/audit.hpp"
#include "apps/karvel-cli/commands.hpp"
#include "apps/karvel-cli/fido2_device.hpp"
#include "apps/karvel-cli/keys.hpp"
#include "apps/karvel-cli/ssh_add.hpp"

namespace karvel::cli {
namespace {

using VoidResult = Result<void>;

// Maps a parsed command line to one handler by testing, in a fixed order, which alternative
// `Command` holds, and returns that handler's exit status. Handlers that return `Result<void>` go
// through `status_of`, which turns success into status 0 and passes the error on unchanged.
// Handlers that take the socket path are awaited; reload, audit, keys, pair and fido2 run
// synchronously inside the coroutine. Audit, Pair and Keys carry their own nested variants, which
// `run_audit`, `run_pair` and `run_keys` dispatch. The final branch assumes every other
// alternative has already been tested.
Result<int> status_of(VoidResult result) {
  if (!result) return std::unexpected(std::move(result).error());
  return 0;
}

// The `if constexpr` chain sends any alternative that is neither `AuditList` nor `AuditShow` to
// `audit_export`.
asio::awaitable<Result<int>> run_audit(Audit audit) {
  co_return std::visit(
      [](const auto& sub) -> Result<int> {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, AuditList>)
          return status_of(audit_list(sub));
        else if constexpr (std::is_same_v<T, AuditShow>)
          return status_of(audit_show(sub));
        else
          return status_of(audit_export(sub));
      },
      audit.command);
}

// A `PairDevice` result goes through `status_of`. Every other alternative calls
// `pair_walletconnect` and reports status 0 whatever that call does.
asio::awaitable<Result<int>> run_pair(Pair pair) {
  if (auto* device = std::get_if<PairDevice>(&pair.command)) {
    co_return status_of(pair_device(std::move(*device)));
  }
  pair_walletconnect();
  co_return 0;
}

asio::awaitable<Result<int>> run_keys(Keys keys) {
  if (const auto* revoke = std::get_if<KeysRevoke>(&keys.command)) {
    // This value is returned as it is rather than through `status_of`, so its status code reaches
    // the caller unchanged.
    co_return keys_revoke_unimplemented(revoke->key_id);
  }
  if (const auto* list = std::get_if<KeysList>(&keys.command))
    co_return status_of(keys_list(*list));
  // Reached only when the command is neither revoke nor list. `std::get` throws
  // `std::bad_variant_access` if it holds some other alternative.
  co_return status_of(print_ssh_public_key(std::get<KeysExportSsh>(keys.command)));
}

}  // namespace

asio::awaitable<Result<int>> run_command(Args args) {
  // The socket path and command are moved out of the by-value `args` into the coroutine frame.
  // Each branch returns, so `socket` is moved at most once.
  std::string socket = std::move(args.socket);
  Command command = std::move(args.command);
  if (std::holds_alternative<Status>(command)) {
    co_return status_of(co_await daemon_status(std::move(socket)));
  }
  if (std::holds_alternative<Inbox>(command)) {
    co_return status_of(co_await local_inbox(std::move(socket)));
  }
  if (std::holds_alternative<Host>(command)) {
    co_return status_of(co_await host_identity(std::move(socket)));
  }
  // Approve and Deny share `local_decision` and differ only in the `Decision` value sent.
  if (auto* approve = std::get_if<Approve>(&command)) {
    base::Uuid id = approve->request_id;
    auto decision = protocol::Decision::Approved;
    co_return status_of(co_await local_decision(std::move(socket), id, decision));
  }
  if (auto* deny = std::get_if<Deny>(&command)) {
    base::Uuid id = deny->request_id;
    auto decision = protocol::Decision::Denied;
    co_return status_of(co_await local_decision(std::move(socket), id, decision));
  }
  if (auto* cancel = std::get_if<Cancel>(&command)) {
    Cancel options = std::move(*cancel);
    co_return status_of(co_await cancel_request(std::move(socket), std::move(options)));
  }
  if (auto* list = std::get_if<List>(&command)) {
    // `List` is copied rather than moved; `list_sessions` receives that copy.
    List options = *list;
    co_return status_of(co_await list_sessions(std::move(socket), options));
  }
  if (auto* audit = std::get_if<Audit>(&command)) {
    Audit options = std::move(*audit);
    // `run_audit` already yields `Result<int>`, so its result is forwarded without `status_of`.
    co_return co_await run_audit(std::move(options));
  }
  if (auto* policy = std::get_if<Policy>(&command)) {
    // `std::get` throws `std::bad_variant_access` if the `Policy` command holds any alternative
    // other than `PolicyTest`.
    PolicyTest test = std::get<PolicyTest>(std::move(policy->command));
    co_return status_of(co_await policy_test(std::move(socket), std::move(test)));
  }
  if (auto* request = std::get_if<Request>(&command)) {
    Request options = std::move(*request);
    // `test_request` returns the status itself, so a nonzero code from it is passed through.
    co_return co_await test_request(std::move(socket), std::move(options));
  }
  if (std::holds_alternative<Reload>(command)) co_return status_of(reload_daemon());
  if (auto* pair = std::get_if<Pair>(&command)) {
    Pair options = std::move(*pair);
    co_return co_await run_pair(std::move(options));
  }
  if (auto* keys = std::get_if<Keys>(&command)) {
    Keys options = std::move(*keys);
    co_return co_await run_keys(std::move(options));
  }
  if (auto* ssh = std::get_if<Ssh>(&command)) {
    SshAdd options = std::get<SshAdd>(std::move(ssh->command));
    co_return status_of(co_await ssh_add(std::move(socket), std::move(options)));
  }
  // No branch above matched, so the command must be `Fido2` holding `Fido2Enroll`; `std::get`
  // throws otherwise. Enrollment runs against the process-wide libfido2 backend.
  Fido2Enroll enroll = std::get<Fido2Enroll>(std::get<Fido2>(std::move(command)).command);
  co_return status_of(fido2_enroll(std::move(enroll), fido2::libfido2()));
}

}  // namespace karvel::cli
