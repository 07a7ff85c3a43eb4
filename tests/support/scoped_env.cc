/*
 * Remembers what a variable held before its first change and puts that back, with nullopt standing
 * for a variable that did not exist.
 */
#include "tests/support/scoped_env.h"

#include <stdlib.h>

namespace test_support {
namespace {

void setOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }

ScopedEnv::~ScopedEnv() { restore(); }

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // A later set() of the same name must not save again, or restore() would bring back the test's
  // own earlier value.
  if (saved_.find(name) == saved_.end()) {
    const char* old = getenv(name.c_str());
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  setOrUnset(name, value);
}

void ScopedEnv::restore() {
  for (const auto& [name, value] : saved_) setOrUnset(name, value);
  // Once cleared, the destructor has nothing left to undo.
  saved_.clear();
}

}  // namespace test_support
