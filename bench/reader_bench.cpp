// Reading daemon replies: an ApprovalResponse through its decoder, and the readers beneath
// it (an internally tagged intent, a JSON context value, skipping).

#include <benchmark/benchmark.h>

#include <string>

#include "msgpack/described.hpp"
#include "protocol/decode.hpp"
#include "protocol/encode.hpp"

namespace {

using namespace karvel::msgpack;
using namespace karvel::protocol;
using karvel::base::Bytes;
using karvel::base::JsonValue;

// Fills the optional source and signature too, so the decoder also walks those tagged alternatives
// and not just the required fields.
ApprovalResponse sample_response() {
  ApprovalResponse r;
  r.request_id = *karvel::base::Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057");
  r.decision = Decision::Approved;
  r.challenge_echo = "q7v9V1rD0o4uWqzq1m0hXw";
  r.source = source::NotificationButton{"ntfy", "device-token-0123456789"};
  r.signature = ReturnedSignature{
      KeyAlgorithm::Ed25519,
      material::SshFingerprint{"SHA256:3c1a0b2c4d5e6f", "AAAAC3NzaC1lZDI1NTE5AAAAIO"},
      std::string(128, 'a')};
  return r;
}

void BM_DecodeApprovalResponse(benchmark::State& state) {
  // Encoded once before timing; .value() throws if encoding fails, which stops the benchmark
  // instead of timing a failed read.
  const Bytes payload = encode_approval_response(sample_response()).value();
  for (auto _ : state) {
    auto r = decode_approval_reply(0x02, payload);
    benchmark::DoNotOptimize(r);
  }
  // Each iteration decodes the whole payload, so bytes processed is iterations times its size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeApprovalResponse);

void BM_ReadSignatureIntent(benchmark::State& state) {
  Writer w;
  // Written as a SignatureIntent rather than as the GitCommit alone, so reading back must pick the
  // alternative from its tag. The 400-byte text and the lists give it some size.
  write_value(w, SignatureIntent(intent::GitCommit{"SHA256:k",
                                                   "/src/app",
                                                   "main",
                                                   "Fix the reader",
                                                   std::string(400, 'b'),
                                                   "dHJlZQ==",
                                                   {std::string(40, 'a')},
                                                   {"src/a.c", "src/b.c", "README"}}));
  const Bytes payload = w.take();
  for (auto _ : state) {
    // A fresh Reader on each pass, because reading advances its position; a reused one would sit
    // at the end after the first iteration.
    Reader r(payload);
    auto v = read_value<SignatureIntent>(r);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ReadSignatureIntent);

// 32 entries, each an object holding an integer, a mixed array and a 20-character string. The same
// bytes feed both BM_ReadJsonValue and BM_SkipValue, so their costs compare directly.
Bytes sample_context() {
  JsonValue context = JsonValue::object();
  for (int i = 0; i < 32; ++i) {
    context["key" + std::to_string(i)] =
        JsonValue{{"n", i}, {"list", {1, 2, 3, "x"}}, {"text", std::string(20, 't')}};
  }
  Writer w;
  // Encodes the JsonValue as MessagePack, the form read_json_value and skip_msgpack_value read.
  w.write_json(context);
  return w.take();
}

void BM_ReadJsonValue(benchmark::State& state) {
  const Bytes payload = sample_context();
  for (auto _ : state) {
    Reader r(payload);
    auto v = read_json_value(r);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ReadJsonValue);

void BM_SkipValue(benchmark::State& state) {
  const Bytes payload = sample_context();
  for (auto _ : state) {
    Reader r(payload);
    // Walks the same bytes without building a value, so the gap to BM_ReadJsonValue is the cost of
    // building the JSON tree.
    auto v = skip_msgpack_value(r);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_SkipValue);

}  // namespace
