#ifndef TOVRELA_TESTS_SUPPORT_SCOPED_ENV_H_
#define TOVRELA_TESTS_SUPPORT_SCOPED_ENV_H_

#include <map>
#include <optional>
#include <string>

namespace test_support {

// Changes to the process environment that are undone on restore() or destruction: each variable
// gets back the value it had before its first change here. Owned by one test thread; the
// environment itself is process-wide, so no other thread may read it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Same as set(name, value) on an empty ScopedEnv.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets (or, with nullopt, removes) a variable.
  void set(const std::string& name, const std::optional<std::string>& value);
  void restore();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_SCOPED_ENV_H_
