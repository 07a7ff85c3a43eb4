#include "app/core/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tvl {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  std::string expected;  // compact text of the value, or the error message when `fails`
  bool fails;
};

std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Every reader rule and message, as one table: the text, then the value written back or the error.
TEST(JsonParseTest, ReadsTextsAsTheRulesSay) {
  const std::vector<ParseCase> cases = {
      // Structure and whitespace.
      {"empty text", "", "unexpected end", true},
      {"only blanks", " \t\r\n", "unexpected end", true},
      {"blanks around a value", "  {\"b\":1,\"a\":2}  ", "{\"a\":2,\"b\":1}", false},
      {"letter after an object", "{} a", "trailing characters", true},
      {"two numbers", "1 2", "trailing characters", true},
      {"vertical tab is not white space", "\v1", "unexpected character", true},
      {"form feed is not white space", "1\f", "trailing characters", true},
      {"empty array", "[ ]", "[]", false},
      {"empty object", "{ }", "{}", false},
      {"nested containers", "[{\"a\":[1,{}]},[]]", "[{\"a\":[1,{}]},[]]", false},
      // Comments.
      {"line comment first, block comment after",
       "// settings\n{\"x\":1} /* done */", "{\"x\":1}", false},
      {"line comment at the end without a line feed", "[1] // tail", "[1]", false},
      {"comments inside containers", "[1, // one\n /* two */ 2]", "[1,2]", false},
      {"comment between key and colon", "{\"a\" /* c */ : 1}", "{\"a\":1}", false},
      {"block comment left open after a value", "[1] /* open", "unterminated comment", true},
      {"only an open block comment", "/* open", "unterminated comment", true},
      {"open comment inside an array", "[1 /* open", "unterminated comment", true},
      {"slash that starts no comment", "/x", "unexpected character", true},
      // Keywords: only the prefix is compared.
      {"keywords", "[true,false,null]", "[true,false,null]", false},
      {"keyword followed by letters", "nullx", "trailing characters", true},
      {"keyword inside an array followed by letters", "[truex]", "expected , or ]", true},
      {"short keyword", "tru", "unexpected character", true},
      {"unknown character", "@", "unexpected character", true},
      // Arrays and objects.
      {"array without its closing bracket", "[1", "unterminated array", true},
      {"array elements without a comma", "[1 2]", "expected , or ]", true},
      {"comma before a closing bracket", "[1,]", "unexpected character", true},
      {"comma before a closing brace", "{\"a\":1,}", "expected key", true},
      {"member without a colon", "{\"a\" 1}", "expected :", true},
      {"key that is a bare number", "{1:2}", "expected key", true},
      {"object without its closing brace", "{\"a\":1", "unterminated object", true},
      {"object ended by text after a member", "{\"a\":1 \"b\":2}", "expected , or }", true},
      {"key without a value at the end", "{\"a\":", "unexpected end", true},
      {"repeated key takes the later value", "{\"a\":1,\"a\":2}", "{\"a\":2}", false},
      {"keys come out in byte order", "{\"b\":1,\"ab\":2,\"a\":3,\"B\":4,\"\xC3\xA9\":5}",
       "{\"B\":4,\"a\":3,\"ab\":2,\"b\":1,\"\xC3\xA9\":5}", false},
      // Strings and escapes.
      {"named escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\"", false},
      {"unknown escape", "\"\\q\"", "bad escape", true},
      {"\\u with two hex digits before the quote", "\"\\u12\"", "bad escape", true},
      {"\\u with a non-hex digit", "\"\\u12G4\"", "bad escape", true},
      {"\\u of either case", "\"\\u00e9\\u00C9\"", "\"\xC3\xA9\xC3\x89\"", false},
      {"surrogate pair", "\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\"", false},
      {"lone high surrogate", "\"\\ud83d\"", "\"\xED\xA0\xBD\"", false},
      {"lone low surrogate", "\"\\ude00\"", "\"\xED\xB8\x80\"", false},
      {"high surrogate before a plain escape stays alone", "\"\\ud83d\\u0041\"", "\"\xED\xA0\xBD" "A\"", false},
      {"high surrogate before a bad escape", "\"\\ud83d\\u00G1\"", "bad escape", true},
      {"high surrogate before a short escape", "\"\\ud83d\\u12\"", "bad escape", true},
      {"raw tab in a string", "\"a\tb\"", "control character in string", true},
      {"raw byte 0x1F in a string", "\"a\x1F\"", "control character in string", true},
      {"bytes above 0x7F pass unchecked", "\"\xC3\xA9\xFF\x7F\"", "\"\xC3\xA9\xFF\x7F\"", false},
      {"string without its closing quote", "\"abc", "unterminated string", true},
      {"backslash as the last byte", "\"abc\\", "unterminated string", true},
      {"escaped NUL", "\"a\\u0000b\"", std::string("\"a\\u0000b\"", 10), false},
      // Numbers: strtod decides.
      {"integer", "42", "42", false},
      {"negative fraction", "-2.5", "-2.5", false},
      {"exponent", "1E3", "1000", false},
      {"leading zeros", "007", "7", false},
      {"point without digits after it", "1.", "1", false},
      {"minus followed by a point", "-.5", "-0.5", false},
      {"two points", "1.2.3", "bad number", true},
      {"minus inside the digits", "1-2", "bad number", true},
      {"exponent without digits", "1e", "bad number", true},
      {"lone minus", "-", "bad number", true},
      {"hex prefix leaves the x", "0x1A", "trailing characters", true},
      {"number then letters", "[5abc]", "expected , or ]", true},
      {"out of range becomes infinite, written as null", "[1e999]", "[null]", false},
      {"underflow becomes zero", "1e-999", "0", false},
      // Nesting depth.
      {"deepest nesting allowed", nested(Json::kMaxNestingDepth), nested(Json::kMaxNestingDepth), false},
      {"one level deeper", nested(Json::kMaxNestingDepth + 1), "nesting too deep", true},
      {"brace where a key belongs", "{{", "expected key", true},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = "untouched";
    Json value = Json::parse(c.text, &error);
    if (c.fails) {
      EXPECT_EQ(error, c.expected);
      EXPECT_TRUE(value.isNull());
    } else {
      EXPECT_EQ(error, "untouched");
      EXPECT_EQ(value.dump(), c.expected);
    }
  }
}

