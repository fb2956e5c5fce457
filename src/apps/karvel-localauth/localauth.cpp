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

base::command_line::Parsed<LocalauthArgs> parse_localauth_args(
    std::span<const std::string_view> args) {
  if (args.size() < 2) return std::unexpected(base::command_line::Exit{1, std::string(k_usage)});
  if (!usable_argument(args[0]) || !usable_argument(args[1]))
    return std::unexpected(base::command_line::Exit{1, ""});
  return LocalauthArgs{std::string(args[0]), std::string(args[1])};
}

int localauth_main(std::span<const std::string_view> args, std::ostream& err) {
  const auto parsed = parse_localauth_args(args);
  if (!parsed) {
    err << parsed.error().text << std::flush;
    return parsed.error().status;
  }

  const pam_conv conversation{&pam_conversation, nullptr};
  pam_handle_t* handle = nullptr;
  if (::pam_start(parsed->service.c_str(), parsed->user.c_str(), &conversation, &handle) !=
          PAM_SUCCESS ||
      handle == nullptr) {
    return 1;
  }
  const int result = ::pam_authenticate(handle, 0);
  ::pam_end(handle, result);
  return result == PAM_SUCCESS ? 0 : 1;
}

}  // namespace karvel::localauth
