#include "app/core/json.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace tvl {

namespace {

const Json& sharedNull() {
  static const Json* const value = new Json();
  return *value;
}

const std::string& sharedEmptyString() {
  static const std::string* const value = new std::string();
  return *value;
}

const Json::Items& sharedEmptyItems() {
  static const Json::Items* const value = new Json::Items();
  return *value;
}

const Json::Members& sharedEmptyMembers() {
  static const Json::Members* const value = new Json::Members();
  return *value;
}

// strtod follows LC_NUMERIC, and the application may set a locale whose decimal point is a comma;
// JSON numbers are always read in the C locale.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void appendUtf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

void appendNumber(std::string& out, double value) {
  char buffer[64];
  std::to_chars_result result;
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::floor(value) == value && std::fabs(value) < 1e15) {
    result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<long long>(value));
  } else {
    // The same text as printf's "%.17g", without printf's dependence on the locale.
    result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 17);
  }
  out.append(buffer, result.ptr);
}

}  // namespace

// The reader's state for one call of Json::parse. Only the first message counts: once one is set,
// every further value reads as null without consuming input.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  Json parseDocument(std::string* error) {
    skipWhitespace();
    Json value = parseValue();
    if (message_.empty()) {
      skipWhitespace();
      if (message_.empty() && pos_ != text_.size()) fail("trailing characters");
    }
    if (!message_.empty()) {
      if (error) *error = message_;
      return Json();
    }
    return value;
  }

  void skipWhitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        size_t end = text_.find('\n', pos_ + 2);
        pos_ = end == std::string_view::npos ? text_.size() : end;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          fail("unterminated comment");
          pos_ = text_.size();
          return;
        }
        pos_ = end + 2;
      } else {
        return;
      }
    }
  }

  Json parseValue() {
    if (!message_.empty()) return Json();
    if (pos_ >= text_.size()) {
      fail("unexpected end");
      return Json();
    }
    char c = text_[pos_];
    if (c == '{' || c == '[') {
      if (depth_ >= Json::kMaxNestingDepth) {
        fail("nesting too deep");
        return Json();
      }
      ++depth_;
      ++pos_;
      Json value = c == '{' ? parseObject() : parseArray();
      --depth_;
      return value;
    }
    if (c == '"') {
      ++pos_;
      std::string text;
      if (!parseString(&text)) return Json();
      return Json(std::move(text));
    }
    std::string_view rest = text_.substr(pos_);
    if (rest.starts_with("true")) {
      pos_ += 4;
      return Json(true);
    }
    if (rest.starts_with("false")) {
      pos_ += 5;
      return Json(false);
    }
    if (rest.starts_with("null")) {
      pos_ += 4;
      return Json();
    }
    if (c == '-' || (c >= '0' && c <= '9')) return parseNumber();
    fail("unexpected character");
    return Json();
  }

  // After '{'.
  Json parseObject() {
    Json result = Json::object();
    skipWhitespace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return result;
    }
    while (message_.empty()) {
      skipWhitespace();
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        fail("expected key");
        break;
      }
      ++pos_;
      std::string key;
      if (!parseString(&key)) break;
      skipWhitespace();
      if (pos_ >= text_.size() || text_[pos_] != ':') {
        fail("expected :");
        break;
      }
      ++pos_;
      skipWhitespace();
      Json value = parseValue();
      if (!message_.empty()) break;
      // A repeated key takes the later value.
      result.members_.insert_or_assign(std::move(key), std::move(value));
      skipWhitespace();
      if (!message_.empty()) break;
      if (pos_ >= text_.size()) {
        fail("unterminated object");
        break;
      }
      char c = text_[pos_++];
      if (c == '}') return result;
      if (c != ',') fail("expected , or }");
    }
    return Json();
  }

  // After '['.
  Json parseArray() {
    Json result = Json::array();
    skipWhitespace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return result;
    }
    while (message_.empty()) {
      skipWhitespace();
      Json value = parseValue();
      if (!message_.empty()) break;
      result.items_.push_back(std::move(value));
      skipWhitespace();
      if (!message_.empty()) break;
      if (pos_ >= text_.size()) {
        fail("unterminated array");
        break;
      }
      char c = text_[pos_++];
      if (c == ']') return result;
      if (c != ',') fail("expected , or ]");
    }
    return Json();
  }

  // After the opening quote; appends the decoded bytes to `out`.
  bool parseString(std::string* out) {
    while (true) {
      if (pos_ >= text_.size()) return fail("unterminated string");
      char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return fail("unterminated string");
      char escaped = text_[pos_++];
      switch (escaped) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t unit;
          if (!readHex4(pos_, &unit)) return fail("bad escape");
          pos_ += 4;
          uint32_t code_point = unit;
          // A high surrogate joins the low surrogate escaped right after it. Any other second
          // escape is not part of a pair: the high half stands alone and the next escape is read
          // on its own, so no out-of-range code point can come out.
          if (unit >= 0xD800 && unit <= 0xDBFF && text_.size() - pos_ >= 6 && text_[pos_] == '\\' &&
              text_[pos_ + 1] == 'u') {
            uint32_t second;
            if (!readHex4(pos_ + 2, &second)) return fail("bad escape");
            if (second >= 0xDC00 && second <= 0xDFFF) {
              code_point = 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00);
              pos_ += 6;
            }
          }
          appendUtf8(*out, code_point);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  Json parseNumber() {
    size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        ++pos_;
      } else {
        break;
      }
    }
    std::string run(text_.substr(start, pos_ - start));
    char* end = nullptr;
    double value = strtod_l(run.c_str(), &end, cLocale());
    if (end != run.c_str() + run.size()) {
      fail("bad number");
      return Json();
    }
    return Json(value);
  }

 private:
  bool readHex4(size_t at, uint32_t* value) const {
    if (text_.size() < at + 4) return false;
    uint32_t result = 0;
    for (size_t i = 0; i < 4; ++i) {
      char c = text_[at + i];
      if (!isHexDigit(c)) return false;
      result = (result << 4) | static_cast<uint32_t>(hexValue(c));
    }
    *value = result;
    return true;
  }

  // Keeps the first message only; returns false so that callers can `return fail(...)`.
  bool fail(const char* message) {
    if (message_.empty()) message_ = message;
    return false;
  }

  const std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  std::string message_;
};