TEST(JsonParseTest, DeepObjectsStopAtTheDepthLimit) {
  std::string text;
  for (size_t i = 0; i < Json::kMaxNestingDepth + 1; ++i) text += "{\"a\":";
  text += "1" + std::string(Json::kMaxNestingDepth + 1, '}');
  std::string error;
  EXPECT_TRUE(Json::parse(text, &error).isNull());
  EXPECT_EQ(error, "nesting too deep");
}

TEST(JsonParseTest, VeryDeepInputFailsWithoutExhaustingTheStack) {
  std::string error;
  EXPECT_TRUE(Json::parse(std::string(1000000, '['), &error).isNull());
  EXPECT_EQ(error, "nesting too deep");
}

TEST(JsonParseTest, ParsesWithoutAnErrorText) {
  EXPECT_TRUE(Json::parse("[1,").isNull());
  EXPECT_EQ(Json::parse("{\"a\":true}").get("a").boolValue(), true);
}

struct NumberCase {
  double value;
  const char* text;
};

TEST(JsonWriteTest, WritesNumbers) {
  const std::vector<NumberCase> cases = {
      {3, "3"},
      {2.5, "2.5"},
      {0.5, "0.5"},
      {-2.0, "-2"},
      {-0.0, "0"},
      {0.1, "0.10000000000000001"},
      {1e15, "1000000000000000"},
      {999999999999999.0, "999999999999999"},
      {-999999999999999.0, "-999999999999999"},
      {1e17, "1e+17"},
      {1e20, "1e+20"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e-7, "9.9999999999999995e-08"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Json(c.value).dump(), c.text);
  }
  EXPECT_EQ(Json(7).dump(), "7");
}

TEST(JsonWriteTest, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("\x01\x08\x0c\x1f", 4), "\"\\u0001\\u0008\\u000c\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"/\x7F", "\"/\x7F\""},
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Json(c.value).dump(), c.text);
    std::string out = "x";
    appendEscapedJsonString(out, c.value);
    EXPECT_EQ(out, "x" + c.text);
  }
}

TEST(JsonWriteTest, DumpAppendsAndWritesEveryKind) {
  Json value = {{"z", Json()}, {"b", true}, {"a", Json(std::vector<Json>{1, "x", Json::object(), Json::array()})}};
  std::string out = "prefix:";
  value.dumpTo(out);
  EXPECT_EQ(out, "prefix:{\"a\":[1,\"x\",{},[]],\"b\":true,\"z\":null}");
  EXPECT_EQ(Json(false).dump(), "false");
}

TEST(JsonValueTest, InitializerListKeepsTheFirstOfRepeatedKeysUnlikeTheParser) {
  Json built = {{"a", 1}, {"a", 2}};
  EXPECT_EQ(built.dump(), "{\"a\":1}");
  EXPECT_EQ(Json::parse("{\"a\":1,\"a\":2}").dump(), "{\"a\":2}");
}

TEST(JsonValueTest, MemberAccessTurnsOtherKindsIntoObjectsButGetNeverInserts) {
  Json number = 5;
  EXPECT_TRUE(number.get("a").isNull());
  EXPECT_TRUE(number.get(std::string("a")).isNull());
  EXPECT_EQ(number.dump(), "5");

  number["a"];
  EXPECT_EQ(number.dump(), "{\"a\":null}");

  Json object = Json::object();
  EXPECT_TRUE(object.get("missing").isNull());
  EXPECT_EQ(object.size(), 0u);
  object["x"]["y"] = "deep";
  EXPECT_EQ(object.dump(), "{\"x\":{\"y\":\"deep\"}}");
  EXPECT_EQ(object.get("x").get("y").asString(), "deep");
}

