// Checks the reader and writer against nlohmann-json on generated valid documents: both must read
// the same values, and each must read what the other wrote.
#include <stdint.h>

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/json.h"

namespace tvl {
namespace {

// Writes random valid JSON (RFC 8259, valid UTF-8, no comments) with varied spacing, escapes and
// number forms.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(uint32_t seed) : random_(seed) {}

  std::string document() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    return out;
  }

 private:
  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

  void space(std::string& out) {
    static const char kBlanks[] = {' ', '\t', '\n', '\r'};
    for (int n = pick(4) == 0 ? pick(3) + 1 : 0; n > 0; --n) out.push_back(kBlanks[pick(4)]);
  }

  void value(std::string& out, int depth) {
    int kind = pick(depth >= 6 ? 5 : 7);
    switch (kind) {
      case 0: out += "null"; break;
      case 1: out += pick(2) ? "true" : "false"; break;
      case 2:
      case 3: number(out); break;
      case 4: string(out); break;
      case 5: array(out, depth); break;
      default: object(out, depth); break;
    }
  }

  void digits(std::string& out, int count, bool leading_nonzero) {
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>('0' + (i == 0 && leading_nonzero ? 1 + pick(9) : pick(10))));
  }

  void number(std::string& out) {
    if (pick(2)) out.push_back('-');
    if (pick(5) == 0) {
      out.push_back('0');
    } else {
      digits(out, 1 + pick(pick(4) == 0 ? 22 : 8), true);
    }
    if (pick(2)) {
      out.push_back('.');
      digits(out, 1 + pick(18), false);
    }
    if (pick(3) == 0) {
      out.push_back(pick(2) ? 'e' : 'E');
      int sign = pick(3);
      if (sign == 1) out.push_back('+');
      if (sign == 2) out.push_back('-');
      if (pick(4) == 0) out.push_back('0');
      // At most 22 integer digits times 1e280 stays within the finite range of doubles.
      out += std::to_string(pick(281));
    }
  }

  void utf8(std::string& out, uint32_t code_point) {
    if (code_point < 0x80) {
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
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

  uint32_t nonSurrogate(uint32_t low, uint32_t high) {
    while (true) {
      uint32_t c = std::uniform_int_distribution<uint32_t>(low, high)(random_);
      if (c < 0xD800 || c > 0xDFFF) return c;
    }
  }

  void string(std::string& out) {
    static const char* const kEscapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
    char hex[16];
    out.push_back('"');
    for (int n = pick(12); n > 0; --n) {
      switch (pick(8)) {
        case 0: out += kEscapes[pick(8)]; break;
        case 1:
          snprintf(hex, sizeof(hex), pick(2) ? "\\u%04x" : "\\u%04X", nonSurrogate(0, 0xFFFF));
          out += hex;
          break;
        case 2: {
          uint32_t c = std::uniform_int_distribution<uint32_t>(0x10000, 0x10FFFF)(random_) - 0x10000;
          snprintf(hex, sizeof(hex), "\\u%04x\\u%04x", 0xD800 + (c >> 10), 0xDC00 + (c & 0x3FF));
          out += hex;
          break;
        }
        case 3: utf8(out, nonSurrogate(0x80, 0x10FFFF)); break;
        default: {
          char c = static_cast<char>(0x20 + pick(0x5F));
          if (c == '"' || c == '\\') c = 'x';
          out.push_back(c);
        }
      }
    }
    out.push_back('"');
  }

  void array(std::string& out, int depth) {
    out.push_back('[');
    space(out);
    for (int n = pick(5), i = 0; i < n; ++i) {
      if (i > 0) {
        out.push_back(',');
        space(out);
      }
      value(out, depth + 1);
      space(out);
    }
    out.push_back(']');
  }

  void object(std::string& out, int depth) {
    static const char* const kKeys[] = {"a", "b", "B", "ab", "", "\xC3\xA9", "key", "k\\u0001"};
    out.push_back('{');
    space(out);
    for (int n = pick(5), i = 0; i < n; ++i) {
      if (i > 0) {
        out.push_back(',');
        space(out);
      }
      // Keys repeat now and then: both readers keep the later value.
      if (pick(2)) {
        out += "\"" + std::string(kKeys[pick(8)]) + "\"";
      } else {
        string(out);
      }
      space(out);
      out.push_back(':');
      space(out);
      value(out, depth + 1);
      space(out);
    }
    out.push_back('}');
  }

  std::mt19937 random_;
};

::testing::AssertionResult sameValue(const Json& ours, const nlohmann::json& theirs, const std::string& path) {
  auto differ = [&](const std::string& why) {
    return ::testing::AssertionFailure() << path << ": " << why << " (ours " << ours.dump() << ", theirs "
                                         << theirs.dump() << ")";
  };
  switch (ours.kind()) {
    case Json::kNull:
      return theirs.is_null() ? ::testing::AssertionSuccess() : differ("kind");
    case Json::kBool:
      if (!theirs.is_boolean()) return differ("kind");
      return ours.boolValue() == theirs.get<bool>() ? ::testing::AssertionSuccess() : differ("bool");
    case Json::kNumber:
      if (!theirs.is_number()) return differ("kind");
      return ours.number() == theirs.get<double>() ? ::testing::AssertionSuccess() : differ("number");
    case Json::kString:
      if (!theirs.is_string()) return differ("kind");
      return ours.asString() == theirs.get_ref<const std::string&>() ? ::testing::AssertionSuccess()
                                                                     : differ("string");
    case Json::kArray:
      if (!theirs.is_array() || ours.size() != theirs.size()) return differ("array");
      for (size_t i = 0; i < ours.size(); ++i) {
        auto result = sameValue(ours.items()[i], theirs[i], path + "/" + std::to_string(i));
        if (!result) return result;
      }
      return ::testing::AssertionSuccess();
    case Json::kObject:
      if (!theirs.is_object() || ours.size() != theirs.size()) return differ("object");
      for (const auto& [key, member] : ours.members()) {
        auto found = theirs.find(key);
        if (found == theirs.end()) return differ("missing key " + key);
        auto result = sameValue(member, *found, path + "/" + key);
        if (!result) return result;
      }
      return ::testing::AssertionSuccess();
  }
  return differ("unknown kind");
}

TEST(JsonDifferentialTest, ReadsValidDocumentsAsNlohmannDoesAndEachReadsTheOthersOutput) {
  constexpr int kDocuments = 3000;
  for (int seed = 1; seed <= kDocuments; ++seed) {
    DocumentGenerator generator(static_cast<uint32_t>(seed));
    std::string text = generator.document();
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);

    nlohmann::json theirs = nlohmann::json::parse(text);  // throws on a generator bug
    std::string error;
    Json ours = Json::parse(text, &error);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(sameValue(ours, theirs, ""));

    std::string our_text = ours.dump();
    ASSERT_TRUE(sameValue(ours, nlohmann::json::parse(our_text), "(our output)"));
    Json from_theirs = Json::parse(theirs.dump(), &error);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(sameValue(from_theirs, theirs, "(their output)"));
    ASSERT_EQ(from_theirs.dump(), our_text);
  }
}

}  // namespace
}  // namespace tvl
