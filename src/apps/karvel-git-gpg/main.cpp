// karvel-git-gpg: what git runs as its gpg. Detached signatures are made by a phone-held
// Ed25519 key after the approval daemon's approval; every other call goes to the real gpg.

#include <cstdio>
#include <exception>

#include "apps/karvel-git-gpg/shim_main.hpp"

int main(int argc, char** argv) try {
  return karvel::git_gpg::run_git_shim_main(argc, argv);
} catch (const std::exception& e) {
  std::fprintf(stderr, "karvel-git-gpg: %s\n", e.what());
  return 1;
}
