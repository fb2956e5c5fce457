// karvel-cli: the operator's command-line tool for the approval daemon.

#include "apps/karvel-cli/app.hpp"

int main(int argc, char** argv) {
  return karvel::cli::cli_main(argc, argv);
}
