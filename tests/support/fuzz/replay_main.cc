// Runs one fuzz entry point over files and folders given on the command line (a seed corpus, the
// inputs that once failed), with the project's compiler, so every test run checks them:
//   <program> <target> <file or folder>...
// A path that does not exist is skipped (a target that never failed has no crash folder).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/fuzz/replay_entries.h"

namespace {

void runFile(const tovrela_fuzz::Entry& entry, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so that a read past its end is one past an allocation.
  auto run = [&](size_t size) {
    std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size));
    entry.run(copy.data(), copy.size());
  };
  run(bytes.size());
  // Every prefix too: a cut connection delivers the start of a message.
  for (size_t cut = 1; cut < bytes.size(); cut += 1 + bytes.size() / 64) run(cut);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...\n", argv[0]);
    return 2;
  }
  const tovrela_fuzz::Entry* entry = tovrela_fuzz::kEntries;
  while (entry->name != nullptr && std::strcmp(entry->name, argv[1]) != 0) ++entry;
  if (entry->name == nullptr) {
    std::fprintf(stderr, "%s: no fuzz target %s\n", argv[0], argv[1]);
    return 2;
  }
  int inputs = 0;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      std::vector<std::filesystem::path> files;
      for (const auto& item : std::filesystem::directory_iterator(path)) {
        if (item.is_regular_file()) files.push_back(item.path());
      }
      for (const auto& file : files) {
        runFile(*entry, file);
        ++inputs;
      }
    } else if (std::filesystem::is_regular_file(path)) {
      runFile(*entry, path);
      ++inputs;
    }
  }
  std::printf("%s: replayed %d inputs\n", entry->name, inputs);
  return inputs > 0 ? 0 : 1;
}
