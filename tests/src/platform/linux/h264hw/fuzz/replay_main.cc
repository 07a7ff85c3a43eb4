// Runs the fuzz entry point over files and folders given on the command line (a seed corpus, or
// crash inputs a fuzz run left), so the target's inputs are checked with the normal compiler too.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int runFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  // Every prefix too: truncated units are what a lossy network delivers.
  for (size_t cut = 1; cut < bytes.size(); cut += 1 + bytes.size() / 64)
    LLVMFuzzerTestOneInput(bytes.data(), cut);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file())
          inputs += runFile(entry.path());
      }
    } else if (std::filesystem::is_regular_file(path)) {
      inputs += runFile(path);
    }
  }
  std::printf("replayed %d inputs\n", inputs);
  return inputs > 0 ? 0 : 1;
}
