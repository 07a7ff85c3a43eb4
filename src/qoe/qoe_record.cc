/*
 * Holds QoE records as ordered field lists, decides which fields reach JSON, and derives a
 * record's id by hashing a fixed byte layout. Three process-wide states sit beside them, each
 * behind its own mutex: the custom-field allow list, the channel text and the install id. JSON
 * output consults the allow list at the moment it is built. The install id can be set until it is
 * claimed; from then on only the same id is accepted.
 */
#include "qoe/qoe_record.h"

#include <openssl/evp.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace halvo::qoe {
namespace {

struct AllowList {
  std::mutex mutex;  // guards names
  // Null until a list is first set, which differs from an empty set only in origin: both allow
  // nothing. The set is never edited after publication, so readers may search it without the lock.
  std::shared_ptr<const std::set<std::string>> names;
};

AllowList& allowList() {
  // Allocated once and never deleted, so threads still running at process exit do not meet a
  // destroyed mutex. The other two states below follow the same pattern.
  static AllowList* const list = new AllowList();
  return *list;
}

struct ChannelState {
  std::mutex mutex;  // guards channel
  std::string channel = kQoeBuildChannel;
};

ChannelState& channelState() {
  static ChannelState* const state = new ChannelState();
  return *state;
}

// A claimed id wins over an explicit one, and is not replaced while it is held.
struct InstallIdState {
  std::mutex mutex;  // guards both ids
  std::optional<std::string> claimed;
  std::optional<std::string> explicitId;
};

InstallIdState& installIdState() {
  static InstallIdState* const state = new InstallIdState();
  return *state;
}

// Copies the shared pointer under the lock; the copy keeps the old set alive if a new one is
// installed during a lookup.
std::shared_ptr<const std::set<std::string>> currentNames() {
  AllowList& list = allowList();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.names;
}

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Keys written by toJsonFields itself. A field with one of these names would replace the leading
// member, because set overwrites in place.
bool isReservedKey(const std::string& key) {
  return key == "type" || key == "sessionId" || key == "seq" || key == "ts" || key == "sessionType" ||
         key == "eventType";
}

bool isCallOnlyKey(const std::string& key) { return key == "userId" || key == "peerUserId" || key == "roomId"; }

// Writes a 0x01 tag, the byte length as four big-endian bytes, then the text: "abc" becomes 01 00
// 00 00 03 61 62 63. The length keeps "ab" followed by "c" distinct from "a" followed by "bc".
void appendTextItem(std::string& out, const std::string& text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  out.push_back('\x01');
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out += text;
}

// NFC of valid UTF-8; nullopt on any failure so the caller keeps its text.
std::optional<std::string> normalizeNfc(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16Length = 0;
  // With no buffer, ICU only measures and reports an overflow status, which is therefore expected
  // here. Malformed UTF-8 fails at this point.
  u_strFromUTF8(nullptr, 0, &utf16Length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string source(static_cast<size_t>(utf16Length), u'\0');
  // ICU calls return at once when handed a failed status, so it must be cleared before the real
  // conversion.
  status = U_ZERO_ERROR;
  u_strFromUTF8(source.data(), utf16Length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status) || nfc == nullptr) return std::nullopt;
  // Starts from the source length, with at least one unit so that the buffer is not empty.
  int32_t capacity = std::max<int32_t>(utf16Length, 1);
  std::u16string normalized;
  int32_t length = 0;
  bool done = false;
  // NFC text can be longer than its source. On overflow ICU returns the needed length, which
  // becomes the next capacity; the attempt limit keeps the loop finite.
  for (int attempt = 0; attempt < 4 && !done; ++attempt) {
    normalized.assign(static_cast<size_t>(capacity), u'\0');
    status = U_ZERO_ERROR;
    length = unorm2_normalize(nfc, source.data(), utf16Length, normalized.data(), capacity, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity = length;
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    done = true;
  }
  if (!done) return std::nullopt;
  int32_t utf8Length = 0;
  status = U_ZERO_ERROR;
  // Same measure-then-convert pair as above, now back to UTF-8.
  u_strToUTF8(nullptr, 0, &utf8Length, normalized.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<size_t>(utf8Length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8Length, nullptr, normalized.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

// Space and the control characters 0x09 to 0x0D, a wider set than isTrimmed accepts.
bool isInstallIdBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isInstallIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

// A linear search keeps keys unique, and an overwritten field keeps its original position in the
// output.
void QoeFieldList::set(const std::string& key, QoeValue value) {
  for (QoeField& field : fields_) {
    if (field.key == key) {
      field.value = std::move(value);
      return;
    }
  }
  fields_.push_back(QoeField{key, std::move(value)});
}

void QoeFieldList::setCustom(const std::string& key, QoeValue value) {
  set(key, std::move(value));
  // The mark is added once and is not removed by a later plain set, so the key stays subject to
  // the allow list.
  if (!isCustom(key)) custom_.push_back(key);
}

// A key that is custom in the other list becomes custom here even if it was set plainly before,
// which can stop it from being reported.
void QoeFieldList::merge(const QoeFieldList& other) {
  for (const QoeField& field : other.fields_) set(field.key, field.value);
  for (const std::string& key : other.custom_) {
    if (!isCustom(key)) custom_.push_back(key);
  }
}

// Null means the key is absent; a field holding the empty alternative is still found. The pointer
// goes stale once a later set adds a field.
const QoeValue* QoeFieldList::find(const std::string& key) const {
  for (const QoeField& field : fields_) {
    if (field.key == key) return &field.value;
  }
  return nullptr;
}

bool QoeFieldList::isCustom(const std::string& key) const {
  return std::find(custom_.begin(), custom_.end(), key) != custom_.end();
}

QoeFieldList QoeRecord::toJsonFields() const {
  QoeFieldList out;
  out.set("type", qoeRecordTypeName(type));
  out.set("sessionId", sessionId);
  out.set("seq", static_cast<int64_t>(seq));
  out.set("ts", ts);
  out.set("sessionType", qoeSessionTypeName(sessionType));
  // An absent or empty event type leaves the member out instead of writing a blank one.
  if (eventType && !eventType->empty()) out.set("eventType", *eventType);
  for (const QoeField& field : fields.fields()) {
    if (isReportable(field)) out.set(field.key, field.value);
  }
  return out;
}

// Drops reserved keys, empty values, user and room ids outside QOE_RTC_CALL, and custom keys not
// on the allow list. The list is read on each call, so the same record can give different answers
// before and after a list change.
bool QoeRecord::isReportable(const QoeField& field) const {
  if (isReservedKey(field.key)) return false;
  if (std::holds_alternative<std::monostate>(field.value)) return false;
  if (sessionType != QOE_RTC_CALL && isCallOnlyKey(field.key)) return false;
  return !fields.isCustom(field.key) || isQoeCustomFieldAllowed(field.key);
}

bool QoeRecord::isErrorEvent() const {
  // The length test comes first because the loop reads exactly five characters.
  if (type != QOE_EVENT || !eventType || eventType->size() != 5) return false;
  static const char kError[] = "ERROR";
  for (size_t i = 0; i < 5; ++i) {
    char c = (*eventType)[i];
    // Folds ASCII letters only, so "error" and "Error" match regardless of locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kError[i]) return false;
  }
  return true;
}

std::string qoeRecordTypeName(int32_t type) {
  switch (type) {
    case QOE_SESSION_START: return "session_start";
    case QOE_PERIOD_REPORT: return "period_report";
    case QOE_EVENT: return "event";
    case QOE_SESSION_END: return "session_end";
    default: return "";
  }
}

std::string qoeSessionTypeName(int32_t type) {
  // Indexed by the QoeSessionType code, so the order must follow the enum, and a new code needs
  // both an entry here and a wider range check.
  static const char* const kNames[] = {"LIVE_PUSH", "LIVE_PULL",     "RTMP_PUSH",     "RTC_PUSH",
                                       "RTMP_PULL", "RTC_PULL",      "VOD_PLAY",      "RTC_PUBLISH",
                                       "RTC_SUBSCRIBE", "RTC_CALL",  "INTERACTIVE_CALL"};
  if (type < 0 || type > 10) return "UNKNOWN";
  return kNames[type];
}

std::string qoeNetworkTypeName(int32_t type) {
  switch (type) {
    case 1: return "WIFI";
    case 2: return "CELLULAR";
    case 3: return "ETHERNET";
    case 4: return "OTHER";
    default: return "UNKNOWN";
  }
}

void setQoeChannel(const std::string& channel) {
  ChannelState& state = channelState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.channel = channel;
}

std::string qoeChannel() {
  ChannelState& state = channelState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.channel;
}

std::optional<std::string> normalizeQoePeerId(const QoeRecord& record) {
  const std::string* input = nullptr;
  for (const QoeField& field : record.fields.fields()) {
    if (field.key == "peerUserId" && std::holds_alternative<std::string>(field.value)) {
      input = &std::get<std::string>(field.value);
      break;
    }
  }
  if (input == nullptr) return std::nullopt;
  // Bytes are compared as unsigned, since where char is signed a UTF-8 byte of 0x80 or more would
  // be negative and be cut as a blank.
  size_t first = 0;
  size_t last = input->size();
  while (first < last && static_cast<unsigned char>((*input)[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>((*input)[last - 1]) <= 0x20) --last;
  if (first == last) return std::nullopt;
  std::string trimmed = input->substr(first, last - first);
  const bool ascii = std::all_of(trimmed.begin(), trimmed.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ASCII text is already in NFC, so ICU is skipped.
  if (ascii) return trimmed;
  if (std::optional<std::string> normalized = normalizeNfc(trimmed)) return normalized;
  // If normalisation fails, the trimmed bytes are used as they are, so a malformed id still
  // contributes to the record id.
  return trimmed;
}

// The byte order is a contract: any change to a tag, length or position changes the ids. The
// leading version text is written bare, without a tag or length.
std::string qoeRecordIdInput(const std::string& channel, const std::string& appPackage,
                             const QoeRecord& record) {
  std::string input = "qoe-record-v2";
  appendTextItem(input, channel);
  appendTextItem(input, appPackage);
  appendTextItem(input, record.sessionId);
  if (const std::optional<std::string> peer = normalizeQoePeerId(record)) {
    appendTextItem(input, *peer);
  } else {
    // One zero byte marks a missing peer id; it cannot be confused with a present one, which
    // starts with 0x01.
    input.push_back('\0');
  }
  // Four big-endian bytes with no tag, the same on any host: seq 258 gives 00 00 01 02.
  input.push_back(static_cast<char>(record.seq >> 24));
  input.push_back(static_cast<char>(record.seq >> 16));
  input.push_back(static_cast<char>(record.seq >> 8));
  input.push_back(static_cast<char>(record.seq));
  std::string typeName = qoeRecordTypeName(record.type);
  for (char& c : typeName) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  appendTextItem(input, typeName);
  return input;
}

std::string computeQoeRecordId(const std::string& channel, const std::string& appPackage,
                               const QoeRecord& record) {
  const std::string input = qoeRecordIdInput(channel, appPackage, record);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
    // A failed digest produces an empty id, so callers can tell it from the usual 64 digits.
    digestLength = 0;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < digestLength; ++i) {
    // High half of the byte first: 0xAF becomes "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

void setQoeCustomFieldAllowList(const std::string& text) {
  // Parsed into a fresh set before the lock is taken, so readers wait only for the pointer swap.
  auto names = std::make_shared<std::set<std::string>>();
  size_t start = 0;
  // The last name has no comma after it; its end is the text size, and the next start, one past
  // that, ends the loop. "a,, b" yields a and b.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    size_t first = start;
    size_t last = end;
    while (first < last && isTrimmed(text[first])) ++first;
    while (last > first && isTrimmed(text[last - 1])) --last;
    if (last > first) names->insert(text.substr(first, last - first));
    start = end + 1;
  }
  AllowList& list = allowList();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.names = std::move(names);
}

bool isQoeCustomFieldAllowed(const std::string& key) {
  const std::shared_ptr<const std::set<std::string>> names = currentNames();
  return names != nullptr && names->count(key) > 0;
}

size_t qoeCustomFieldAllowListSize() {
  const std::shared_ptr<const std::set<std::string>> names = currentNames();
  return names == nullptr ? 0 : names->size();
}

// The lock is held across the load, so two first callers cannot create different ids. Later calls
// return the stored claim without loading again.
std::string claimInstallId(const internal::HostAppInfo& app) {
  InstallIdState& state = installIdState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.claimed) {
    state.claimed = state.explicitId ? *state.explicitId : internal::loadOrCreateInstallId(app);
  }
  return *state.claimed;
}

// Without a claimed or explicit id it loads on each call and remembers nothing, so a later
// setInstallId can still succeed.
std::string currentInstallId(const internal::HostAppInfo& app) {
  InstallIdState& state = installIdState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.claimed) return *state.claimed;
  if (state.explicitId) return *state.explicitId;
  return internal::loadOrCreateInstallId(app);
}

int setInstallId(const std::string& id, std::string* error) {
  size_t first = 0;
  size_t last = id.size();
  while (first < last && isInstallIdBlank(id[first])) ++first;
  while (last > first && isInstallIdBlank(id[last - 1])) --last;
  const std::string trimmed = id.substr(first, last - first);
  // The limit applies after trimming, and blanks inside the id are rejected by the character
  // check.
  bool valid = !trimmed.empty() && trimmed.size() <= 128;
  for (char c : trimmed) valid = valid && isInstallIdChar(c);
  if (!valid) {
    if (error != nullptr) *error = "install id must be 1-128 chars of [A-Za-z0-9._-]";
    return 1;
  }
  InstallIdState& state = installIdState();
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::optional<std::string>& reference = state.claimed ? state.claimed : state.explicitId;
  // Repeating the id in force succeeds even after a claim and skips the save. With "a" claimed,
  // setting "a" returns 0 and setting "b" returns 2.
  if (reference && *reference == trimmed) return 0;
  if (state.claimed) {
    if (error != nullptr) {
      *error = "install id already in use by this session; set it before playback / publishing / any config fetch";
    }
    return 2;
  }
  // Saved before it is kept in memory, so a failed save leaves the previous id in force.
  if (!internal::saveInstallId(internal::queryHostAppInfo(), trimmed)) {
    if (error != nullptr) *error = "failed to persist install id";
    return 3;
  }
  state.explicitId = trimmed;
  return 0;
}

// Clears only the ids held in memory and does not touch the saved one.
void resetInstallIdForTesting() {
  InstallIdState& state = installIdState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.claimed.reset();
  state.explicitId.reset();
}

}  // namespace halvo::qoe