TEST(JsonValueTest, AccessorsOfTheWrongKindGiveSharedEmptyValues) {
  Json number = 1.5;
  EXPECT_EQ(number.asString(), "");
  EXPECT_TRUE(number.items().empty());
  EXPECT_TRUE(number.members().empty());
  EXPECT_EQ(number.size(), 0u);
  EXPECT_EQ(&Json(true).asString(), &Json(2).asString());
  EXPECT_EQ(Json(static_cast<const char*>(nullptr)).asString(), "");
  EXPECT_TRUE(Json(static_cast<const char*>(nullptr)).isString());
}

TEST(JsonValueTest, GetBoolReadsBoolsAndNumbersElseTheFallback) {
  Json value = Json::parse("{\"t\":true,\"f\":false,\"two\":2,\"zero\":0,\"negzero\":-0.0,\"s\":\"true\",\"n\":null}");
  value["nan"] = std::nan("");
  struct Case {
    const char* key;
    bool fallback;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"t", false, true},     {"f", true, false},     {"two", false, true},   {"zero", true, false},
      {"negzero", true, false}, {"nan", false, true}, {"s", false, false},    {"s", true, true},
      {"n", true, true},      {"missing", true, true}, {"missing", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(value.getBool(c.key, c.fallback), c.expected);
  }
  EXPECT_TRUE(Json(3).getBool("t", true));
}

TEST(JsonValueTest, MutableItemsAndMembersReplaceOtherKinds) {
  Json value = "text";
  value.mutableItems().push_back(1);
  value.mutableItems().push_back("two");
  EXPECT_EQ(value.dump(), "[1,\"two\"]");
  EXPECT_EQ(value.size(), 2u);
  value.mutableMembers()["k"] = Json::array();
  EXPECT_EQ(value.dump(), "{\"k\":[]}");
  EXPECT_EQ(value.size(), 1u);
}

TEST(JsonValueTest, CopiesAreDeepAndMovesEmptyTheSource) {
  Json original = Json::parse("{\"list\":[1,{\"s\":\"x\"}],\"t\":\"text\"}");
  Json copy = original;
  copy["list"].mutableItems()[1]["s"] = "changed";
  EXPECT_EQ(original.get("list").items()[1].get("s").asString(), "x");

  Json moved = std::move(copy);
  EXPECT_EQ(moved.get("list").items()[1].get("s").asString(), "changed");
  EXPECT_EQ(copy.size(), 0u);  // NOLINT: a moved-from value is left empty on purpose

  Json text = "abc";
  Json taken(std::move(text));
  EXPECT_EQ(taken.asString(), "abc");
  EXPECT_EQ(text.asString(), "");  // NOLINT

  Json assigned;
  assigned = original;
  EXPECT_EQ(assigned.dump(), original.dump());
}

TEST(JsonValueTest, AssigningAValueOrOneOfItsOwnPartsIsSafe) {
  Json value = Json::parse("[[1,[2]],3]");
  Json& self = value;
  value = self;
  EXPECT_EQ(value.dump(), "[[1,[2]],3]");
  value = std::move(self);
  EXPECT_EQ(value.dump(), "[[1,[2]],3]");

  value = value.items()[0];
  EXPECT_EQ(value.dump(), "[1,[2]]");
  value = std::move(value.mutableItems()[1]);
  EXPECT_EQ(value.dump(), "[2]");

  Json object = Json::parse("{\"inner\":{\"k\":\"v\"}}");
  object = object.get("inner");
  EXPECT_EQ(object.dump(), "{\"k\":\"v\"}");
}

TEST(JsonRoundTripTest, WrittenTextParsesBackToTheSameText) {
  const char* texts[] = {
      "{\"a\":[1,2.5,-3,true,false,null],\"b\":{\"c\":\"\\u0001\\t\xC3\xA9\"},\"d\":0.10000000000000001}",
      "[[],{},[[[]]],\"\",0]",
      "1e+300",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string first = Json::parse(text).dump();
    EXPECT_EQ(Json::parse(first).dump(), first);
  }
}

TEST(JsonEqualityTest, ComparesKindAndValueDeeply) {
  EXPECT_EQ(Json(), Json());
  EXPECT_EQ(Json(1280), Json(1280.0));
  EXPECT_NE(Json(0), Json(false));       // kinds differ
  EXPECT_NE(Json("60"), Json(60));
  EXPECT_NE(Json(std::nan("")), Json(std::nan("")));
  EXPECT_EQ(Json::parse(R"({"b":[1,"x",{"c":null}],"a":true})"),
            Json::parse(R"({"a":true,"b":[1,"x",{"c":null}]})"));
  EXPECT_NE(Json::parse("[1,2]"), Json::parse("[1,2,3]"));
  EXPECT_NE(Json::parse(R"({"a":1})"), Json::parse(R"({"b":1})"));
  EXPECT_NE(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":2})"));
}

}  // namespace
}  // namespace tvl
