#ifndef TOVRELA_TESTS_SUPPORT_TEMP_DIR_H_
#define TOVRELA_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>

namespace test_support {

// A fresh private folder (mode 0700) under $TMPDIR or /tmp, removed with its contents on
// destruction. Owned by one test thread.
class TempDir {
 public:
  // `prefix` goes into the folder name so that a leftover folder says who made it.
  explicit TempDir(const std::string& prefix = "tovrela-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  bool valid() const { return !path_.empty(); }
  // path() + "/" + name.
  std::string file(const std::string& name) const;
  // Makes a sub-folder (mode 0700) and returns its path; empty on failure.
  std::string makeSubdir(const std::string& name) const;
  // Writes `contents` to file(name); false on failure.
  bool writeFile(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

// The whole contents of a file, or empty when it cannot be read.
std::string readFile(const std::string& path);
// The last `max_bytes` of a file, for failure messages.
std::string fileTail(const std::string& path, size_t max_bytes = 4000);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_TEMP_DIR_H_
