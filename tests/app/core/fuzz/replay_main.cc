// Runs every file of the given corpus folders (or single files) through the fuzz entry point once,
// so that the seed corpus is checked by an ordinary build on every test run.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void runFile(const std::filesystem::path& path, size_t* count) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ++*count;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path(argv[i]);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      for (const auto& file : files) runFile(file, &count);
    } else if (std::filesystem::is_regular_file(path, error)) {
      runFile(path, &count);
    } else {
      fprintf(stderr, "json_fuzz_replay: %s is neither a file nor a folder\n", argv[i]);
      return 2;
    }
  }
  if (count == 0) {
    fprintf(stderr, "json_fuzz_replay: no inputs\n");
    return 2;
  }
  printf("json_fuzz_replay: %zu inputs passed\n", count);
  return 0;
}
