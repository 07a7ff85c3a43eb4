// The application's JSON value with its reader and compact writer.
//
// A plain value type: copies are deep, nothing is shared or reference-counted. Object members are
// kept in byte-wise key order, so writing and iterating always see the keys sorted. Numbers are
// doubles; integral values below 1e15 in magnitude are written without a fraction.
//
// The reader is lenient in the ways the application's files rely on (// and /* */ comments,
// strtod's number forms, unchecked UTF-8 bytes) and strict about structure. It refuses nesting
// deeper than kMaxNestingDepth, because it reads texts that come from peers and recurses once per
// level.
//
// Not thread-safe: each value belongs to the thread that uses it.
#ifndef APP_CORE_JSON_H_
#define APP_CORE_JSON_H_

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvl {

// A value belongs to the thread that uses it; nothing here locks.
class Json {
 public:
  enum Kind : int32_t {
    kNull = 0,
    kBool = 1,
    kNumber = 2,
    kString = 3,
    kArray = 4,
    kObject = 5,
  };

  using Items = std::vector<Json>;
  using Members = std::map<std::string, Json>;

  // Arrays and objects nested deeper than this fail to parse with "nesting too deep".
  static constexpr size_t kMaxNestingDepth = 512;

  Json() = default;
  Json(bool value);                   // NOLINT: implicit, values are built inline
  Json(int value);                    // NOLINT
  Json(double value);                 // NOLINT
  Json(const std::string& value);     // NOLINT
  Json(std::string&& value);          // NOLINT
  Json(const char* value);            // NOLINT: a null pointer gives the empty string
  Json(std::vector<Json>&& items);    // NOLINT
  // An object; a key that repeats keeps its first value.
  Json(std::initializer_list<std::pair<const std::string, Json>> members);

  Json(const Json& other);
  // The source keeps its kind but loses its string, elements and members.
  Json(Json&& other) noexcept;
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept;
  ~Json() = default;

  static Json array();
  static Json object();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == kNull; }
  bool isBool() const { return kind_ == kBool; }
  bool isNumber() const { return kind_ == kNumber; }
  bool isString() const { return kind_ == kString; }
  bool isArray() const { return kind_ == kArray; }
  bool isObject() const { return kind_ == kObject; }

  // The stored bool and number; false and 0 for other kinds.
  bool boolValue() const { return bool_value_; }
  double number() const { return number_; }

  // Mutable member access: a value that is not an object first becomes an empty object, and a
  // missing key is inserted as null.
  Json& operator[](const char* key);

  // The member with that key, or a shared null when the key is missing or this is not an object.
  // Never inserts.
  const Json& get(const std::string& key) const;
  const Json& get(const char* key) const;

  // The string of a string value, else a shared empty string.
  const std::string& asString() const;
  // The elements of an array, else a shared empty vector.
  const Items& items() const;
  // The members of an object, else a shared empty map.
  const Members& members() const;
  // Elements of an array, members of an object, 0 otherwise.
  size_t size() const;

  // The member's bool; a number counts as true unless it equals 0 (NaN is true); anything else,
  // or no member, gives the fallback.
  bool getBool(const char* key, bool fallback) const;

  // Same kind and same value: numbers as doubles (NaN equals nothing), strings byte for byte,
  // arrays element by element, objects key by key in key order.
  bool operator==(const Json& other) const;
  bool operator!=(const Json& other) const { return !(*this == other); }

  // Turn a value of another kind into an empty array or object first.
  Items& mutableItems();
  Members& mutableMembers();

  // Appends the compact text (no spaces, no line breaks). Non-finite numbers are written as null
  // so that the text stays JSON.
  void dumpTo(std::string& out) const;
  std::string dump() const;

  // The value of the whole text, or null on any error; `error`, when given, receives the first
  // error message and is left untouched on success.
  static Json parse(std::string_view text, std::string* error = nullptr);

 private:
  friend class JsonParser;

  void swap(Json& other) noexcept;

  Kind kind_ = kNull;
  bool bool_value_ = false;
  double number_ = 0;
  std::string text_;
  Items items_;
  Members members_;
};

// Writes `text` as a JSON string literal: \t, \n, \r, \" and \\ by name, other bytes below 0x20 as
// \u00xx, everything else (0x7F and UTF-8 sequences included) unchanged.
void appendEscapedJsonString(std::string& out, std::string_view text);

}  // namespace tvl

#endif  // APP_CORE_JSON_H_
