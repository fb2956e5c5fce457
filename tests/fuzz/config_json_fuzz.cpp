// Feeds arbitrary text, parsed as JSON, to karvel-agent's configuration readers: the whole
// configuration (as the management socket's "configure" carries it), the phone destination
// ("add_destination"), the mode, and the grant and host maps. Besides not crashing:
// - every failure has a message;
// - a configuration read from JSON writes back to JSON that reads to the same record, is
//   checked without crashing, and when it renders as the configuration file, that file
//   reads back to the same record (what karvel-agent writes it must read at its next start);
// - a phone destination written back to JSON reads to the same record.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_fields.hpp"
#include "base/json_parse.hpp"
#include "manager/config_records.hpp"
#include "manager/config_writer.hpp"
#include "manager/validate.hpp"

namespace {

using namespace karvel;
using namespace karvel::manager;

void require(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void require_message(const base::JsonResult<T>& r) {
  if (!r) require(!r.error().message.empty());
}

void check_config(const base::JsonValue& value) {
  auto config = UnifiedConfig::from_json_value(value);
  require_message(config);
  if (!config) return;

  auto written = serialize_json(*config);
  require(written.has_value());
  auto again = UnifiedConfig::from_json_value(*written);
  require(again.has_value() && *again == *config);

  (void)validate_unified_config(*config);

  auto file = render_config_toml(*config);
  if (!file) {
    require(!file.error().empty());
    return;
  }
  auto read_back = UnifiedConfig::from_toml_str(*file);
  require(read_back.has_value() && *read_back == *config);
}

void check_destination(const base::JsonValue& value) {
  auto destination = PhoneDestination::from_json_value(value);
  require_message(destination);
  if (!destination) return;
  auto written = base::to_json_value(*destination);
  require(written.has_value());
  auto again = PhoneDestination::from_json_value(*written);
  require(again.has_value() && *again == *destination);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = base::parse_json(text);
  if (!value) return 0;

  check_config(*value);
  check_destination(*value);
  require_message(mode_from_json_value(*value));
  require_message(remote_grants_from_json_value(*value));
  require_message(host_addresses_from_json_value(*value));
  return 0;
}
