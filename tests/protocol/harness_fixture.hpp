#pragma once
// A valid harness approval shared by the harness and signed-decision tests. Its host key is
// the Ed25519 public key of the seed 01 02 ... 20 (hex), which
// tests/support/sign_decision.py signs with.

#include "protocol/harness.hpp"

namespace karvel::protocol::testing {

inline constexpr const char* k_host_seed_hex =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
inline constexpr const char* k_host_key_hex =
    "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";

inline HarnessApproval sample_approval() {
  HarnessApproval a;
  a.semantic_version = 1;
  a.scope = "one_tool_call";
  a.host_key_ed25519 = k_host_key_hex;
  a.host_petname = "devbox";
  a.harness = "claude";
  a.session_id = "sess-1";
  a.origin = base::JsonValue::object();
  a.origin["pid"] = 4242u;
  a.origin["tty"] = "/dev/pts/3";
  a.tool_use_id = "toolu_01";
  a.cwd = "/home/op/repo";
  a.tool_name = "Bash";
  a.tool_input = base::JsonValue::object();
  a.tool_input["command"] = "git push origin main";
  a.tool_input["description"] = "Push \"main\"\t\xC3\xA9";
  a.route = Route::either;
  a.urgency = Urgency::urgent;
  a.agent_reason = "publish the fix";
  return a;
}

}  // namespace karvel::protocol::testing
