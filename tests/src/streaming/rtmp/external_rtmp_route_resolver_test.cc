/*
 * Checks how RTMP URLs are parsed and rebuilt, how identity texts are cleaned, and how a routing
 * service is asked where a stream should connect. The URL and identity tests call the functions
 * directly. The route tests script one answer on a local proxy, send a real HTTP request to it and
 * compare the decision and error that reach the callback. Some also read back the request that the
 * proxy received.
 */
#include "streaming/rtmp/external_rtmp_route_resolver.h"

#include <string>

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"
#include "tools/routing_proxy/routing_proxy.h"

namespace halvo::internal {
namespace {

using nlohmann::json;

constexpr char kExternal[] = "/live/sdk/node-ip/external";

// Holds what the callback delivered. `calls` lets a test see that the callback ran exactly once,
// on failures as well as on success.
struct Outcome {
  int calls = 0;
  RouteDecision decision;
  std::string error;
};

TEST(ParseRtmpUrlTest, TakesRtmpUrlsApart) {
  struct Case {
    std::string url;
    bool ok;
    RtmpUrlParts parts;
  };
  // The first row drops the user part and the fragment, lower-cases the host and removes its final
  // dot. A URL without a port gives 0, and one without a path gives "/". An unclosed bracket, a
  // port with a letter, a colon with no port after it, and a missing or different scheme are all
  // refused.
  const Case cases[] = {
      {"rtmp://user:pw@Live.Example.COM.:1935/app/stream?key=k1#frag", true,
       {"rtmp", "live.example.com", 1935, "/app/stream", "key=k1"}},
      {"RTMPS://[2001:db8::1]:8443/app/s", true, {"rtmps", "2001:db8::1", 8443, "/app/s", ""}},
      {"rtmps://[2001:db8::1]/app", true, {"rtmps", "2001:db8::1", 0, "/app", ""}},
      {"rtmps://live.example", true, {"rtmps", "live.example", 0, "/", ""}},
      {"rtmp://live.example/app/s#only-fragment", true, {"rtmp", "live.example", 0, "/app/s", ""}},
      {"rtmp://[2001:db8::1:1935/app", false, {}},
      {"rtmp://live.example:19x5/app", false, {}},
      {"rtmp://live.example:/app", false, {}},
      {"http://live.example/app", false, {}},
      {"https://live.example/app", false, {}},
      {"live.example/app", false, {}},
      {"rt", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RtmpUrlParts parts;
    // A marker that must survive a refused URL: the parser may write to its output only when it
    // succeeds.
    parts.host = "untouched";
    ASSERT_EQ(parseRtmpUrl(c.url, &parts), c.ok);
    if (!c.ok) {
      EXPECT_EQ(parts.host, "untouched");
      continue;
    }
    EXPECT_EQ(parts.scheme, c.parts.scheme);
    EXPECT_EQ(parts.host, c.parts.host);
    EXPECT_EQ(parts.port, c.parts.port);
    EXPECT_EQ(parts.path, c.parts.path);
    EXPECT_EQ(parts.query, c.parts.query);
  }
}

// The port is left out when it is 0 or the default of the scheme, 1935 for rtmp and 443 for rtmps,
// so 1935 stays in an rtmps URL. The port in the parts is not used, and an IPv6 host gets brackets
// only if it has none.
TEST(BuildRoutedUrlTest, KeepsPathAndQueryAndDropsDefaultPorts) {
  const RtmpUrlParts rtmp{"rtmp", "live.example", 1935, "/app/s", "key=k1"};
  const RtmpUrlParts rtmps{"rtmps", "live.example", 0, "/app/s", ""};
  EXPECT_EQ(buildRoutedUrl(rtmp, "10.0.0.5", 19350), "rtmp://10.0.0.5:19350/app/s?key=k1");
  EXPECT_EQ(buildRoutedUrl(rtmp, "10.0.0.5", 1935), "rtmp://10.0.0.5/app/s?key=k1");
  EXPECT_EQ(buildRoutedUrl(rtmp, "2001:db8::5", 1936), "rtmp://[2001:db8::5]:1936/app/s?key=k1");
  EXPECT_EQ(buildRoutedUrl(rtmp, "[2001:db8::5]", 0), "rtmp://[2001:db8::5]/app/s?key=k1");
  EXPECT_EQ(buildRoutedUrl(rtmps, "edge.example", 443), "rtmps://edge.example/app/s");
  EXPECT_EQ(buildRoutedUrl(rtmps, "edge.example", 1935), "rtmps://edge.example:1935/app/s");
}

TEST(ExternalRouteResolverIdentityTest, CleansEveryText) {
  // The channel is lower-cased and loses its spaces and "!", control characters vanish from the
  // install id, and outer blanks are trimmed. The empty package becomes "unknown", the platform
  // "linux" becomes "windows", and 70 characters of version are cut to 64. In the literal, the
  // space after \x7f also ends the escape, which would otherwise take in the digits.
  const ExternalRouteResolver identity(" Tovrela Beta!", "  id\x01\x7f 42\t", "", "linux",
                                       std::string(70, 'v'));
  EXPECT_EQ(identity.sdkChannel(), "tovrelabeta");
  EXPECT_EQ(identity.installId(), "id 42");
  EXPECT_EQ(identity.appPackage(), "unknown");
  EXPECT_EQ(identity.platform(), "windows");
  EXPECT_EQ(identity.sdkVersion(), std::string(64, 'v'));

  // A channel that starts with a digit or has a single letter is replaced as a whole by the
  // fallback name, not repaired.
  EXPECT_EQ(ExternalRouteResolver("7channel", "x", "p", "android", "").sdkChannel(), "darizidavu");
  EXPECT_EQ(ExternalRouteResolver("a", "x", "p", "mac", "").sdkChannel(), "darizidavu");
  EXPECT_EQ(ExternalRouteResolver("a", "x", "p", "mac", "").platform(), "mac");
  EXPECT_EQ(ExternalRouteResolver("a", "x", "p", "mac", " \t").sdkVersion(), "0.0.0");
  EXPECT_EQ(cleanIdentityText("\t\t", 128, "unknown"), "unknown");
}

// Each test gets its own running proxy and parts_ from a URL with a port and a query, so the tests
// can follow what becomes of both.
class ConfirmRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(proxy_.start(&error)) << error;
    ASSERT_TRUE(parseRtmpUrl("rtmp://Live.Example:1935/app/stream?key=secret", &parts_));
  }

