#include "manager/attempt.hpp"

#include "crypto/ed25519.hpp"
#include "manager/command_provider.hpp"
#include "manager/native_provider.hpp"
#include "manager/phone_provider.hpp"

namespace karvel::manager {

asio::awaitable<AttemptResult> run_sign_attempt(SignAttempt attempt) {
  if (attempt.provider == "phone") {
    PhoneAttempt phone = phone_attempt_of(std::move(attempt), false);
    AttemptResult result = co_await run_phone_attempt(std::move(phone));
    co_return result;
  }
  if (attempt.provider != "native") {
    AttemptResult result = co_await run_command_attempt(std::move(attempt));
    co_return result;
  }
  AttemptResult result = co_await run_native_attempt(std::move(attempt));
  co_return result;
}

std::optional<sshagent::VerifiedDestination> find_verified_destination(
    const CompiledConfig& config, const sshagent::SignRequest& request,
    const base::Bytes& session_bind) {
  return sshagent::check_hostbound_for_sign({session_bind, request.data, request.key_blob},
                                            config.pins);
}

bool signature_answer_valid(const sshagent::SignRequest& request, base::ByteView answer) {
  std::size_t at = 0;
  auto type = sshagent::read_ssh_string(request.key_blob, at);
  if (!type) return false;
  if (std::string_view(reinterpret_cast<const char*>(type->data()), type->size()) !=
      sshagent::k_ssh_ed25519)
    return true;
  if (request.flags != 0) return false;
  auto key = sshagent::read_ssh_string(request.key_blob, at);
  if (!key || key->size() != 32 || at != request.key_blob.size()) return false;
  std::size_t outer = 0;
  auto blob = sshagent::read_ssh_string(answer, outer);
  if (!blob || outer != answer.size()) return false;
  std::size_t inner = 0;
  auto sig_type = sshagent::read_ssh_string(*blob, inner);
  auto sig = sshagent::read_ssh_string(*blob, inner);
  if (!sig_type || !sig || inner != blob->size() || sig->size() != 64 ||
      std::string_view(reinterpret_cast<const char*>(sig_type->data()), sig_type->size()) !=
          sshagent::k_ssh_ed25519)
    return false;
  return crypto::ed25519_verify_strict(*key, request.data, *sig);
}

}  // namespace karvel::manager
