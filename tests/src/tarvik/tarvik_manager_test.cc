#include "tarvik/tarvik_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "runtime/internal_config.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/routing_proxy/routing_proxy.h"
#include "tools/routing_proxy/test_certificate.h"

namespace halvo::internal {
namespace {

using nlohmann::json;
using tovrela_tools::RoutingProxy;
using tovrela_tools::ScriptedRequest;

constexpr char kNodeIp[] = "/live/sdk/node-ip";

class TarvikManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useConfig("{}");
    std::string error;
    ASSERT_TRUE(proxy_.start(&error)) << error;
  }

  void TearDown() override { InternalConfig::instance().setPath(""); }

  // Points the library's internal configuration at a file of this test.
  void useConfig(const std::string& text) {
    ASSERT_TRUE(folder_.writeFile("halvo_sdk_internal.json", text));
    InternalConfig::instance().setPath(folder_.file("halvo_sdk_internal.json"));
  }

  void answerWith(int status, const std::string& body) {
    proxy_.setTable({{"routes", json::array({{{"path", kNodeIp}, {"status", status}, {"body_text", body}}})}});
  }

  ScriptedRequest lastRequest() {
    const std::vector<ScriptedRequest> requests = proxy_.requests();
    return requests.empty() ? ScriptedRequest() : requests.back();
  }

  test_support::TempDir folder_{"tarvik"};
  RoutingProxy proxy_;
  TarvikManager manager_;
};

TEST_F(TarvikManagerTest, NodeLookupReadsTheReplyBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool found;
    std::string ip;      // node address output afterwards ("old" when untouched)
    std::string source;  // node source output afterwards
    std::string log;     // a line the failure logs
  };
  const Case cases[] = {
      {"ip and source", 200, R"({"ip":"10.1.2.3","node_source":"cache"})", true, "10.1.2.3", "cache", ""},
      {"blank after the colon, no source", 200, R"({"ip": "10.1.2.3"})", true, "10.1.2.3", "", ""},
      {"unquoted value takes the comma", 200, R"({"ip":10.1.2.3,"port":80})", true, "10.1.2.3,", "", ""},
      {"unquoted source stops at the comma", 200, R"({"ip":"10.1.2.3","node_source":edge,"x":1})", true,
       "10.1.2.3", "edge", ""},
      {"nothing after the source colon", 200, R"({"ip":"10.1.2.3","node_source":)", true, "10.1.2.3", "", ""},
      {"empty ip", 200, R"({"ip":""})", false, "", "old", "no usable ip (empty \"ip\" value)"},
      {"no ip member", 200, R"({"node":"10.1.2.3"})", false, "old", "old", "no usable ip (no \"ip\" field)"},
      {"body too short", 200, "ip", false, "old", "old", "no usable ip (no \"ip\" field)"},
      {"ip without colon", 200, R"({"ip"})", false, "old", "old", "no usable ip (malformed \"ip\" field)"},
      {"nothing after the colon", 200, R"({"ip":  ")", false, "old", "old", "no usable ip (malformed \"ip\" value)"},
      {"rejected status", 404, R"({"ip":"10.1.2.3"})", false, "old", "old", "node-ip rejected: HTTP 404"},
      {"empty body", 200, "", false, "old", "old", "node-ip HTTP 200 with empty body"},
  };
  manager_.setProxyAddress(proxy_.baseUrl());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerWith(c.status, c.body);
    test_support::LogCapture log;
    std::string ip = "old";
    std::string source = "old";
    EXPECT_EQ(manager_.getPusherIP("room-1", "RTC", &ip, &source, "live.example"), c.found);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(source, c.source);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log, rtc::LS_ERROR));
    }
  }
}