  // Takes the route by value because it adds the path to it. The table then holds this one route,
  // and a test may call this again while the proxy runs.
  void answer(json route) {
    route["path"] = kExternal;
    proxy_.setTable({{"routes", json::array({route})}});
  }

  // The callback writes to a local variable through a reference, so it has to run before
  // confirmRoute returns. A call made later would find that variable gone.
  Outcome confirm(const std::string& base) {
    Outcome outcome;
    ExternalRouteResolver::confirmRoute(base, parts_, "tovrela", "install-1", "player.bin", "windows", "1.0.0",
                                        [&](const RouteDecision& decision, const std::string& error) {
                                          ++outcome.calls;
                                          outcome.decision = decision;
                                          outcome.error = error;
                                        });
    return outcome;
  }

  tovrela_tools::RoutingProxy proxy_;
  RtmpUrlParts parts_;
};

TEST_F(ConfirmRouteTest, PassthroughIsReportedWithTheEchoedRequestId) {
  // The scripted body has no request_id. The flag makes the proxy add the one from the request,
  // without which the answer would be refused as a mismatch.
  answer({{"echo_request_id", true}, {"body", {{"protocol_version", 1}, {"route_mode", "passthrough"}}}});
  test_support::LogCapture log;
  const Outcome outcome = confirm(proxy_.baseUrl());
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.decision.routeMode, kRoutePassthrough);
  EXPECT_EQ(outcome.decision.protocolVersion, 1);

  const tovrela_tools::ScriptedRequest request = proxy_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
  const json sent = json::parse(request.body);
  EXPECT_EQ(outcome.decision.requestId, sent["request_id"]);
  EXPECT_EQ(sent["request_id"].get<std::string>().size(), 36u);
  // Compact, members sorted by name, the port present, the stream key of the query never sent.
  json expected = {{"app_package", "player.bin"}, {"host", "live.example"}, {"install_id", "install-1"},
                   {"platform", "windows"},       {"port", 1935},           {"protocol_version", 1},
                   {"request_id", sent["request_id"]}, {"resource_path", "/app/stream"}, {"scheme", "rtmp"},
                   {"sdk_channel", "tovrela"},    {"sdk_version", "1.0.0"}};
  // Compares the text and not the parsed values, so a change in spacing or member order fails here
  // too.
  EXPECT_EQ(request.body, expected.dump());
  EXPECT_EQ(request.body.find("secret"), std::string::npos);
  EXPECT_TRUE(log.contains("[ExtRouteDBG] POST " + proxy_.baseUrl() + kExternal + " body=" + request.body,
                           rtc::LS_WARNING));
}

TEST_F(ConfirmRouteTest, SinkNamesTheHostAndPortToConnectTo) {
  answer({{"echo_request_id", true},
          {"body", {{"protocol_version", 1}, {"route_mode", "sink"}, {"connect_host", "10.0.0.5"},
                    {"connect_port", 19350}}}});
  const Outcome outcome = confirm(proxy_.baseUrl());
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.decision.routeMode, kRouteSink);
  EXPECT_EQ(outcome.decision.connectHost, "10.0.0.5");
  EXPECT_EQ(outcome.decision.connectPort, 19350);
  // Only the host and port come from the answer. Path and query are taken from parts_, so the
  // stream key returns to the URL although the proxy never received it.
  EXPECT_EQ(buildRoutedUrl(parts_, outcome.decision.connectHost, outcome.decision.connectPort),
            "rtmp://10.0.0.5:19350/app/stream?key=secret");
}

