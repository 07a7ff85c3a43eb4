#ifndef TOVRELA_SRC_QOE_QOE_SESSION_H_
#define TOVRELA_SRC_QOE_QOE_SESSION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qoe/qoe_clock.h"
#include "qoe/qoe_quality.h"
#include "qoe/qoe_record.h"

namespace halvo::qoe {

// A random version-4 UUID as 36 lower-case characters ("%08x-%04x-%04x-%04x-%012llx"), drawn from
// a per-thread MT19937-64 generator seeded once per thread from the system's random device.
// The library's session, batch, failure, request and install ids all come from here. Not for
// secrets: the generator is predictable from its output.
std::string generateUuidString();

// Where a session's records go (the runtime). Sessions hold it weakly.
class QoeRecordSink {
 public:
  virtual ~QoeRecordSink() = default;
  virtual void submit(QoeRecord& record) = 0;
};

// The runtime's default ids of call sessions.
class QoeSessionDefaults {
 public:
  virtual ~QoeSessionDefaults() = default;
  virtual std::optional<std::string> defaultUserId() = 0;
  virtual std::optional<std::string> defaultRoomId() = 0;
};

struct QoeDeviceInfo {
  std::string deviceModel;
  std::string osVersion;
  std::string deviceType = "desktop";
  std::string cpuModel;
  std::string gpuModel;
};

// How a binder opens a session; the optional members become base fields when present.
struct QoeSessionConfig {
  int32_t sessionType = QOE_RTC_CALL;
  std::string protocol;
  std::string role;
  std::optional<std::string> roomId;
  std::optional<std::string> userId;
  std::optional<std::string> streamId;
  std::optional<std::string> callType;
  std::optional<std::string> businessVhost;
  std::optional<std::string> mediaHost;
  std::optional<int32_t> targetVideoFps;
  std::optional<int32_t> targetVideoBitrateKbps;
  std::optional<int32_t> targetVideoWidth;
  std::optional<int32_t> targetVideoHeight;
  std::optional<int32_t> targetAudioBitrateKbps;
  std::optional<std::string> videoCodec;
  std::optional<std::string> audioCodec;
  int32_t networkType = 0;
};

// The first field with `key` as a finite number.
std::optional<double> readNumericField(const QoeFieldList& fields, const std::string& key);

// One measured call, push, pull or playback: builds every record of it, grades its report
// windows and keeps its quality accounting. Owned by the binder that opened it. Every public
// method takes the session mutex for its whole run (including the hand-over to the sink); any
// thread.
class QoeSession {
 public:
  QoeSession(std::string sessionId, QoeSessionConfig config, std::optional<std::string> userId,
             std::optional<std::string> roomId, QoeDeviceInfo deviceInfo, int64_t monoStartMs,
             std::shared_ptr<QoeClock> clock, std::weak_ptr<QoeRecordSink> sink, const QoeQualityPolicy& policy);

  const std::string& sessionId() const { return sessionId_; }
  int32_t sessionType() const { return config_.sessionType; }

  void recordEvent(const std::string& eventType, const QoeFieldList& fields);
  void recordSample(const QoeFieldList& fields);
  void setBaseField(const std::string& key, const std::string& text);
  void setBaseValue(const std::string& key, const QoeValue& value);
  // Counts a last, partial window in the accounting without a record.
  void recordWindow(const QoeFieldList& fields);
  // Ends once; later calls do nothing.
  void end(const std::string& reason, const QoeFieldList& fields);
  bool ended() const;

  // Used once by the manager for session_start.
  void emitStart();
  // The fields built from config, ids and device facts.
  QoeFieldList baseFields() const;

 private:
  int64_t elapsedLocked() const;
  void emitRecordLocked(int32_t type, const std::optional<std::string>& eventType, const QoeFieldList& fields);
  void reportWindowLocked(QoeFieldList& fields, int64_t ts, bool advanceWindow);
  void applyStartupEventLocked(const std::string& eventType, const QoeFieldList& fields);
  void addQualityReasonLocked(const QoeQualityVerdict& verdict, int64_t durationMs, int64_t ts);

