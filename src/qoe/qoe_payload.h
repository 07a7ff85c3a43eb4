#ifndef TOVRELA_SRC_QOE_QOE_PAYLOAD_H_
#define TOVRELA_SRC_QOE_QOE_PAYLOAD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qoe/qoe_record.h"

namespace halvo::qoe {

enum class QoeSampleMode : uint8_t { FULL = 0, SUMMARY_ONLY = 1 };

// What one POST to the ingest service carries.
struct QoeBatch {
  int32_t schemaVersion = 2;
  std::string batchId;
  std::string platform;
  std::string appPackage;  // also hashed into every record id
  std::string appName;
  std::string appVersion;
  std::string sdkVersion;
  std::string installId;
  int64_t sentTs = 0;
  std::vector<QoeRecord> records;
};

// The service's answer; a member is absent unless it was found and readable.
struct QoeUploadResponse {
  std::optional<int32_t> code;
  std::optional<std::string> message;
  std::optional<int32_t> accepted;
  std::optional<int64_t> serverTime;
  std::optional<int64_t> sampleIntervalMs;
  std::optional<QoeSampleMode> sampleMode;
};

class QoePayloadEncoder {
 public:
  virtual ~QoePayloadEncoder() = default;
  virtual std::string encode(const QoeBatch& batch) const = 0;
};

class QoeResponseParser {
 public:
  virtual ~QoeResponseParser() = default;
  virtual QoeUploadResponse parse(const std::string& body) const = 0;
};

// Compact JSON in a fixed member order, written by hand so the ingest service sees exactly the
// bytes it expects. Stateless; any thread.
class QoeJsonPayloadEncoder : public QoePayloadEncoder {
 public:
  std::string encode(const QoeBatch& batch) const override;
};

// Looks the six known keys up by plain text search; anything unreadable stays absent.
// Stateless; any thread.
class QoeJsonResponseParser : public QoeResponseParser {
 public:
  QoeUploadResponse parse(const std::string& body) const override;
};

// Writer primitives, shared with tests.
void appendQoeJsonString(std::string& out, const std::string& text);
// "%.6f" with trailing zeros and point cut; false (nothing appended) for NaN and infinities.
bool appendQoeJsonFloat(std::string& out, double value);
std::string encodeQoeFieldList(const QoeFieldList& fields);

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_PAYLOAD_H_
