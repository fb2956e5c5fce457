#include "apps/karvel-localauth/localauth.hpp"

#include <cstdlib>
#include <ostream>
#include <string>

#include "base/bytes.hpp"
#include "base/utf8.hpp"

namespace karvel::localauth {

int pam_conversation(int num_msg, const pam_message** /*msg*/, pam_response** resp,
                     void* /*appdata_ptr*/) noexcept {
  if (num_msg <= 0 || resp == nullptr) return PAM_CONV_ERR;
  // Zero-filled: every answer is a null text with return code 0.
  auto* replies = static_cast<pam_response*>(
      std::calloc(static_cast<std::size_t>(num_msg), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  *resp = replies;
  return PAM_SUCCESS;
}

namespace {

// PAM takes C strings, so a NUL byte would silently cut an argument short; names that are
// not UTF-8 text are refused as well rather than handed to every module of the stack.
bool usable_argument(std::string_view arg) {
  return arg.find('\0') == std::string_view::npos && base::is_utf8(base::as_bytes(arg));
}

}  // namespace

int localauth_main(std::span<const std::string_view> args, std::ostream& err) {
  if (args.size() < 2) {
    err << k_usage << std::flush;
    return 1;
  }
  if (!usable_argument(args[0]) || !usable_argument(args[1])) return 1;
  const std::string service{args[0]};
  const std::string user{args[1]};

  const pam_conv conversation{&pam_conversation, nullptr};
  pam_handle_t* handle = nullptr;
  if (::pam_start(service.c_str(), user.c_str(), &conversation, &handle) != PAM_SUCCESS ||
      handle == nullptr) {
    return 1;
  }
  const int result = ::pam_authenticate(handle, 0);
  ::pam_end(handle, result);
  return result == PAM_SUCCESS ? 0 : 1;
}

}  // namespace karvel::localauth
