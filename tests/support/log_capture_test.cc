/*
 * Checks what LogCapture stores, filters and waits for by logging real messages through RTC_LOG.
 */
#include "tests/support/log_capture.h"

#include <thread>

#include "gtest/gtest.h"

namespace test_support {
namespace {

TEST(LogCaptureTest, RecordsSeverityAndTheBareMessage) {
  LogCapture capture;
  RTC_LOG(LS_WARNING) << "SupportTest: value " << 42;
  // Exactly one entry is expected, so nothing else may log at LS_INFO or above while the capture
  // exists.
  std::vector<LogCapture::Entry> entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, rtc::LS_WARNING);
  EXPECT_EQ(entries[0].text, "SupportTest: value 42");
  EXPECT_TRUE(capture.contains("value 42"));
  EXPECT_TRUE(capture.contains("value 42", rtc::LS_WARNING));
  // The severity is a minimum: a warning matches at LS_WARNING but not at LS_ERROR.
  EXPECT_FALSE(capture.contains("value 42", rtc::LS_ERROR));
}

TEST(LogCaptureTest, KeepsMessagesBelowItsSeverityOut) {
  LogCapture capture(rtc::LS_WARNING);
  RTC_LOG(LS_INFO) << "SupportTest: informational";
  RTC_LOG(LS_ERROR) << "SupportTest: failure";
  // contains() defaults to LS_VERBOSE, so the message is absent because the sink never received
  // it, not because the query filtered it.
  EXPECT_FALSE(capture.contains("informational"));
  EXPECT_EQ(capture.count("SupportTest:"), 1u);
}

TEST(LogCaptureTest, SeesOnlyMessagesOfItsLifetime) {
  RTC_LOG(LS_ERROR) << "SupportTest: before";
  {
    LogCapture capture;
    RTC_LOG(LS_ERROR) << "SupportTest: during";
    EXPECT_FALSE(capture.contains("before"));
    EXPECT_TRUE(capture.contains("during"));
    capture.clear();
    EXPECT_TRUE(capture.entries().empty());
  }
  LogCapture later;
  RTC_LOG(LS_ERROR) << "SupportTest: after";
  EXPECT_FALSE(later.contains("during"));
  EXPECT_TRUE(later.contains("after"));
}

TEST(LogCaptureTest, WaitsForAMessageFromAnotherThread) {
  LogCapture capture;
  std::thread logger([] { RTC_LOG(LS_INFO) << "SupportTest: from a thread"; });
  // The 20 seconds are only an upper bound, as the wait ends once the message arrives; the 20 ms
  // wait below has to run out in full.
  EXPECT_TRUE(capture.waitFor("from a thread", std::chrono::seconds(20)));
  logger.join();
  EXPECT_FALSE(capture.waitFor("never logged", std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace test_support
