// Feeds arbitrary text to karvel-agent's history reader. Besides not crashing: the
// operations it reads write (straight to text, and through a JSON tree, alike) to a text
// that reads back to the same operations.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_write.hpp"
#include "manager/history.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace karvel::manager;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto operations = parse_history(text);
  if (!operations) return 0;

  const std::string written = operations_json_text(*operations);
  require(written == karvel::base::write_json_compact(operations_json(*operations)));
  auto again = parse_history(written);
  require(again.has_value() && *again == *operations);
  return 0;
}
