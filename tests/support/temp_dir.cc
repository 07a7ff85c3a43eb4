/*
 * Makes a uniquely named folder and ties its life to the object; an empty path_ marks a folder
 * that could not be made, and the other methods test for it before they touch the disk.
 */
#include "tests/support/temp_dir.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace test_support {

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would land in the file system's root.
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload reports a failed removal here instead of throwing from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::makeSubdir(const std::string& name) const {
  if (path_.empty()) return "";
  std::string dir = file(name);
  // A name that exists already is accepted, so a repeated call returns the same path.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return dir;
}

bool TempDir::writeFile(const std::string& name, const std::string& contents) const {
  if (path_.empty()) return false;
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << contents;
  return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fileTail(const std::string& path, size_t max_bytes) {
  std::string text = readFile(path);
  // The dots come on top of the limit: "abcdef" with max_bytes 4 gives "...cdef".
  if (text.size() > max_bytes) text = "..." + text.substr(text.size() - max_bytes);
  return text;
}

}  // namespace test_support
