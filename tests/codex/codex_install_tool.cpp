// Runs the desktop program's codex-acp installation on its own:
//   quarn_codex_install_tool <folder holding codex-acp/> <home>
// and prints the installed binary's path, or the failure on standard error (exit 1).
#include <cstdio>

#include "quarn/updater/codex_installer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <archive folder parent> <home>\n", argv[0]);
    return 2;
  }
  auto installed = quarn::updater::install_codex_acp(argv[1], argv[2]);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", installed->c_str());
  return 0;
}