  const std::string sessionId_;
  const QoeSessionConfig config_;
  const std::optional<std::string> userId_;
  const std::optional<std::string> roomId_;
  const QoeDeviceInfo deviceInfo_;
  const int64_t monoStartMs_;
  const std::shared_ptr<QoeClock> clock_;
  const std::weak_ptr<QoeRecordSink> sink_;
  const QoeSessionQualityRules qualityPolicy_;
  int64_t wallStartMs_ = 0;
  std::atomic<uint32_t> seq_{0};

  mutable std::mutex mutex_;  // guards everything below
  int64_t bufferingMsTotal_ = 0;
  int64_t audioFreezeMsTotal_ = 0;
  int64_t videoFreezeMsTotal_ = 0;
  int64_t lastWindowEndTs_ = 0;
  int64_t qualityDurationMs_[4] = {0, 0, 0, 0};
  int64_t qualityWindowCount_[4] = {0, 0, 0, 0};
  std::vector<QoeQualityReasonEntry> qualityReasons_;
  std::optional<QoeQualityVerdict> startupQuality_;
  std::optional<double> startupCostMs_;
  std::optional<int64_t> startupQualityTs_;
  bool playStartFailed_ = false;
  bool ended_ = false;
  QoeFieldList baseFields_;
};

// Creates sessions bound to one runtime. Its members are fixed at construction, so any thread
// may create sessions without a lock.
class QoeSessionManager {
 public:
  struct Options {
    std::weak_ptr<QoeRecordSink> sink;
    QoeSessionDefaults* defaults = nullptr;
    std::function<QoeDeviceInfo()> deviceInfoProvider;
    std::shared_ptr<QoeClock> clock;
    std::function<std::string()> idGenerator;  // empty: generateUuidString
    std::function<QoeQualityPolicy()> qualityPolicyProvider;  // empty: the built-in policy
  };

  explicit QoeSessionManager(Options options);
  // The caller becomes the only owner; the session_start record is already made.
  std::unique_ptr<QoeSession> createSession(const QoeSessionConfig& config);

 private:
  Options options_;
};

// Connection and media state of one binder's session, and its stall clock. No lock: the binder
// serialises every call. "now" is the binder's millisecond clock.
class QoeConnectionTracker {
 public:
  struct FlowResult {
    int64_t connectionGeneration;
    int64_t stallMs;
  };

  void reset(bool mediaExpected);
  void markConnectedIfConnecting();
  void markFailed(int64_t now);
  std::optional<FlowResult> markFlowing(int64_t now);
  void onReconnecting(int64_t now);
  void onReconnectStart(int64_t now);
  void markRecovering();
  void setMediaFlowing(bool flowing, int64_t now);
  bool setMediaExpected(bool expected, int64_t now);
  bool isFlowing() const { return mediaState_ == "FLOWING"; }
  bool isInitialStall() const;
  bool mediaExpected() const { return mediaExpected_; }
  const std::string& connectionState() const { return connectionState_; }
  QoeFieldList stateFields() const;
  QoeFieldList downtimeFields(int64_t now);
  QoeFieldList snapshotFields(int64_t now);

 private:
  void stopStall(int64_t now);
  void startStall(int64_t now);

  std::string connectionState_ = "CONNECTING";
  std::string mediaState_ = "STALLED";
  bool mediaExpected_ = true;
  int64_t connectionGeneration_ = 0;
  bool stallRunning_ = false;
  int64_t stallStartTs_ = 0;
  int64_t downtimeTotalMs_ = 0;
  int64_t downtimeReportedMs_ = 0;
};

// One report window: sums, maxima and last values of the samples added since it started.
// No lock: the binder serialises every call.
class QoeSampleAggregator {
 public:
  void begin(int64_t now);
  int64_t elapsedMs(int64_t now) const;
  void add(const QoeFieldList& fields, int64_t now, bool checkMedia);
  // Nothing when not started, or (then also reset) when too short or without a required media
  // signal.
  std::optional<QoeFieldList> flush(int64_t now, int64_t minWindowMs, bool mediaRequired);
  void reset();
  bool started() const { return started_; }

 private:
  struct Sum {
    double sum = 0;
    bool isFloat = false;
  };

  bool started_ = false;
  int64_t startTs_ = 0;
  bool mediaSeen_ = false;
  QoeFieldList others_;
  std::map<std::string, Sum> sums_;
  std::map<std::string, QoeValue> maxValues_;
  std::map<std::string, double> maxima_;
};

bool hasMediaSignal(const QoeFieldList& fields);

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_SESSION_H_