TEST_F(TarvikManagerTest, LookupSendsTheRouteInHeadersWithoutLoggingTheToken) {
  answerWith(200, R"({"ip":"10.1.2.3"})");
  manager_.setProxyAddress(proxy_.baseUrl());
  test_support::LogCapture log;
  std::string ip;
  ASSERT_TRUE(manager_.getPusherIP("room-1", "SIGNALING", &ip, nullptr, "live.example"));

  const ScriptedRequest request = lastRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, kNodeIp);
  EXPECT_EQ(request.header("sdk_version"), "1.0.0");
  EXPECT_EQ(request.header("token"), "kraw905");
  EXPECT_EQ(request.header("media_type"), "SIGNALING");
  EXPECT_EQ(request.header("vhost"), "live.example");
  EXPECT_EQ(request.header("rs_name"), "room-1");
  EXPECT_EQ(request.header("User-Agent"), "HalvoDozazIRE/1.0");
  EXPECT_TRUE(log.contains("[TarvikManager] node-ip request scheme=http(plain) port=" + std::to_string(proxy_.port())));
  EXPECT_TRUE(log.contains("[TarvikManager] vhost header sent: live.example"));
  EXPECT_TRUE(log.contains("[TarvikManager] HTTP 200, size=17 bytes"));
  EXPECT_FALSE(log.contains("kraw905"));
}

TEST_F(TarvikManagerTest, TokenComesFromTheConfigurationWhenSet) {
  useConfig(R"({"proxy": {"token": "site42x"}})");
  proxy_.setTable({{"token", "site42x"},
                   {"routes", json::array({{{"path", kNodeIp}, {"body", {{"ip", "10.9.9.9"}}}}})}});
  manager_.setProxyAddress(proxy_.baseUrl());
  test_support::LogCapture log;
  std::string ip;
  EXPECT_TRUE(manager_.getPusherIP("room-1", "RTMP", &ip, nullptr, "live.example"));
  EXPECT_EQ(ip, "10.9.9.9");
  EXPECT_EQ(lastRequest().header("token"), "site42x");
  EXPECT_FALSE(log.contains("site42x"));
}

TEST_F(TarvikManagerTest, EmptyVhostIsLeftOutWithAWarning) {
  answerWith(200, R"({"ip":"10.1.2.3"})");
  manager_.setProxyAddress(proxy_.baseUrl());
  test_support::LogCapture log;
  std::string ip;
  EXPECT_TRUE(manager_.getPusherIP("room-1", "RTC", &ip, nullptr, ""));
  EXPECT_FALSE(lastRequest().hasHeader("vhost"));
  EXPECT_TRUE(log.contains("vhost is empty", rtc::LS_WARNING));
}

