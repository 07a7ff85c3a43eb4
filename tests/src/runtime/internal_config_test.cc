/*
 * Pins down how the internal JSON configuration is located, parsed and read, and how a signing
 * expiry and token are derived from a name and a key. The fixture tests write files into a
 * temporary tree, look values up through `reader_` and compare the answers and the captured log
 * lines. The reader remembers which path it found but rereads the content, so it matters whether a
 * file is written before or after the first lookup; `setPath` starts over. The table tests put one
 * small file per row through a single getter.
 */
#include "runtime/internal_config.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rtc_base/logging.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_known_folders.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// Known folders point into a fresh temp tree, so no test ever reads the machine's real files.
class InternalConfigTest : public test_support::TempKnownFolders {
 protected:
  static void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given, including a byte order mark. The temporary stream
    // closes at the end of the statement, so the text is on disk before the next lookup.
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path programDataFile() const { return fs::path(program_data_) / "TovrelaSDK" / "halvo_sdk_internal.json"; }
  fs::path roamingFile() const { return fs::path(config_) / "TovrelaSDK" / "halvo_sdk_internal.json"; }

  // Points the reader at a file holding `json`.
  void useConfig(const std::string& json) {
    // One file is overwritten by each call, so in a table test a row replaces the row before it
    // and none of its keys remain.
    const fs::path path = fs::path(root_) / "custom.json";
    writeFile(path, json);
    reader_.setPath(path.string());
  }

  // Warnings (or worse) that contain `text`.
  size_t warnings(const std::string& text) const { return log_.count(text, rtc::LS_WARNING); }

  test_support::LogCapture log_;
  InternalConfig reader_;
};

