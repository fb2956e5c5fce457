// Feeds arbitrary request lines to karvel-agent's management actions, each to a new manager
// whose sockets lie where nothing listens and which has no file to write. "@instance" in the
// input stands for that manager's instance id, so "configure" requests get past the id check.
// Besides not crashing: the reply is one line of valid UTF-8 JSON, {"ok":true,"result":...}
// or {"ok":false,"error":"..."} with a message; an operation id that does not read gives the
// UUID error.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "manager/management.hpp"
#include "support/unified_config.hpp"

namespace {

using namespace karvel;
using namespace karvel::manager;

void require(bool ok) {
  if (!ok) std::abort();
}

std::string with_instance(std::string_view text, const base::Uuid& instance) {
  constexpr std::string_view k_token = "@instance";
  std::string out;
  for (;;) {
    const std::size_t at = text.find(k_token);
    out += text.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += instance.to_string();
    text.remove_prefix(at + k_token.size());
  }
}

void check_reply(const std::string& reply) {
  require(reply.ends_with('\n') && reply.find('\n') == reply.size() - 1);
  require(base::is_utf8(reply));
  auto parsed = base::parse_json(reply);
  require(parsed.has_value() && parsed->is_object());
  auto ok = parsed->find("ok");
  require(ok != parsed->end() && ok->is_boolean());
  if (ok->get<bool>()) {
    require(parsed->size() == 2 && parsed->contains("result"));
  } else {
    auto error = parsed->find("error");
    require(parsed->size() == 2 && error != parsed->end() && error->is_string() &&
            !error->get_ref<const std::string&>().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manager = Manager::load_history(karvel::testing::unreachable_unified_config(), std::nullopt);
  require(manager.has_value());

  check_reply(management_reply(with_instance(text, manager->instance()), *manager));

  if (auto id = parse_operation_id(text); !id)
    require(id.error().starts_with("UUID parsing failed: "));
  return 0;
}
