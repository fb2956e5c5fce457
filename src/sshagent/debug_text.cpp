/*
 * Exposes the shared debug-quoting routine inside the sshagent namespace.
 */
#include "sshagent/debug_text.hpp"

#include "base/json_write.hpp"

namespace karvel::sshagent {

std::string debug_quote(std::string_view text) {
  return base::quote_debug(text);
}

}  // namespace karvel::sshagent
