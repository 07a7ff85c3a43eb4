#ifndef TOVRELA_SRC_QOE_QOE_RECORD_H_
#define TOVRELA_SRC_QOE_QOE_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/device_info.h"

namespace halvo::qoe {

// One typed QoE value. The variant index is the wire tag: 0 empty (never written), 1 bool,
// 2 integer, 3 float, 4 UTF-8 text.
using QoeValue = std::variant<std::monostate, bool, int64_t, double, std::string>;

struct QoeField {
  std::string key;
  QoeValue value;
};

// Fields with unique keys in order of first insertion, plus the keys whose reporting depends on
// the custom-field allow list. A plain value; no lock.
class QoeFieldList {
 public:
  // Replaces the value in place when the key exists, else appends.
  void set(const std::string& key, QoeValue value);
  void set(const std::string& key, const char* text) { set(key, QoeValue(std::string(text))); }
  void set(const std::string& key, std::string text) { set(key, QoeValue(std::move(text))); }
  void set(const std::string& key, bool flag) { set(key, QoeValue(flag)); }
  void set(const std::string& key, int value) { set(key, QoeValue(static_cast<int64_t>(value))); }
  void set(const std::string& key, int64_t value) { set(key, QoeValue(value)); }
  void set(const std::string& key, double value) { set(key, QoeValue(value)); }
  void setCustom(const std::string& key, QoeValue value);
  // Sets every field of `other` in its order; its custom keys become custom here too.
  void merge(const QoeFieldList& other);
  const QoeValue* find(const std::string& key) const;
  bool isCustom(const std::string& key) const;

  const std::vector<QoeField>& fields() const { return fields_; }
  const std::vector<std::string>& customKeys() const { return custom_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<QoeField> fields_;
  std::vector<std::string> custom_;
};

enum QoeRecordType : int32_t {
  QOE_SESSION_START = 0,
  QOE_PERIOD_REPORT = 1,
  QOE_EVENT = 2,
  QOE_SESSION_END = 3,
};

// Codes of the session kinds; the texts are what records carry.
enum QoeSessionType : int32_t {
  QOE_LIVE_PUSH = 0,
  QOE_LIVE_PULL = 1,
  QOE_RTMP_PUSH = 2,
  QOE_RTC_PUSH = 3,
  QOE_RTMP_PULL = 4,
  QOE_RTC_PULL = 5,
  QOE_VOD_PLAY = 6,
  QOE_RTC_PUBLISH = 7,
  QOE_RTC_SUBSCRIBE = 8,
  QOE_RTC_CALL = 9,
  QOE_INTERACTIVE_CALL = 10,
};

struct QoeRecord {
  int32_t type = QOE_EVENT;
  std::string sessionId;
  uint32_t seq = 0;
  int64_t ts = 0;  // wall-clock ms
  int32_t sessionType = QOE_RTC_CALL;
  std::optional<std::string> eventType;
  QoeFieldList fields;
  int64_t enqueueTs = 0;  // monotonic ms, set by the record queue; never written

  // The record's JSON members in order: the six leading ones, then the reportable fields.
  QoeFieldList toJsonFields() const;
  // Whether one of the record's own fields is written to JSON.
  bool isReportable(const QoeField& field) const;
  bool isErrorEvent() const;
  // Session ends and error events make the uploader send at once.
  bool isFlushTrigger() const { return type == QOE_SESSION_END || isErrorEvent(); }
};

std::string qoeRecordTypeName(int32_t type);
std::string qoeSessionTypeName(int32_t type);
std::string qoeNetworkTypeName(int32_t type);

// The process-wide text mixed into every record id; "tovrela" until the facade replaces it.
inline constexpr char kQoeBuildChannel[] = "tovrela";
void setQoeChannel(const std::string& channel);
std::string qoeChannel();

// The record's first text "peerUserId", blanks (bytes up to 0x20) cut and NFC-normalised; none
// when absent or blank.
std::optional<std::string> normalizeQoePeerId(const QoeRecord& record);
// SHA-256 over "qoe-record-v2", channel, appPackage, sessionId, peer id, seq and the type name,
// as 64 lower-case hex digits; the ingest service recomputes it.
std::string computeQoeRecordId(const std::string& channel, const std::string& appPackage,
                               const QoeRecord& record);
// The hashed bytes themselves (for checking the layout).
std::string qoeRecordIdInput(const std::string& channel, const std::string& appPackage,
                             const QoeRecord& record);

// The custom QoE fields the service accepts: a process-wide set, absent until the remote
// configuration delivers one. Any thread may call these.
//
// Replaces the set with the comma-separated names of `text` (each trimmed of blanks, tabs, CR
// and LF; empty names skipped). An empty text gives an empty set, which allows no custom field.
void setQoeCustomFieldAllowList(const std::string& text);
// True only while a set exists and holds `key` exactly.
bool isQoeCustomFieldAllowed(const std::string& key);
// Names in the current set, 0 when there is none; creates the set's storage on first use.
size_t qoeCustomFieldAllowListSize();

// Install id, under one process-wide lock so concurrent callers agree on one id.
//
// Returns the id and fixes it for the rest of the process run (the facade and the route
// resolution use it).
std::string claimInstallId(const internal::HostAppInfo& app);
// The claimed id, else the explicit one, else the stored (or a newly stored) one; fixes nothing.
std::string currentInstallId(const internal::HostAppInfo& app);
// 0 stored or unchanged, 1 malformed, 2 another id is already claimed, 3 not saved; `error`
// (may be null) gets the English reason for 1-3.
int setInstallId(const std::string& id, std::string* error);
// Forgets the claimed and explicit ids (tests only).
void resetInstallIdForTesting();

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_RECORD_H_