TEST_F(ConfirmRouteTest, PortIsLeftOutWhenTheUrlHasNone) {
  // Replaces the parts from SetUp. The parser gives port 0 here, and the request then leaves the
  // member out instead of sending 0.
  ASSERT_TRUE(parseRtmpUrl("rtmps://live.example/app", &parts_));
  answer({{"echo_request_id", true}, {"body", {{"protocol_version", 1}, {"route_mode", "passthrough"}}}});
  confirm(proxy_.baseUrl());
  EXPECT_FALSE(json::parse(proxy_.requests().at(0).body).contains("port"));
}

TEST_F(ConfirmRouteTest, RejectedAnswersReachTheCallbackWithTheirReason) {
  struct Case {
    const char* name;
    json route;
    std::string error;
  };
  // Valid but for the missing connect_port. One row uses it as it is, and the others add a faulty
  // port through sink_with.
  const json ok_sink = {{"protocol_version", 1}, {"route_mode", "sink"}, {"connect_host", "10.0.0.5"}};
  // Works on a copy, so no row changes the base for the next one.
  auto sink_with = [&](const json& extra) {
    json body = ok_sink;
    body.update(extra);
    return body;
  };
  // A bad mode, host, port or version and a body that isn't JSON share one error text. The two
  // rows about the request id have otherwise valid bodies and differ only in lacking the echo, so
  // they fail on the id alone. A 502 puts its status and body into the error.
  const Case cases[] = {
      {"unknown mode", {{"echo_request_id", true}, {"body", {{"protocol_version", 1}, {"route_mode", "deny"}}}},
       "Invalid response JSON"},
      {"sink without port", {{"echo_request_id", true}, {"body", ok_sink}}, "Invalid response JSON"},
      {"sink with a text port",
       {{"echo_request_id", true}, {"body", sink_with({{"connect_port", "1935"}})}},
       "Invalid response JSON"},
      {"sink with port 0", {{"echo_request_id", true}, {"body", sink_with({{"connect_port", 0}})}},
       "Invalid response JSON"},
      {"sink with an empty host",
       {{"echo_request_id", true},
        {"body", {{"protocol_version", 1}, {"route_mode", "sink"}, {"connect_host", ""}, {"connect_port", 1}}}},
       "Invalid response JSON"},
      {"no protocol version", {{"echo_request_id", true}, {"body", {{"route_mode", "passthrough"}}}},
       "Invalid response JSON"},
      {"protocol version as text",
       {{"echo_request_id", true}, {"body", {{"protocol_version", "1"}, {"route_mode", "passthrough"}}}},
       "Invalid response JSON"},
      {"not JSON", {{"body_text", "passthrough"}}, "Invalid response JSON"},
      {"another request id",
       {{"body", {{"protocol_version", 1}, {"route_mode", "passthrough"}, {"request_id", "other"}}}},
       "request_id mismatch"},
      {"no request id", {{"body", {{"protocol_version", 1}, {"route_mode", "passthrough"}}}}, "request_id mismatch"},
      {"error status", {{"status", 502}, {"body_text", "upstream down"}}, "HTTP 502: upstream down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.route);
    const Outcome outcome = confirm(proxy_.baseUrl());
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, c.error);
    // A refused answer leaves nothing of itself in the decision: the row with the empty host sends
    // port 1, yet the port must be 0. The protocol version is 1 even where the answer had none.
    EXPECT_EQ(outcome.decision.routeMode, kRouteRejected);
    EXPECT_EQ(outcome.decision.protocolVersion, 1);
    EXPECT_EQ(outcome.decision.requestId, "");
    EXPECT_EQ(outcome.decision.connectHost, "");
    EXPECT_EQ(outcome.decision.connectPort, 0);
  }
}

TEST_F(ConfirmRouteTest, UnreachableProxyIsAFailedRequest) {
  // Taken while the proxy still runs, so the request goes to an address where nothing listens any
  // more.
  const std::string base = proxy_.baseUrl();
  proxy_.stop();
  const Outcome outcome = confirm(base);
  EXPECT_EQ(outcome.calls, 1);
  // With no response there is no status to name, so the text differs from the "HTTP 502: ..." form
  // of an answered request.
  EXPECT_EQ(outcome.error, "HTTP request failed");
  EXPECT_EQ(outcome.decision.routeMode, kRouteRejected);
}

}  // namespace
}  // namespace halvo::internal
