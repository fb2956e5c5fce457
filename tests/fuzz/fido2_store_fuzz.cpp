// Feeds arbitrary text to karvel-cli's FIDO2 credential store reader. Besides not crashing:
// a failure has a message, and a store it reads writes to a text that reads back to the
// same store and writes the same text again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/karvel-cli/fido2_device.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace karvel::cli::fido2;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = parse_store(text);
  if (!store) {
    require(!store.error().empty());
    return 0;
  }
  const std::string written = store_json(*store);
  auto again = parse_store(written);
  require(again.has_value() && *again == *store);
  require(store_json(*again) == written);
  return 0;
}