// Each getter has its own answer for "nothing configured": an absent optional, an empty text, port
// 0, or 172800 seconds (48 hours). A missing file is a normal state, hence the empty log.
TEST_F(InternalConfigTest, NoFileAnywhereGivesDefaultsAndLogsNothing) {
  EXPECT_EQ(reader_.getBool("diag", "frame_trace"), std::nullopt);
  EXPECT_EQ(reader_.getExpireSeconds("push"), 172800);
  EXPECT_EQ(reader_.getHttpPort("pull"), 0);
  EXPECT_EQ(reader_.getProxyAddress(), "");
  EXPECT_EQ(reader_.getLogSettings(), std::nullopt);
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(InternalConfigTest, ProgramDataWinsAndIsKeptAfterItIsDeleted) {
  writeFile(programDataFile(), R"({"qoe": {"sdk_channel": "machine"}})");
  writeFile(roamingFile(), R"({"qoe": {"sdk_channel": "user"}})");

  EXPECT_EQ(reader_.getString("qoe", "sdk_channel"), "machine");
  EXPECT_EQ(warnings("InternalConfig: using '" + programDataFile().string() + "'"), 1u);

  // The roaming file still exists, yet the answer is absent and not "user": a path once found is
  // kept and no new search takes place. Two failed lookups give one warning, so repeated lookups
  // do not flood the log.
  fs::remove(programDataFile());
  EXPECT_EQ(reader_.getString("qoe", "sdk_channel"), std::nullopt);
  EXPECT_EQ(reader_.getString("qoe", "sdk_channel"), std::nullopt);
  EXPECT_EQ(warnings("InternalConfig: cannot open '" + programDataFile().string() + "'"), 1u);
}

TEST_F(InternalConfigTest, FallsBackToRoamingAppData) {
  writeFile(roamingFile(), R"({"qoe": {"sdk_channel": "user"}})");
  EXPECT_EQ(reader_.getString("qoe", "sdk_channel"), "user");
}

TEST_F(InternalConfigTest, SearchesOnlyOnceUntilThePathIsCleared) {
  EXPECT_EQ(reader_.getString("qoe", "sdk_channel"), std::nullopt);
  // This file appears after the first lookup has searched in vain, and that result is remembered
  // as well. `setPath("")` drops it, so the lookup after it searches again.
  writeFile(roamingFile(), R"({"qoe": {"sdk_channel": "user"}})");
  EXPECT_EQ(reader_.getString("qoe", "sdk_channel"), std::nullopt);

  reader_.setPath("");
  EXPECT_EQ(reader_.getString("qoe", "sdk_channel"), "user");
}

TEST_F(InternalConfigTest, SeesEditsOnTheNextLookup) {
  writeFile(programDataFile(), R"({"gpu": {"nvidia_max_performance": true}})");
  EXPECT_EQ(reader_.getBool("gpu", "nvidia_max_performance"), true);
  writeFile(programDataFile(), R"({"gpu": {"nvidia_max_performance": false}})");
  EXPECT_EQ(reader_.getBool("gpu", "nvidia_max_performance"), false);
}

TEST_F(InternalConfigTest, SetPathOverridesAndEmptyPathReturnsToDefaults) {
  writeFile(programDataFile(), R"({"log": {"level": "machine"}})");
  const fs::path custom = fs::path(root_) / "app" / "remote_client.json";
  writeFile(custom, R"({"log": {"level": "custom"}})");

  reader_.setPath(custom.string());
  EXPECT_EQ(log_.count("InternalConfig: path set to '" + custom.string() + "'", rtc::LS_INFO), 1u);
  EXPECT_EQ(reader_.getString("log", "level"), "custom");

  reader_.setPath("");
  EXPECT_EQ(reader_.getString("log", "level"), "machine");
}

// Standard JSON has neither comments nor a leading byte order mark, so the reader has to tolerate
// both on purpose.
TEST_F(InternalConfigTest, AcceptsCommentsAndByteOrderMark) {
  useConfig(
      "\xEF\xBB\xBF"
      "// machine settings\n"
      "{\n"
      "  /* diagnostics */ \"diag\": {\"frame_trace\": true}, // trailing note\n"
      "  \"encoder\": {/* inline */ \"force_software\": false}\n"
      "}\n");
  EXPECT_EQ(reader_.getBool("diag", "frame_trace"), true);
  EXPECT_EQ(reader_.getBool("encoder", "force_software"), false);
}

TEST_F(InternalConfigTest, MalformedFileFindsNothingAndRecoversWhenMended) {
  const fs::path path = fs::path(root_) / "custom.json";
  writeFile(path, R"({"diag": {"frame_trace": true,}})");
  reader_.setPath(path.string());

  EXPECT_EQ(reader_.getBool("diag", "frame_trace"), std::nullopt);
  EXPECT_EQ(reader_.getBool("diag", "frame_trace"), std::nullopt);
  // A parse failure is reported at each lookup, unlike the cannot-open warning above: two lookups,
  // two warnings.
  EXPECT_EQ(warnings("InternalConfig: failed to parse " + path.string() + ": "), 2u);

  writeFile(path, R"({"diag": {"frame_trace": true}})");
  EXPECT_EQ(reader_.getBool("diag", "frame_trace"), true);
}

TEST_F(InternalConfigTest, EmptyFileFindsNothingWithoutLogging) {
  // Nothing is left to parse once the three mark bytes are dropped. That counts as empty and not
  // as malformed, so no warning appears.
  useConfig("\xEF\xBB\xBF");
  EXPECT_EQ(reader_.getString("log", "level"), std::nullopt);
  EXPECT_EQ(warnings("InternalConfig"), 0u);
}

struct IntCase {
  const char* json;  // value of [s].k
  std::optional<int32_t> expected;
};

// Integers and text overflow differently. A JSON integer keeps its low 32 bits, so 2147483648
// becomes INT32_MIN, while the text "99999999999" is refused. In text, leading blanks are skipped
// and whatever follows the digits is ignored, so "  -17abc" gives -17, but "abc" has no digits and
// gives nothing. Fractions and exponent forms are refused, even 1e3, whose value is whole.
TEST_F(InternalConfigTest, GetIntAcceptsIntegersAndDecimalText) {
  const IntCase cases[] = {
      {"42", 42},
      {"-7", -7},
      {"4294967297", 1},  // low 32 bits of a wider integer
      {"2147483648", INT32_MIN},
      {"\"8080\"", 8080},
      {"\"  -17abc\"", -17},
      {"\"+5\"", 5},
      {"\"abc\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"99999999999\"", std::nullopt},
      {"\"-2147483648\"", INT32_MIN},
      {"8080.5", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const IntCase& c : cases) {
    useConfig(std::string(R"({"s": {"k": )") + c.json + "}}");
    EXPECT_EQ(reader_.getInt("s", "k"), c.expected) << c.json;
  }
}

// The text "true" is not taken as a bool, nor the number 5 as a text. An empty string is a present
// value, which differs from a missing key.
TEST_F(InternalConfigTest, ValuesOfAnotherTypeOrPlaceAreAbsent) {
  useConfig(R"({"s": {"flag": "true", "text": 5, "empty": "", "Key": "x"}, "list": [1], "n": 3})");
  EXPECT_EQ(reader_.getBool("s", "flag"), std::nullopt);
  EXPECT_EQ(reader_.getString("s", "text"), std::nullopt);
  EXPECT_EQ(reader_.getString("s", "empty"), "");
  EXPECT_EQ(reader_.getString("s", "key"), std::nullopt);  // case-sensitive
  EXPECT_EQ(reader_.getString("S", "Key"), std::nullopt);
  EXPECT_EQ(reader_.getInt("list", "0"), std::nullopt);
  EXPECT_EQ(reader_.getInt("n", "n"), std::nullopt);

  useConfig(R"([{"s": {"k": 1}}])");
  EXPECT_EQ(reader_.getInt("s", "k"), std::nullopt);
}

// An empty text counts as not set here, unlike in `getString`, so the empty push domain yields the
// server's "d.example". The non-empty "zlm" wins over the server's "nginx". A key in neither
// section stays absent.
TEST_F(InternalConfigTest, ServerStringsFallBackToTheServerSection) {
  useConfig(R"({"push": {"domain": "", "node_type": "zlm"},
                "server": {"domain": "d.example", "node_type": "nginx", "key": "k1"}})");
  EXPECT_EQ(reader_.getDomain("push"), "d.example");
  EXPECT_EQ(reader_.getNodeType("push"), "zlm");
  EXPECT_EQ(reader_.getServerKey("push"), "k1");
  EXPECT_EQ(reader_.getNodeType(""), "nginx");
  EXPECT_EQ(reader_.getServerString("push", "missing"), std::nullopt);
}

struct PortCase {
  const char* json;
  int expected;
};

// A usable `http_port` ends the search, whether number or text, and 0 is usable: it hides the
// server's 81. An unusable one such as 8080.5 is passed over, and the search goes on to the
// server's port or to the digits after the colon in a `host`. In the last row the server's own
// port 82 beats the 98 in its host. Without digits after a colon the result is 0.
TEST_F(InternalConfigTest, HttpPortSearchOrder) {
  const PortCase cases[] = {
      {R"({"pull": {"http_port": "8080"}})", 8080},
      {R"({"pull": {"http_port": 8080}, "server": {"http_port": 81}})", 8080},
      {R"({"pull": {"http_port": 0}, "server": {"http_port": 81}})", 0},
      {R"({"pull": {"http_port": 8080.5}, "server": {"http_port": 81}})", 81},
      {R"({"pull": {"http_port": 8080.5, "host": "media:1935"}})", 1935},
      {R"({"pull": {"host": "media:1935"}})", 1935},
      {R"({"pull": {"host": "media:"}})", 0},
      {R"({"pull": {"host": "media"}})", 0},
      {R"({"pull": {"host": "media:port"}})", 0},
      {R"({"pull": {"host": ""}, "server": {"host": "fallback:98"}})", 98},
      {R"({"server": {"http_port": "82", "host": "fallback:98"}})", 82},
  };
  for (const PortCase& c : cases) {
    useConfig(c.json);
    EXPECT_EQ(reader_.getHttpPort("pull"), c.expected) << c.json;
  }
}

// Unlike the port, the expiry must be text: the number 600 is skipped in favour of the server's
// "900", or else of the default 172800. A negative value is passed on as it is;
// `computeNginxAuthAt` deals with it.
TEST_F(InternalConfigTest, ExpireSecondsReadsOnlyDecimalText) {
  const PortCase cases[] = {
      {R"({"push": {"expire_seconds": "600"}})", 600},
      {R"({"push": {"expire_seconds": 600}})", 172800},
      {R"({"push": {"expire_seconds": 600}, "server": {"expire_seconds": "900"}})", 900},
      {R"({"push": {"expire_seconds": "soon"}})", 172800},
      {R"({"push": {"expire_seconds": "99999999999"}})", 172800},
      {R"({"push": {"expire_seconds": "-5"}})", -5},
  };
  for (const PortCase& c : cases) {
    useConfig(c.json);
    EXPECT_EQ(reader_.getExpireSeconds("push"), c.expected) << c.json;
  }
}

TEST_F(InternalConfigTest, ProxyAddressLosesEveryTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"proxy": {"addr": "http://127.0.0.1:9000///"}})", "http://127.0.0.1:9000"},
      {R"({"proxy": {"addr": "http://p/x"}})", "http://p/x"},
      {R"({"proxy": {"addr": "///"}})", ""},
      {R"({"proxy": {"addr": 5}})", ""},
  };
  for (const auto& [json, expected] : cases) {
    useConfig(json);
    EXPECT_EQ(reader_.getProxyAddress(), expected) << json;
  }
}