Json::Json(bool value) : kind_(kBool), bool_value_(value) {}
Json::Json(int value) : kind_(kNumber), number_(value) {}
Json::Json(double value) : kind_(kNumber), number_(value) {}
Json::Json(const std::string& value) : kind_(kString), text_(value) {}
Json::Json(std::string&& value) : kind_(kString), text_(std::move(value)) {}
Json::Json(const char* value) : kind_(kString), text_(value ? value : "") {}
Json::Json(std::vector<Json>&& items) : kind_(kArray), items_(std::move(items)) {}

Json::Json(std::initializer_list<std::pair<const std::string, Json>> members) : kind_(kObject) {
  for (const auto& member : members) members_.insert(member);  // insert keeps the first value
}

Json::Json(const Json& other)
    : kind_(other.kind_),
      bool_value_(other.bool_value_),
      number_(other.number_),
      text_(other.text_),
      items_(other.items_),
      members_(other.members_) {}

Json::Json(Json&& other) noexcept
    : kind_(other.kind_),
      bool_value_(other.bool_value_),
      number_(other.number_),
      text_(std::move(other.text_)),
      items_(std::move(other.items_)),
      members_(std::move(other.members_)) {
  other.text_.clear();
  other.items_.clear();
  other.members_.clear();
}

// Both assignments build the new content before releasing the old one, so assigning a value that
// lives inside this one (an element or a member) is safe.
Json& Json::operator=(const Json& other) {
  if (this != &other) {
    Json copy(other);
    swap(copy);
  }
  return *this;
}

Json& Json::operator=(Json&& other) noexcept {
  if (this != &other) {
    Json taken(std::move(other));
    swap(taken);
  }
  return *this;
}

void Json::swap(Json& other) noexcept {
  std::swap(kind_, other.kind_);
  std::swap(bool_value_, other.bool_value_);
  std::swap(number_, other.number_);
  text_.swap(other.text_);
  items_.swap(other.items_);
  members_.swap(other.members_);
}

Json Json::array() {
  Json value;
  value.kind_ = kArray;
  return value;
}

Json Json::object() {
  Json value;
  value.kind_ = kObject;
  return value;
}

Json& Json::operator[](const char* key) {
  return mutableMembers()[key ? key : ""];
}

const Json& Json::get(const std::string& key) const {
  if (kind_ != kObject) return sharedNull();
  auto it = members_.find(key);
  return it == members_.end() ? sharedNull() : it->second;
}

const Json& Json::get(const char* key) const {
  return get(std::string(key ? key : ""));
}

const std::string& Json::asString() const {
  return kind_ == kString ? text_ : sharedEmptyString();
}

const Json::Items& Json::items() const {
  return kind_ == kArray ? items_ : sharedEmptyItems();
}

const Json::Members& Json::members() const {
  return kind_ == kObject ? members_ : sharedEmptyMembers();
}

size_t Json::size() const {
  if (kind_ == kArray) return items_.size();
  if (kind_ == kObject) return members_.size();
  return 0;
}

bool Json::getBool(const char* key, bool fallback) const {
  const Json& member = get(key);
  if (member.kind_ == kBool) return member.bool_value_;
  if (member.kind_ == kNumber) return !(member.number_ == 0);
  return fallback;
}

bool Json::operator==(const Json& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case kNull: return true;
    case kBool: return bool_value_ == other.bool_value_;
    case kNumber: return number_ == other.number_;  // NaN equals nothing
    case kString: return text_ == other.text_;
    case kArray: return items_ == other.items_;
    case kObject: return members_ == other.members_;
  }
  return false;
}

Json::Items& Json::mutableItems() {
  if (kind_ != kArray) *this = array();
  return items_;
}

Json::Members& Json::mutableMembers() {
  if (kind_ != kObject) *this = object();
  return members_;
}

void Json::dumpTo(std::string& out) const {
  switch (kind_) {
    case kNull:
      out += "null";
      break;
    case kBool:
      out += bool_value_ ? "true" : "false";
      break;
    case kNumber:
      appendNumber(out, number_);
      break;
    case kString:
      appendEscapedJsonString(out, text_);
      break;
    case kArray: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : items_) {
        if (!first) out.push_back(',');
        first = false;
        item.dumpTo(out);
      }
      out.push_back(']');
      break;
    }
    case kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members_) {
        if (!first) out.push_back(',');
        first = false;
        appendEscapedJsonString(out, key);
        out.push_back(':');
        value.dumpTo(out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string Json::dump() const {
  std::string out;
  dumpTo(out);
  return out;
}

Json Json::parse(std::string_view text, std::string* error) {
  return JsonParser(text).parseDocument(error);
}

void appendEscapedJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace tvl
