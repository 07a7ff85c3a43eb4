// TovrelaHostService: runs the host for the console user. The command-line modes are parsed here;
// the service itself arrives with the host-service code.
#include <cstdio>
#include <cstring>

namespace {

void printUsage() {
  std::printf(
      "Usage: TovrelaHostService                 run the host service\n"
      "       TovrelaHostService --terminate <pid>\n"
      "       TovrelaHostService --restore-display\n"
      "       TovrelaHostService --install-vdd <inf> | --uninstall-vdd <inf>\n"
      "       TovrelaHostService --help\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    printUsage();
    return 0;
  }
  const bool takesArgument = argc > 1 && (std::strcmp(argv[1], "--terminate") == 0 ||
                                          std::strcmp(argv[1], "--install-vdd") == 0 ||
                                          std::strcmp(argv[1], "--uninstall-vdd") == 0);
  const bool known = argc == 1 || takesArgument || std::strcmp(argv[1], "--restore-display") == 0;
  if (!known || (takesArgument && argc < 3)) {
    printUsage();
    return 2;
  }
  std::fprintf(stderr, "TovrelaHostService: %s is not available in this build yet\n",
               argc == 1 ? "the service" : argv[1]);
  return 1;
}