struct OptionalTextCase {
  const char* json;
  std::optional<std::string> expected;
};

// Matching ignores case and accepts several names for one input. A list naming both inputs gives
// "mixed", yet "mixed" itself is not accepted as a name. The entry 3 is skipped without spoiling
// the rest of its list.
TEST_F(InternalConfigTest, AudioSourcesNameTheInputs) {
  const OptionalTextCase cases[] = {
      {R"({"audio": {"sources": "Mic"}})", "microphone"},
      {R"({"audio": {"sources": "SYSTEM"}})", "desktop"},
      {R"({"audio": {"sources": ["microphone", "loopback"]}})", "mixed"},
      {R"({"audio": {"sources": ["desktop", 3, "speaker"]}})", "desktop"},
      {R"({"audio": {"sources": "mixed"}})", std::nullopt},
      {R"({"audio": {"sources": []}})", std::nullopt},
      {R"({"audio": {"sources": 1}})", std::nullopt},
      {R"({"audio": {}})", std::nullopt},
  };
  for (const OptionalTextCase& c : cases) {
    useConfig(c.json);
    EXPECT_EQ(reader_.getAudioSources(), c.expected) << c.json;
  }
}

struct LogCase {
  const char* json;
  std::optional<bool> expected;
};

// A boolean `enabled` decides first, then a boolean `persist`; "yes" is no boolean, so that row
// falls through to `persist`. A section with neither still means on, provided it holds some key,
// while an empty or non-object section leaves the question open.
TEST_F(InternalConfigTest, LogSettingsSwitch) {
  const LogCase cases[] = {
      {R"({"log": {}})", std::nullopt},
      {R"({"log": "on"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"log": {"enabled": false, "persist": true}})", false},
      {R"({"log": {"persist": true}})", true},
      {R"({"log": {"enabled": "yes", "persist": false}})", false},
      {R"({"log": {"level": "info"}})", true},
  };
  for (const LogCase& c : cases) {
    useConfig(c.json);
    EXPECT_EQ(reader_.getLogSettings(), c.expected) << c.json;
  }
}

