// Encoding cost of the protocol records.

#include <benchmark/benchmark.h>

#include "protocol/encode.hpp"

namespace karvel::protocol {
namespace {

// A typical SSH signing request: a few context entries and an SshAuth intent.
ApprovalRequest ssh_request() {
  ApprovalRequest r;
  // A fixed id, so every iteration encodes the same record.
  r.request_id = *base::Uuid::parse("0193a5b2-7c00-7def-8123-456789abcdef");
  r.category = RequestCategory::SshAuth;
  r.title = "SSH sign-in to git@example.net";
  r.body = "ssh-ed25519 SHA256:Nn0q8f2cM5u1mYb3y9p0Zk7oQxJ4t6rWvE2aLsD8gHc requested by ssh";
  r.timeout_secs = 120;
  r.allow_auto_approve = true;
  r.challenge = "q2tXyD3b1u7kY0mZcL9vJw4HfR8sNaPeGoTiUxBhWjE";
  r.requester_pid = 4242;
  // The context values mix a nested JSON object (a number, strings, an array) with plain strings,
  // so the timing covers the nested JSON encoding as well as flat fields.
  base::JsonValue caller = base::JsonValue::object();
  caller["pid"] = 4242u;
  caller["exe"] = "/usr/bin/ssh";
  caller["argv"] = base::JsonValue::array({"ssh", "-T", "git@example.net"});
  caller["cwd"] = "/home/ana/src";
  r.context["karvel.ssh_caller.v1"] = caller;
  r.context["karvel.session_bind.v1"] = "b3BlbnNzaC1zaWduYXR1cmU";
  r.context["karvel.key_comment"] = "ana@laptop";
  r.intent = intent::SshAuth{"SHA256:Nn0q8f2cM5u1mYb3y9p0Zk7oQxJ4t6rWvE2aLsD8gHc", "example.net",
                             "git", "ana"};
  return r;
}

void BM_EncodeApprovalRequest(benchmark::State& state) {
  // The request is built once outside the loop, so only encode_approval_request is timed.
  const ApprovalRequest request = ssh_request();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto payload = encode_approval_request(request);
    benchmark::DoNotOptimize(payload);
    // Sums the real encoded length on each pass, so the reported throughput follows the payload
    // size rather than a guess.
    bytes += payload->size();
  }
  // Turns the byte total into the bytes-per-second figure the benchmark library reports.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeApprovalRequest);

}  // namespace
}  // namespace karvel::protocol
