// Tovrela: controller and host in one program. The modes are parsed here; the windows and the
// engine arrive with the application core.
#include <cstdio>
#include <cstring>

#include "app/transfer/clip_files.h"

namespace {

void printUsage() {
  std::printf(
      "Usage: Tovrela [--host | --unattended] [--minimized]\n"
      "       Tovrela --clip-files\n"
      "\n"
      "  --host, --unattended  run as host: share this screen with a paired controller\n"
      "  --minimized           start without showing the main window\n"
      "  --clip-files          read the copied files for the clipboard transfer and exit\n"
      "  --help                show this text\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The clipboard file reader runs before anything else is set up.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--clip-files") == 0) return tvl::runClipFilesHelper();
  }
  bool host = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      printUsage();
      return 0;
    }
    if (std::strcmp(arg, "--host") == 0 || std::strcmp(arg, "--unattended") == 0) {
      host = true;
    } else if (std::strcmp(arg, "--minimized") == 0) {
      // Accepted; acted on once the application core is in place.
    } else {
      std::fprintf(stderr, "Tovrela: unknown option %s\n", arg);
      printUsage();
      return 2;
    }
  }
  std::fprintf(stderr, "Tovrela: %s mode is not available in this build yet\n",
               host ? "host" : "controller");
  return 1;
}