TEST(InternalConfigInstanceTest, IsOneReaderPerProcess) {
  EXPECT_EQ(&InternalConfig::instance(), &InternalConfig::instance());
}

TEST(SdkModuleDirectoryTest, IsTheFolderOfTheModuleHoldingTheLibrary) {
  // Linked statically here, so the module is the test program itself.
  EXPECT_EQ(sdkModuleDirectory(), fs::canonical("/proc/self/exe").parent_path().string());
}

TEST(ComputeNginxAuthTest, SignsNameExpiryAndKey) {
  std::string expiry;
  std::string token;
  ASSERT_TRUE(computeNginxAuthAt(1700000000, "live", "secret", 600, &expiry, &token));
  EXPECT_EQ(expiry, "1700000600");
  EXPECT_EQ(token, "fec3cbd869b52018a2b15b5951792850");  // md5("live1700000600secret")

  // A negative lifetime counts as zero: the expiry is the signing time itself, not five seconds
  // before it.
  ASSERT_TRUE(computeNginxAuthAt(1700000000, "cam", "k", -5, &expiry, &token));
  EXPECT_EQ(expiry, "1700000000");
  EXPECT_EQ(token, "ee6abc554c776f6b35f1d911f22fdc1a");
}

TEST(ComputeNginxAuthTest, RefusesEmptyNameOrKeyAndLeavesOutputs) {
  std::string expiry = "before";
  std::string token = "before";
  EXPECT_FALSE(computeNginxAuth("live", "", 600, &expiry, &token));
  EXPECT_FALSE(computeNginxAuth("", "secret", 600, &expiry, &token));
  EXPECT_EQ(expiry, "before");
  EXPECT_EQ(token, "before");
}

TEST(ComputeNginxAuthTest, UsesTheCurrentTime) {
  std::string expiry;
  std::string token;
  // With a lifetime of -5 the expiry equals the signing time, so it must lie between the two clock
  // readings even if a second passes meanwhile. The token depends on that time, so just its length
  // is checked.
  const int64_t before = time(nullptr);
  ASSERT_TRUE(computeNginxAuth("live", "secret", -5, &expiry, &token));
  const int64_t after = time(nullptr);
  EXPECT_GE(std::stoll(expiry), before);
  EXPECT_LE(std::stoll(expiry), after);
  EXPECT_EQ(token.size(), 32u);
}

}  // namespace
}  // namespace halvo
