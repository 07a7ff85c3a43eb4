#ifndef TOVRELA_TESTS_SRC_WEBRTC_CHANGES_STACK_TEST_SUPPORT_H_
#define TOVRELA_TESTS_SRC_WEBRTC_CHANGES_STACK_TEST_SUPPORT_H_

#include <map>
#include <string>

#include "api/field_trials_view.h"

namespace stack_test {

// Field trials from a fixed table, as the stack's lookup sees them ("" when absent).
class FakeFieldTrials : public webrtc::FieldTrialsView {
 public:
  FakeFieldTrials() = default;
  FakeFieldTrials(std::initializer_list<std::pair<const std::string, std::string>> trials)
      : trials_(trials) {}
  std::string Lookup(absl::string_view key) const override {
    auto it = trials_.find(std::string(key));
    return it == trials_.end() ? std::string() : it->second;
  }

 private:
  std::map<std::string, std::string> trials_;
};

}  // namespace stack_test

#endif  // TOVRELA_TESTS_SRC_WEBRTC_CHANGES_STACK_TEST_SUPPORT_H_
