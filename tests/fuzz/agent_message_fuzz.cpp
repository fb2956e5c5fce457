// Feeds arbitrary bytes to every SSH agent message parser and the session-binding checks.
// Besides not crashing, a parsed sign request or identities answer must encode back to the
// bytes it was read from.

#include <algorithm>
#include <cstdlib>

#include "sshagent/agent_proto.hpp"
#include "sshagent/session_bind.hpp"

namespace {

using namespace karvel::sshagent;

void require(bool ok) {
  if (!ok) std::abort();
}

const DestinationPin& pin() {
  // A fixed Ed25519 host key blob; fuzzed bindings rarely verify, but every check before the
  // signature runs.
  static const DestinationPin p = [] {
    Bytes blob;
    // Room for the whole blob up front: g++ 12 misreads the growth of a small vector here.
    blob.reserve(4 + k_ssh_ed25519.size() + 4 + 32);
    blob.insert(blob.end(), {0, 0, 0, 11});
    blob.insert(blob.end(), k_ssh_ed25519.begin(), k_ssh_ed25519.end());
    blob.insert(blob.end(), {0, 0, 0, 32});
    blob.resize(blob.size() + 32, 0x42);
    return DestinationPin{blob, "fuzz", "fuzz host"};
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);

  if (auto r = parse_sign_request(in)) {
    require(std::ranges::equal(encode_sign_request(*r), in));
    (void)signing_data_hash(*r);
  }
  if (auto ids = parse_identities_answer(in)) {
    const Bytes again = encode_identities_answer(*ids);
    require(again.size() <= size && std::ranges::equal(again, in.first(again.size())));
  }
  if (auto u = parse_userauth_request(in)) {
    require(!u->session_id.empty() && !u->user.empty() && !u->key_blob.empty());
  }
  if (auto p = parse_sshsig_preimage(in)) require(ssh_sign_kind(in) == SshSignKind::SshSigning);
  (void)ssh_fingerprint(in);
  (void)parse_ed25519_key_blob(in);

  std::size_t cursor = 0;
  while (auto s = read_ssh_string(in, cursor)) require(cursor <= size);

  (void)verify_session_bind(in, &pin());
  // Split the input into a binding, signed data and a key blob at two chosen points.
  if (size >= 2) {
    const std::size_t a = std::min<std::size_t>(data[0], size - 2) + 2;
    const std::size_t b = a + std::min<std::size_t>(data[1], size - a);
    const SignCheckInput check{in.subspan(2, a - 2), in.subspan(a, b - a), in.subspan(b)};
    const DestinationPin pins[] = {pin()};
    (void)check_hostbound_for_sign(check, pins);
  }
  return 0;
}
