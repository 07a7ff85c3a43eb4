/*
 * Checks how a publish URL is put together from a stream's settings, the internal configuration
 * and a node lookup, and how stream tokens are decoded and URLs masked for the log. The fixture
 * writes the configuration to a temporary file and runs a scripted routing proxy that answers the
 * lookups. A table drives the URL cases: each row sets the configuration, the proxy and the stream
 * settings before one call of buildStreamUrl. The token and masking tests need none of this and
 * call their functions directly.
 */
#include "streaming/manager/stream_url.h"

#include <regex>
#include <string>

#include "engine/engine_utils.h"
#include "gtest/gtest.h"
#include "runtime/internal_config.h"
#include "tarvik/tarvik_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/routing_proxy/routing_proxy.h"

namespace halvo::internal {
namespace {

using nlohmann::json;

constexpr char kDigest[] = "0123456789abcdef0123456789abcdef";

// Encodes test tokens with the standard alphabet and padding. The letter a is 97: its top six bits
// give 24, Y; the two left over, shifted up by four, give 16, Q; two = signs fill the group, so
// the result is YQ==.
std::string base64(const std::string& text) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t value = 0;
  int bits = 0;
  for (unsigned char c : text) {
    // Old bits may run off the top of value: at most four are still pending when a byte arrives,
    // so only the low 12 count.
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(value >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

class StreamUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useConfig("{}");
    std::string error;
    ASSERT_TRUE(proxy_.start(&error)) << error;
  }
  // InternalConfig is a shared instance that outlives the fixture, so its path is cleared before
  // folder_ goes away and later tests don't keep pointing at this one's file.
  void TearDown() override { InternalConfig::instance().setPath(""); }

  void useConfig(const std::string& text) {
    ASSERT_TRUE(folder_.writeFile("internal.json", text));
    InternalConfig::instance().setPath(folder_.file("internal.json"));
  }
  // The routing proxy answers node lookups with `body` (status 200), or 404 when `body` is empty.
  void answerLookups(const std::string& body) {
    json route = {{"path", "/live/sdk/node-ip"}, {"status", body.empty() ? 404 : 200}, {"body_text", body}};
    proxy_.setTable({{"routes", json::array({route})}});
  }

  test_support::TempDir folder_{"stream-url"};
  tovrela_tools::RoutingProxy proxy_;
  TarvikManager tarvik_;
};

// One row of the table below. A lookup of "-" means no proxy address at all. protocol is 0 for
// RTMP and 1 for WHIP. authExpiry and authToken become t and token in an nginx query; vhost goes
// into the query for a media server but into tcUrl for nginx over RTMP.
struct UrlCase {
  const char* name;
  int protocol;
  std::string host;
  std::string lookup;  // reply of the node lookup ("" : the proxy answers 404), used when host is empty
  std::string push;    // [push] section of the internal configuration, JSON members
  std::string authExpiry;
  std::string authToken;
  std::string vhost;
  std::string token;
  bool useLocalServer;
  std::string url;  // a regular expression when it starts with '^'
  std::string tcUrl;
  std::string nodeSource;
};

TEST_F(StreamUrlTest, UrlFollowsNodeSourceNodeTypeAddressAndAuthentication) {
  // Bars separate the fields: the fourth is the expiry and the fifth the digest, which become t
  // and token in an nginx query where the settings leave them out.
  const std::string tokenWithDigest = base64(std::string("v|live|x|1700000000|") + kDigest);
  const std::string tokenUpperDigest = base64("v|live|x|1700000000|0123456789ABCDEF0123456789ABCDEF");
  const UrlCase cases[] = {
      // Media server: a bare IPv4 host without both authentication values.
      {"rtmp ipv4", 0, "10.0.0.5", "", "", "", "", "", "", false,
       "rtmp://10.0.0.5:1935/live/cam1?vhost=__defaultVhost__", "", ""},
      {"rtmp ipv4 with own port publishes to 1935", 0, "10.0.0.5:1936", "", "", "", "", "v.example", "tok", false,
       "rtmp://10.0.0.5:1935/live/cam1?vhost=v.example&token=tok", "", ""},
      {"rtmp ipv4 with one auth value", 0, "10.0.0.5", "", "", "100", "", "", "", false,
       "rtmp://10.0.0.5:1935/live/cam1?vhost=__defaultVhost__", "", ""},
      // Nginx: a host name, both authentication values, or the configured node type.
      {"rtmp host name", 0, "media.example", "", "", "", "", "v.example", "", false,
       "rtmp://media.example:1935/live/cam1", "rtmp://v.example/live", ""},
      {"rtmp host name with one auth value", 0, "media.example", "", "", "100", "", "", "", false,
       "rtmp://media.example:1935/live/cam1?t=100", "", ""},
      {"rtmp ipv4 with both auth values", 0, "10.0.0.5", "", "", "100", "abc", "", "", false,
       "rtmp://10.0.0.5:1935/live/cam1?t=100&token=abc", "", ""},
      {"node type nginx", 0, "10.0.0.5", "", R"("node_type": "nginx")", "", "", "v.example", "", false,
       "rtmp://10.0.0.5:1935/live/cam1", "rtmp://v.example/live", ""},
      {"node type zlm beats a host name and auth", 0, "media.example", "", R"("node_type": "zlm")", "100", "abc",
       "v.example", "tok", false, "rtmp://media.example:1935/live/cam1?vhost=v.example&token=tok", "", ""},
      {"configured host override", 0, "a.example", "", R"("host": "10.9.9.9")", "", "", "", "", false,
       "rtmp://10.9.9.9:1935/live/cam1?vhost=__defaultVhost__", "", ""},
      // Node lookups.
      {"lookup origin beats node type nginx", 0, "", R"({"ip":"10.1.2.3:1936","node_source":"origin"})",
       R"("node_type": "nginx")", "", "", "", "", false, "rtmp://10.1.2.3:1936/live/cam1?vhost=__defaultVhost__",
       "", "origin"},
      {"lookup nginx beats node type zlm", 0, "", R"({"ip":"10.1.2.3:1936","node_source":"nginx"})",
       R"("node_type": "zlm")", "", "", "v.example", "", false, "rtmp://10.1.2.3:1936/live/cam1",
       "rtmp://v.example/live", "nginx"},
      {"lookup rtmp without port", 0, "", R"({"ip":"10.1.2.3"})", "", "", "", "", "", false,
       "rtmp://10.1.2.3:1935/live/cam1?vhost=__defaultVhost__", "", ""},
      {"lookup whip without port", 1, "", R"({"ip":"10.1.2.3","node_source":"nginx"})", "", "", "", "", "", false,
       "http://10.1.2.3/whip/live/cam1", "", "nginx"},
      {"lookup whip on 8443", 1, "", R"({"ip":"edge.example:8443","node_source":"zlm"})", "", "", "", "", "", false,
       "https://edge.example:8443/index/api/whip?app=live&stream=cam1&vhost=__defaultVhost__", "", "zlm"},
      {"lookup failed", 0, "", "", "", "", "", "", "", false, "", "", ""},
      // WHIP ports and schemes.
      {"whip default port", 1, "10.0.0.5", "", "", "", "", "", "tok", false,
       "http://10.0.0.5/index/api/whip?app=live&stream=cam1&vhost=__defaultVhost__&token=tok", "", ""},
      {"whip 443", 1, "10.0.0.5", "", R"("http_port": 443)", "", "", "", "", false,
       "https://10.0.0.5/index/api/whip?app=live&stream=cam1&vhost=__defaultVhost__", "", ""},
      {"whip 8443", 1, "10.0.0.5", "", R"("http_port": 8443)", "", "", "", "", false,
       "https://10.0.0.5:8443/index/api/whip?app=live&stream=cam1&vhost=__defaultVhost__", "", ""},
      {"whip port of the configured host", 1, "10.0.0.5:8443", "", R"("host": "10.0.0.5:8080")", "", "", "", "",
       false, "http://10.0.0.5:8080/index/api/whip?app=live&stream=cam1&vhost=__defaultVhost__", "", ""},
      {"whip port of the configuration's host is not used", 1, "10.0.0.5:8443", "", "", "", "", "", "", false,
       "http://10.0.0.5/index/api/whip?app=live&stream=cam1&vhost=__defaultVhost__", "", ""},
      {"whip local server on 1935", 1, "10.0.0.5", "", R"("http_port": 1935)", "", "", "", "", true,
       "http://10.0.0.5/index/api/whip?app=live&stream=cam1&vhost=__defaultVhost__", "", ""},
      {"whip nginx with auth", 1, "media.example", "", "", "100", "abc", "", "", false,
       "http://media.example/whip/live/cam1?t=100&token=abc", "", ""},
      // Stream token and server key.
      {"stream token fills the nginx query", 0, "media.example", "", "", "", "", "", tokenWithDigest, false,
       std::string("rtmp://media.example:1935/live/cam1?t=1700000000&token=") + kDigest, "", ""},
      {"stream token fills only what is missing", 0, "media.example", "", "", "100", "", "", tokenWithDigest, false,
       std::string("rtmp://media.example:1935/live/cam1?t=100&token=") + kDigest, "", ""},
      {"upper-case digest is ignored", 0, "media.example", "", "", "", "", "", tokenUpperDigest, false,
       "rtmp://media.example:1935/live/cam1", "", ""},
      {"server key wins", 0, "media.example", "", R"("key": "k", "expire_seconds": "60")", "100", "abc", "", "",
       false, "^rtmp://media\\.example:1935/live/cam1\\?t=\\d+&token=[0-9a-f]{32}$", "", ""},
      // No host at all.
      {"no host and no proxy", 0, "", "-", "", "", "", "", "", false, "", "", ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // push holds bare members, so "http_port": 443 becomes {"push": {"http_port": 443}}, and a row
    // with none still gives valid JSON.
    useConfig("{\"push\": {" + c.push + "}}");
    tarvik_.setProxyAddress(c.lookup == "-" ? "" : proxy_.baseUrl());
    if (c.lookup != "-") answerLookups(c.lookup);
    StreamingConfig config;
    config.host = c.host;
    config.appName = "live";
    config.streamName = "cam1";
    // Set in every row, since a lookup for a missing host also needs a route name.
    config.rsName = "room-1";
    config.vhost = c.vhost;
    config.token = c.token;
    config.authExpiry = c.authExpiry;
    config.authToken = c.authToken;
    config.useLocalServer = c.useLocalServer;
    test_support::LogCapture log;
    const StreamUrlResult result = buildStreamUrl(config, c.protocol, tarvik_);
    // A leading ^ marks a pattern, used where t and the digest are computed during the build and
    // so can't be written in the table.
    if (!c.url.empty() && c.url[0] == '^') {
      EXPECT_TRUE(std::regex_match(result.url, std::regex(c.url))) << result.url;
      EXPECT_EQ(result.url.find("token=abc"), std::string::npos);
      EXPECT_TRUE(log.contains(": nginx auth computed from server.key t="));
      // The URL ends in the 32-character digest, so its last 32 characters are the value the log
      // must not show.
      EXPECT_FALSE(log.contains(result.url.substr(result.url.size() - 32)));
    } else {
      EXPECT_EQ(result.url, c.url);
    }
    EXPECT_EQ(result.tcUrl, c.tcUrl);
    EXPECT_EQ(result.nodeSource, c.nodeSource);
  }
}

TEST_F(StreamUrlTest, LookupCarriesRouteNameMediaTypeAndVhost) {
  answerLookups(R"({"ip":"10.1.2.3"})");
  tarvik_.setProxyAddress(proxy_.baseUrl());
  StreamingConfig config;
  config.rsName = "room-7";
  config.vhost = "v.example";
  for (const auto& [protocol, mediaType] : {std::pair{0, "RTMP"}, std::pair{1, "RTC"}}) {
    // The proxy's request list grows from build to build, so the count before and after shows that
    // this build made exactly one lookup.
    const size_t before = proxy_.requests().size();
    EXPECT_FALSE(buildStreamUrl(config, protocol, tarvik_).url.empty());
    ASSERT_EQ(proxy_.requests().size(), before + 1);
    const tovrela_tools::ScriptedRequest request = proxy_.requests().back();
    EXPECT_EQ(request.header("rs_name"), "room-7");
    EXPECT_EQ(request.header("media_type"), mediaType);
    EXPECT_EQ(request.header("vhost"), "v.example");
  }
  // A route name is needed for a lookup; a local server never looks one up.
  for (const bool local : {false, true}) {
    // The first pass clears the name; the second restores it but turns on the local server. With
    // neither a host nor a lookup, the URL stays empty.
    config.rsName = local ? "room-7" : "";
    config.useLocalServer = local;
    const size_t before = proxy_.requests().size();
    EXPECT_EQ(buildStreamUrl(config, 0, tarvik_).url, "");
    EXPECT_EQ(proxy_.requests().size(), before);
  }
  EXPECT_EQ(buildStreamUrl(config, 2, tarvik_).url, "");
}

TEST(StreamTokenTest, DecodesExpiryAndDigestOfFiveFields) {
  // expiry counts only when ok is true. The digest needs no field, because both accepted tokens
  // carry kDigest.
  struct Case {
    const char* name;
    std::string token;
    bool ok;
    std::string expiry;
  };
  const Case cases[] = {
      {"standard alphabet", base64(std::string("a|b|c|1700000000|") + kDigest), true, "1700000000"},
      {"url-safe alphabet", [] {
         // The bytes a?> encode to YT8+, so this token has a character on which the two alphabets
         // differ; the loop turns it into YT8-.
         std::string t = base64(std::string("a?>|b|c|99|") + kDigest);
         for (char& ch : t) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
         return t;
       }(), true, "99"},
      {"empty", "", false, ""},
      {"not base64", "!!!!", false, ""},
      {"four fields", base64(std::string("a|b|1700000000|") + kDigest), false, ""},
      {"six fields", base64(std::string("a|b|c|1700000000|") + kDigest + "|x"), false, ""},
      {"empty expiry", base64(std::string("a|b|c||") + kDigest), false, ""},
      {"short digest", base64("a|b|c|1|0123456789abcdef"), false, ""},
      {"upper-case digest", base64("a|b|c|1|0123456789ABCDEF0123456789abcdef"), false, ""},
  };
  for (const Case& c : cases) {
    // Marker values show that a refused token leaves both outputs untouched.
    std::string expiry = "old";
    std::string digest = "old";
    EXPECT_EQ(decodeStreamToken(c.token, expiry, digest), c.ok) << c.name;
    EXPECT_EQ(expiry, c.ok ? c.expiry : "old") << c.name;
    EXPECT_EQ(digest, c.ok ? kDigest : "old") << c.name;
  }
}

// Only a query member named exactly token or key, with a = after it, is masked. A token= in the
// path, the name mytoken and a bare token stay as they are, and so do the members around a masked
// one.
TEST(StreamTokenTest, LoggedUrlsHideTokenAndKeyValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"rtmp://h:1935/live/s?vhost=v&token=secret", "rtmp://h:1935/live/s?vhost=v&token=***"},
      {"http://h/whip/live/s?t=100&token=abc", "http://h/whip/live/s?t=100&token=***"},
      {"rtmp://h/live/s?key=abc&x=1", "rtmp://h/live/s?key=***&x=1"},
      {"rtmp://h/live/token=s", "rtmp://h/live/token=s"},
      {"rtmp://h/live/s?mytoken=1&token", "rtmp://h/live/s?mytoken=1&token"},
      {"", ""},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(maskUrlSecrets(url), masked) << url;
}

}  // namespace
}  // namespace halvo::internal
