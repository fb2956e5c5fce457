/*
 * Sends a sign attempt to the runner its provider names and checks signatures that come back.
 * "phone" and "native" have their own runners, and any other name goes to the command runner. For
 * Ed25519 keys an answer must parse as nested SSH wire strings and pass strict verification;
 * answers for other key types are accepted unchecked.
 */
#include "manager/attempt.hpp"

#include "crypto/ed25519.hpp"
#include "manager/command_provider.hpp"
#include "manager/native_provider.hpp"
#include "manager/phone_provider.hpp"
#include "sshagent/wire_reader.hpp"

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
  sshagent::WireReader key_in(request.key_blob);
  auto type = key_in.string();
  if (!type) return false;
  // For a key type other than Ed25519, only the type string is read; the answer is accepted
  // whatever it holds.
  if (base::as_chars(*type) != sshagent::k_ssh_ed25519) return true;
  if (request.flags != 0) return false;
  auto key = key_in.string();
  if (!key || key->size() != 32 || !key_in.at_end()) return false;
  sshagent::WireReader answer_in(answer);
  auto blob = answer_in.string();
  if (!blob || !answer_in.at_end()) return false;
  // The answer is one string holding a type string and then a 64-byte signature string, and no
  // bytes may follow at either level.
  sshagent::WireReader blob_in(*blob);
  auto sig_type = blob_in.string();
  auto sig = sig_type ? blob_in.string() : std::nullopt;
  if (!sig || !blob_in.at_end() || sig->size() != 64 ||
      base::as_chars(*sig_type) != sshagent::k_ssh_ed25519)
    return false;
  // Strict verification also refuses small-order keys and R and a non-canonical S.
  return crypto::ed25519_verify_strict(*key, request.data, *sig);
}

}  // namespace karvel::manager
