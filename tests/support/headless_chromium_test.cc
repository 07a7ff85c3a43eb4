/*
 * Runs a real browser against a local HTTP server and judges it by what its pages post back. The
 * fixture serves two pages and the paths they report to; a test starts the browser on one page,
 * waits for its report and then checks the body or the processes. The last test uses a server and
 * browser of its own and reads the merged flags from the process list.
 */
#include "tests/support/headless_chromium.h"

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"
#include "tests/support/http_test_server.h"

namespace test_support {
namespace {

using std::chrono::seconds;

constexpr auto kPageTimeout = seconds(60);

// The body carries the page's own path, so the report shows that the script ran and on which page.
constexpr char kReportPage[] = R"(<!doctype html>
<script>
fetch('/report', {method: 'POST', body: 'loaded ' + location.pathname});
</script>)";

// Two peer connections in the page, offer and answer with every candidate in them, one data
// channel message. Reports the candidates and what arrived.
constexpr char kLoopbackPage[] = R"(<!doctype html>
<script>
function gathered(pc) {
  return new Promise(resolve => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
  });
}
function candidates(sdp) {
  return sdp.split('\r\n').filter(l => l.startsWith('a=candidate:')).map(l => l.split(' ')[4]);
}
(async () => {
  const result = {};
  try {
    const a = new RTCPeerConnection();
    const b = new RTCPeerConnection();
    const channel = a.createDataChannel('probe');
    const received = new Promise(resolve => {
      b.ondatachannel = e => { e.channel.onmessage = m => resolve(m.data); };
    });
    channel.onopen = () => channel.send('ping over loopback');
    await a.setLocalDescription(await a.createOffer());
    await gathered(a);
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await gathered(b);
    await a.setRemoteDescription(b.localDescription);
    result.offerCandidates = candidates(a.localDescription.sdp);
    result.answerCandidates = candidates(b.localDescription.sdp);
    const late = new Promise(r => setTimeout(() => r(null), 30000));
    result.message = await Promise.race([received, late]);
  } catch (e) {
    result.error = String(e);
  }
  await fetch('/result', {method: 'POST', body: JSON.stringify(result)});
})();
</script>)";

class HeadlessChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(server_.start());
    server_.serveFile("/report.html", kReportPage);
    server_.serveFile("/loopback.html", kLoopbackPage);
    // The handlers only give the page's fetch an empty answer; the tests get the request itself
    // from waitForRequest().
    server_.handle("/report", [](const HttpRequest&) {
      return HttpResponse{204, "text/plain", "", {}};
    });
    server_.handle("/result", [](const HttpRequest&) {
      return HttpResponse{204, "text/plain", "", {}};
    });
  }

  HttpTestServer server_;
  // Declared after the server and so destroyed first: the browser is stopped while the server it
  // talks to still exists.
  HeadlessChromium chromium_;
};

TEST_F(HeadlessChromiumTest, LoadsAPageThatReportsBack) {
  TOVRELA_START_OR_SKIP(chromium_.start(server_.url("/report.html")));
  std::optional<HttpRequest> report = server_.waitForRequest("/report", kPageTimeout);
  ASSERT_TRUE(report.has_value()) << "no report; browser log:\n" << chromium_.logTail();
  EXPECT_EQ(report->body, "loaded /report.html");
  EXPECT_TRUE(chromium_.running());
}

TEST_F(HeadlessChromiumTest, WebRtcUsesPlainLoopbackHostCandidates) {
  TOVRELA_START_OR_SKIP(chromium_.start(server_.url("/loopback.html")));
  std::optional<HttpRequest> report = server_.waitForRequest("/result", kPageTimeout);
  ASSERT_TRUE(report.has_value()) << "no result; browser log:\n" << chromium_.logTail();
  // With exceptions turned off, a malformed body gives a discarded value, which the next check
  // reports together with the text.
  nlohmann::json result = nlohmann::json::parse(report->body, nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << report->body;
  // The page catches its own exceptions and posts them as "error", possibly without the candidate
  // lists, so this comes before the lists are read.
  ASSERT_FALSE(result.contains("error")) << report->body;
  for (const char* side : {"offerCandidates", "answerCandidates"}) {
    bool loopback = false;
    for (const auto& address : result[side]) {
      const std::string text = address.get<std::string>();
      EXPECT_EQ(text.find(".local"), std::string::npos) << side << " has an mDNS name: " << text;
      loopback |= text == "127.0.0.1";
    }
    EXPECT_TRUE(loopback) << side << " lacks 127.0.0.1: " << report->body;
  }
  // The page stops waiting for the message after 30 s and posts null, so a connection that never
  // opens fails here with the candidates in the output.
  EXPECT_EQ(result["message"], "ping over loopback") << report->body;
}

TEST_F(HeadlessChromiumTest, StopLeavesNoBrowserProcess) {
  TOVRELA_START_OR_SKIP(chromium_.start(server_.url("/report.html")));
  // Once the page reported, the browser has its renderer and helper processes up.
  ASSERT_TRUE(server_.waitForRequest("/report", kPageTimeout).has_value()) << chromium_.logTail();
  const std::string profile = chromium_.profileDir();
  // Shows that the search finds this browser by its profile path, without which the empty result
  // after stop() would prove nothing.
  EXPECT_FALSE(processesWithCommandLine(profile).empty());
  chromium_.stop();
  EXPECT_FALSE(chromium_.running());
  // processGroup() still gives the group after stop(), as it returns the id saved at start.
  EXPECT_FALSE(processGroupAlive(chromium_.processGroup()));
  // Searching by command line also finds a helper that had left the browser's process group.
  EXPECT_TRUE(processesWithCommandLine(profile).empty());
}

TEST(HeadlessChromiumFlagsTest, MergesFeatureListsInsteadOfReplacingThem) {
  HttpTestServer server;
  TOVRELA_START_OR_SKIP(server.start());
  server.serveFile("/x.html", "<p>x</p>");
  HeadlessChromium chromium;
  TOVRELA_START_OR_SKIP(chromium.start(server.url("/x.html"), {"--disable-features=Translate"}));
  // The defaults are added before the extra flags and joined by a comma, so "Translate" comes
  // second in a single flag.
  std::vector<pid_t> browser =
      processesWithCommandLine("--disable-features=WebRtcHideLocalIpsWithMdns,Translate");
  EXPECT_FALSE(browser.empty());
  // The merged value begins with the default feature, so this text matches only if the extra flag
  // was also passed on its own.
  EXPECT_TRUE(processesWithCommandLine("--disable-features=Translate ").empty());
}

}  // namespace
}  // namespace test_support
