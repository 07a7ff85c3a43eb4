// The H.264 formats the factory offers against what Debian's Chromium, headless, offers to send.
#include <string>
#include <utility>
#include <vector>

#include "encoder/webrtc_video_encoder_factory.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/support/headless_chromium.h"
#include "tests/support/http_test_server.h"

namespace halvo::internal {
namespace {

// The script runs while the page loads, so opening the page is enough to trigger the request. The
// relative /caps address sends it back to the server that served the page, as one JSON array of
// strings.
const char kPage[] = R"html(<!doctype html>
<meta charset="utf-8">
<script>
const codecs = RTCRtpSender.getCapabilities('video').codecs.filter(c => c.mimeType === 'video/H264');
fetch('/caps', {method: 'POST', body: JSON.stringify(codecs.map(c => c.sdpFmtpLine))});
</script>
)html";

// (profile-level-id, packetization-mode) of an fmtp line or a format's parameters.
using Key = std::pair<std::string, std::string>;

// Takes the text between the first "name=" and the next semicolon. With
// "packetization-mode=1;profile-level-id=42e01f", asking for packetization-mode gives "1".
std::string field(const std::string& line, const std::string& name) {
  const size_t at = line.find(name + "=");
  if (at == std::string::npos)
    return "0";  // packetization-mode absent means 0
  const size_t start = at + name.size() + 1;
  // For the last parameter find returns npos; npos minus start is still longer than the rest, so
  // substr stops at the end of the line.
  return line.substr(start, line.find(';', start) - start);
}

TEST(ChromiumH264CapabilitiesTest, FactoryFormatsEqualChromiumsH264SendFormats) {
  test_support::HttpTestServer server;
  TOVRELA_START_OR_SKIP(server.start());
  server.serveFile("/caps.html", kPage);
  // Registered before the browser starts, because the page posts as soon as it loads.
  server.handle("/caps", [](const test_support::HttpRequest&) { return test_support::HttpResponse(); });
  test_support::HeadlessChromium chromium;
  TOVRELA_START_OR_SKIP(chromium.start(server.url("/caps.html")));
  auto caps = server.waitForRequest("/caps", std::chrono::milliseconds(60000));
  ASSERT_TRUE(caps) << chromium.logTail();

  // A vector rather than a set, so order and duplicates count in the comparison.
  std::vector<Key> chromiumFormats;
  for (const std::string& line : nlohmann::json::parse(caps->body).get<std::vector<std::string>>())
    chromiumFormats.emplace_back(field(line, "profile-level-id"), field(line, "packetization-mode"));
  WebRTCVideoEncoderFactory factory({"H264"});
  std::vector<Key> ours;
  // at() throws for a missing parameter, so the factory has to state packetization-mode even when
  // it is 0.
  for (const webrtc::SdpVideoFormat& format : factory.GetSupportedFormats())
    ours.emplace_back(format.parameters.at("profile-level-id"), format.parameters.at("packetization-mode"));
  // The same six, in the same order.
  EXPECT_EQ(ours, chromiumFormats) << caps->body;
}

}  // namespace
}  // namespace halvo::internal
