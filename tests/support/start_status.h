#ifndef TOVRELA_TESTS_SUPPORT_START_STATUS_H_
#define TOVRELA_TESTS_SUPPORT_START_STATUS_H_

#include <string>
#include <utility>

namespace test_support {

// What starting a helper gave: running, a tool that this machine lacks (the test skips), or a
// failure (the test fails, with the helper's log tail in the message).
class StartStatus {
 public:
  enum class Code { kOk, kToolMissing, kFailed };

  static StartStatus Ok() { return StartStatus(Code::kOk, ""); }
  static StartStatus ToolMissing(std::string message) {
    return StartStatus(Code::kToolMissing, std::move(message));
  }
  static StartStatus Failed(std::string message) {
    return StartStatus(Code::kFailed, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  bool toolMissing() const { return code_ == Code::kToolMissing; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  StartStatus(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_;
  std::string message_;
};

}  // namespace test_support

// Starts a helper inside a test body or SetUp(): skips the test when the machine lacks the tool,
// fails it when the helper does not come up.
#define TOVRELA_START_OR_SKIP(start_expression)                                  \
  do {                                                                           \
    const ::test_support::StartStatus tovrela_start_status = (start_expression); \
    if (tovrela_start_status.toolMissing()) {                                    \
      GTEST_SKIP() << tovrela_start_status.message();                            \
    }                                                                            \
    ASSERT_TRUE(tovrela_start_status.ok()) << tovrela_start_status.message();    \
  } while (false)

#endif  // TOVRELA_TESTS_SUPPORT_START_STATUS_H_
