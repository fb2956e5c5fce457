#pragma once
// karvel-git-gpg's entry: gpg's arguments in, then either the signing call or the real gpg.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

namespace karvel::git_gpg {

// The asynchronous main. A signing call without configuration exits with status 1, a
// failed signing call with status 1 after its message, a pass-through call becomes the real
// gpg (or exits with 127); it returns only after a successful signature.
asio::awaitable<void> git_shim_main(std::vector<std::string> args);

// The process entry: SIGPIPE ignored for the process's life (SIGINT and SIGTERM keep their
// default action), standard descriptors kept off the runtime's own, then git_shim_main on
// the runtime. Returns the exit status (0).
int run_git_shim_main(int argc, char** argv);

}  // namespace karvel::git_gpg
