#include "diagnostics/crash_reporter.h"

#include "diagnostics/crash_capture.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace halvo::diagnostics {
namespace {

using nlohmann::json;

TEST(CrashReporterTest, RemoteSwitchReadsEveryKindOfValue) {
  struct Case {
    const char* name;
    json runtime;
    bool enabled;
  };
  const Case cases[] = {
      {"false", {{"crash_report_enabled", false}}, false},
      {"absent", json::object(), true},
      {"text off", {{"crash_report_enabled", "OFF"}}, false},
      {"null", {{"crash_report_enabled", nullptr}}, true},
      {"text no", {{"crash_report_enabled", "No"}}, false},
      {"other text", {{"crash_report_enabled", "disabled"}}, true},
      {"zero", {{"crash_report_enabled", 0}}, false},
      {"fraction", {{"crash_report_enabled", 0.5}}, true},
      {"text 0", {{"crash_report_enabled", "0"}}, false},
      {"object", {{"crash_report_enabled", json::object()}}, true},
      {"zero as float", {{"crash_report_enabled", 0.0}}, false},
      {"true", {{"crash_report_enabled", true}}, true},
  };
  for (const Case& c : cases) {
    CrashReporter::applyRemoteConfig(c.runtime);
    EXPECT_EQ(CrashCapture::isEnabled(), c.enabled) << c.name;
  }
}

TEST(CrashReporterTest, OnlyAChangeIsLogged) {
  CrashCapture::setEnabled(true);
  test_support::LogCapture log;
  CrashReporter::applyRemoteConfig({{"crash_report_enabled", true}});
  CrashReporter::applyRemoteConfig({{"crash_report_enabled", false}});
  CrashReporter::applyRemoteConfig({{"crash_report_enabled", "false"}});
  CrashReporter::applyRemoteConfig(json::object());
  EXPECT_EQ(log.count("[Crash] crash reports disabled by platform", rtc::LS_WARNING), 1u);
  EXPECT_EQ(log.count("[Crash] crash reports enabled by platform", rtc::LS_WARNING), 1u);
}

TEST(CrashReporterTest, WithoutCrashCaptureThereIsNoIncident) {
  int incidents = 0;
  CrashReporter::setIncidentListener({[&] { ++incidents; }, nullptr});
  EXPECT_FALSE(CrashReporter::pendingIncident().has_value());
  EXPECT_EQ(incidents, 0);
  CrashReporter::setIncidentListener({});
}

}  // namespace
}  // namespace halvo::diagnostics
