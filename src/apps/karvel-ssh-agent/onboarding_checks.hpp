#pragma once
// Checks on the values that bootstrap-remote writes, unquoted, into a shell script that
// runs as root, a PAM stanza and an SSH client block. Each fails with the reason it refused
// the value (the value is quoted with escapes in the reason).

#include <expected>
#include <string>
#include <string_view>

namespace karvel::ssh_agent {

// Valid UTF-8 on one line, without control characters (host, identity agent).
[[nodiscard]] std::expected<void, std::string> check_single_line(std::string_view value);

// An OpenSSH public key on one line once trimmed: "TYPE BASE64 [COMMENT]" whose base64 is a
// key blob of that TYPE.
[[nodiscard]] std::expected<void, std::string> check_public_key_line(std::string_view value);

// A path the shell, PAM and the file system take literally: not empty, single line, no
// blank, none of the characters ' " ` $ \ ; & | < > ( ) # ~ * ? [ ] { } !, and no ".."
// component.
[[nodiscard]] std::expected<void, std::string> check_script_path(std::string_view value);

// A PAM service name: as a path, and in addition no "/" and not ".".
[[nodiscard]] std::expected<void, std::string> check_pam_service(std::string_view value);

}  // namespace karvel::ssh_agent
