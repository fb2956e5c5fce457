// karvel-localauth: one PAM authentication of one user for one PAM service; the exit status
// is the answer (0 authenticated, 1 anything else). Standard output is never used.

#include <signal.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "apps/karvel-localauth/localauth.hpp"

int main(int argc, char** argv) try {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return karvel::localauth::localauth_main(args, std::cerr);
} catch (...) {
  // Nothing is printed on failure; the status alone carries the outcome.
  return 1;
}
