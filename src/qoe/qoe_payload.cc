/*
 * Turns a batch of records into one line of JSON for upload and reads a few members back out of
 * the reply, both without a JSON library. Encoding writes the batch members first, then each
 * record as an object built from its own field list plus a computed id and scope; strings and
 * doubles pass through the shared append helpers. Parsing searches the reply for each key
 * separately, so one unreadable member leaves the others intact. Nothing is kept between calls.
 */
#include "qoe/qoe_payload.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <variant>

namespace halvo::qoe {
namespace {

// The case numbers are positions in the QoeValue variant; if its alternatives were reordered,
// std::get would throw. False means the value has no JSON form.
bool appendValue(std::string& out, const QoeValue& value) {
  switch (value.index()) {
    case 1:
      out += std::get<bool>(value) ? "true" : "false";
      return true;
    case 2:
      out += std::to_string(std::get<int64_t>(value));
      return true;
    case 3:
      return appendQoeJsonFloat(out, std::get<double>(value));
    case 4:
      appendQoeJsonString(out, std::get<std::string>(value));
      return true;
    default:
      return false;
  }
}

void appendObject(std::string& out, const QoeFieldList& fields) {
  out.push_back('{');
  bool first = true;
  for (const QoeField& field : fields.fields()) {
    if (std::holds_alternative<std::monostate>(field.value)) continue;
    // Taken before the comma, so that a NaN in the second field cuts the output back to {"a":1
    // with no stray comma or key left behind.
    const size_t mark = out.size();
    if (!first) out.push_back(',');
    appendQoeJsonString(out, field.key);
    out.push_back(':');
    if (!appendValue(out, field.value)) {
      out.resize(mark);
      continue;
    }
    first = false;
  }
  out.push_back('}');
}

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three bytes are enough, because four hex digits reach at most 0xFFFF. For example, 0xE9 becomes
// 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The raw value text after "key": string contents unescaped, anything else up to , or }.
std::optional<std::string> lookup(const std::string& body, const std::string& key) {
  // The quotes are part of the search text, which keeps "code" from matching inside "errorCode".
  const std::string quoted = "\"" + key + "\"";
  const size_t at = body.find(quoted);
  if (at == std::string::npos) return std::nullopt;
  const size_t after = at + quoted.size();
  if (after >= body.size()) return std::nullopt;
  size_t pos = body.find(':', after);
  if (pos == std::string::npos) return std::nullopt;
  ++pos;
  while (pos < body.size() && isBlank(body[pos])) ++pos;
  if (pos >= body.size()) return std::nullopt;
  if (body[pos] == '"') {
    std::string out;
    for (size_t i = pos + 1; i < body.size(); ++i) {
      const char c = body[i];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (++i >= body.size()) return std::nullopt;
      switch (body[i]) {
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // i stands on the u here, so the last of the four digits is at i + 4 and must lie inside
          // the body.
          if (i + 4 >= body.size()) return std::nullopt;
          uint32_t cp = 0;
          for (size_t k = 1; k <= 4; ++k) {
            const int v = hexValue(body[i + k]);
            if (v < 0) return std::nullopt;
            cp = cp * 16 + static_cast<uint32_t>(v);
          }
          // A surrogate half cannot stand alone in UTF-8; it becomes U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          appendUtf8(out, cp);
          // Moves to the last hex digit; the loop's own ++i then steps past it.
          i += 4;
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // The body ended before the closing quote, so a cut-off string counts as absent rather than
    // being returned in part.
    return std::nullopt;
  }
  size_t end = pos;
  while (end < body.size() && body[end] != ',' && body[end] != '}') ++end;
  size_t last = end;
  while (last > pos && isBlank(body[last - 1])) --last;
  std::string raw = body.substr(pos, last - pos);
  // A JSON null is treated like a missing key. A quoted "null" has already returned above as
  // ordinary text.
  if (raw.empty() || raw == "null") return std::nullopt;
  return raw;
}

template <typename T>
std::optional<T> toInteger(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it, so a stale ERANGE would make a good
  // number look unreadable.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text->c_str(), &end, 10);
  if (end == text->c_str() || errno == ERANGE) return std::nullopt;
  // Refuses a number that T cannot hold instead of truncating it: 3000000000 is absent as int32_t
  // but readable as int64_t.
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(value);
}

}  // namespace

void appendQoeJsonString(std::string& out, const std::string& text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

bool appendQoeJsonFloat(std::string& out, double value) {
  // JSON has no spelling for NaN or infinity. out is still untouched here, and appendObject drops
  // the field on false.
  if (!std::isfinite(value)) return false;
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.6f", value);
  std::string text = buffer;
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  // Tiny negatives round to zero but keep their sign: -0.0000001 prints as -0.000000, is trimmed
  // to -0 and ends as 0.
  if (text.empty() || text == "-0") text = "0";
  out += text;
  return true;
}

std::string encodeQoeFieldList(const QoeFieldList& fields) {
  std::string out;
  appendObject(out, fields);
  return out;
}

std::string QoeJsonPayloadEncoder::encode(const QoeBatch& batch) const {
  std::string out;
  // Only a size estimate to save reallocations; longer output still grows the string.
  out.reserve(256 + batch.records.size() * 512);
  out += "{\"schemaVersion\":";
  out += std::to_string(batch.schemaVersion);
  // The array order is the order of the members in the output. The entries point into batch, which
  // outlives the loop.
  const std::pair<const char*, const std::string*> texts[] = {
      {"batchId", &batch.batchId},       {"platform", &batch.platform},     {"appPackage", &batch.appPackage},
      {"appName", &batch.appName},       {"appVersion", &batch.appVersion}, {"sdkVersion", &batch.sdkVersion},
      {"installId", &batch.installId}};
  for (const auto& [key, value] : texts) {
    out.push_back(',');
    appendQoeJsonString(out, key);
    out.push_back(':');
    appendQoeJsonString(out, *value);
  }
  out += ",\"sentTs\":";
  out += std::to_string(batch.sentTs);
  out += ",\"events\":[";
  // Read once, so that all record ids of a batch are computed with the same channel.
  const std::string channel = qoeChannel();
  bool first = true;
  for (const QoeRecord& record : batch.records) {
    if (!first) out.push_back(',');
    first = false;
    QoeFieldList fields = record.toJsonFields();
    const bool peer = normalizeQoePeerId(record).has_value();
    // The id is computed from the record itself, not from fields, so members set here do not feed
    // into it.
    fields.set("recordId", computeQoeRecordId(channel, batch.appPackage, record));
    fields.set("recordScope", peer ? "PEER" : "SESSION");
    appendObject(out, fields);
  }
  out += "]}";
  return out;
}

QoeUploadResponse QoeJsonResponseParser::parse(const std::string& body) const {
  QoeUploadResponse response;
  if (body.empty()) return response;
  if (const std::optional<std::string> mode = lookup(body, "sampleMode")) {
    // The match is exact and case-sensitive; other text leaves sampleMode absent and does not
    // affect the remaining members.
    if (*mode == "FULL") response.sampleMode = QoeSampleMode::FULL;
    if (*mode == "SUMMARY_ONLY") response.sampleMode = QoeSampleMode::SUMMARY_ONLY;
  }
  response.code = toInteger<int32_t>(lookup(body, "code"));
  response.message = lookup(body, "message");
  response.accepted = toInteger<int32_t>(lookup(body, "accepted"));
  response.serverTime = toInteger<int64_t>(lookup(body, "serverTime"));
  response.sampleIntervalMs = toInteger<int64_t>(lookup(body, "sampleIntervalMs"));
  return response;
}

}  // namespace halvo::qoe