TEST_F(TarvikManagerTest, NoAddressOrNoRouteNameSendsNothing) {
  test_support::LogCapture log;
  std::string ip = "old";
  EXPECT_FALSE(manager_.hasProxyAddress());
  EXPECT_FALSE(manager_.getPusherIP("room-1", "RTC", &ip, nullptr, "live.example"));
  EXPECT_TRUE(log.contains("getPusherIP called with no proxy address. App must call halvo_set_proxy_address(...), "
                           "or set [proxy].addr in halvo_sdk_internal.json.",
                           rtc::LS_WARNING));

  manager_.setProxyAddress(proxy_.baseUrl());
  EXPECT_FALSE(manager_.getPusherIP("", "RTC", &ip, nullptr, "live.example"));
  EXPECT_TRUE(log.contains("getPusherIP called with empty rs_name", rtc::LS_WARNING));
  EXPECT_EQ(ip, "old");
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(TarvikManagerTest, AddressFallsBackToTheConfigurationWithoutTrailingSlashes) {
  useConfig(R"({"proxy": {"addr": ")" + proxy_.baseUrl() + R"(///"}})");
  EXPECT_EQ(manager_.proxyAddress(), proxy_.baseUrl());
  EXPECT_TRUE(manager_.hasProxyAddress());

  manager_.setProxyAddress("http://10.0.0.1:9000/ ");
  EXPECT_EQ(manager_.proxyAddress(), "http://10.0.0.1:9000/ ");
  manager_.setProxyAddress("");
  EXPECT_EQ(manager_.proxyAddress(), proxy_.baseUrl());
}

TEST_F(TarvikManagerTest, OneTrailingSlashOfTheSetAddressIsDropped) {
  answerWith(200, R"({"ip":"10.1.2.3"})");
  std::string ip;
  manager_.setProxyAddress(proxy_.baseUrl() + "/");
  manager_.getPusherIP("room-1", "RTC", &ip, nullptr, "v");
  EXPECT_EQ(lastRequest().target, "/live/sdk/node-ip");

  manager_.setProxyAddress(proxy_.baseUrl() + "//");
  manager_.getPusherIP("room-1", "RTC", &ip, nullptr, "v");
  EXPECT_EQ(lastRequest().target, "//live/sdk/node-ip");
}

TEST_F(TarvikManagerTest, AddressChangesAreLoggedOnce) {
  test_support::LogCapture log;
  manager_.setProxyAddress("http://127.0.0.1:1/?token=abc");
  manager_.setProxyAddress("http://127.0.0.1:1/?token=abc");
  EXPECT_EQ(log.count("[TarvikManager] proxy address set to 'http://127.0.0.1:1/?token=***'"), 1u);
  EXPECT_FALSE(log.contains("abc"));
}

TEST_F(TarvikManagerTest, HttpsProxyIsAskedOverTls) {
  std::string error;
  const auto certificate = tovrela_tools::makeSelfSignedCertificate(folder_.path(), "proxy", &error);
  ASSERT_TRUE(certificate) << error;
  tovrela_tools::ScriptedHttpServer tls_proxy;
  const tovrela_tools::ScriptedHttpServer::TlsIdentity identity{certificate->certificatePemPath,
                                                                certificate->privateKeyPemPath};
  ASSERT_TRUE(tls_proxy.start(nullptr, &identity, &error)) << error;
  manager_.setProxyAddress(tls_proxy.baseUrl());
  test_support::LogCapture log;
  std::string ip;
  // The throw-away certificate is not trusted, so the lookup fails after the TLS handshake.
  EXPECT_FALSE(manager_.getPusherIP("room-1", "RTC", &ip, nullptr, "v"));
  EXPECT_TRUE(log.contains("node-ip request scheme=https(TLS) port=" + std::to_string(tls_proxy.port())));
  EXPECT_TRUE(log.contains("[TarvikManager] WinHttpSendRequest failed, error=", rtc::LS_ERROR));
  EXPECT_TRUE(tls_proxy.requests().empty());
}

TEST_F(TarvikManagerTest, UnreachableProxyFailsWithAConnectError) {
  const std::string url = proxy_.baseUrl();
  proxy_.stop();
  manager_.setProxyAddress(url);
  test_support::LogCapture log;
  std::string ip = "old";
  EXPECT_FALSE(manager_.getPusherIP("room-1", "RTC", &ip, nullptr, "v"));
  EXPECT_TRUE(log.contains("[TarvikManager] WinHttpConnect failed", rtc::LS_ERROR));
  EXPECT_EQ(ip, "old");
}

// The fixture program, as the demo runs it, answers the library's lookups from its table file.
TEST_F(TarvikManagerTest, RoutingProxyProgramServesItsTableFile) {
  ASSERT_TRUE(folder_.writeFile("table.json", R"(// comments are allowed
    {"token": "kraw905",
     "routes": [{"path": "/live/sdk/node-ip", "headers": {"rs_name": "room-7"},
                 "body": {"ip": "10.7.7.7", "node_source": "table"}}]})"));
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  test_support::ChildProcess program;
  test_support::ChildOptions options;
  options.argv = {TOVRELA_ROUTING_PROXY_PROGRAM, "--table", folder_.file("table.json"), "--ready-fd",
                  std::to_string(ready[1])};
  options.inherit_fds = {ready[1]};
  options.log_path = folder_.file("routing_proxy.log");
  std::string error;
  ASSERT_TRUE(program.start(options, &error)) << error;
  close(ready[1]);

  pollfd wait{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 10000), 1) << test_support::fileTail(options.log_path);
  char text[16] = {};
  ASSERT_GT(read(ready[0], text, sizeof(text) - 1), 0);
  close(ready[0]);

  manager_.setProxyAddress("http://127.0.0.1:" + std::string(text, std::strlen(text) - 1));
  std::string ip;
  std::string source;
  EXPECT_TRUE(manager_.getPusherIP("room-7", "RTMP", &ip, &source, "live.example"));
  EXPECT_EQ(ip, "10.7.7.7");
  EXPECT_EQ(source, "table");
  EXPECT_FALSE(manager_.getPusherIP("room-8", "RTMP", &ip, &source, "live.example"));
  program.stop();
  const std::string program_log = test_support::readFile(options.log_path);
  EXPECT_NE(program_log.find("routing_proxy: GET /live/sdk/node-ip -> 200"), std::string::npos) << program_log;
  EXPECT_EQ(program_log.find("kraw905"), std::string::npos);
}

}  // namespace
}  // namespace halvo::internal
