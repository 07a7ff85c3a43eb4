// Headless Chromium, an independent stack, receives a screen share across the bottleneck: a peer
// holder with the library's encoder chain and field trials sends an Xvfb screen whose content
// changes wholesale every few seconds from the link's sender namespace, Chromium in the receiver
// namespace decodes it and reports its statistics. The picture must stay live: frames keep being
// decoded across the big changes.
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "c_api/sdk_process_setup.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "engine/halvo_video_track_source.h"
#include "engine/peer_holder.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "platform/linux/capture/desktop_capturer.h"
#include "runtime/internal_config.h"
#include "system_wrappers/include/field_trial.h"
#include "tests/src/engine/chromium_call_listener.h"
#include "tests/src/engine/peer_test_support.h"
#include "tests/src/webrtc_changes/bottleneck/bottleneck_call.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/http_test_server.h"
#include "tests/support/network_impairment.h"
#include "tests/support/test_display.h"

namespace bottleneck {
namespace {

using Side = test_support::NetworkImpairment::Side;

// Receives one video stream (and the holder's two channels) and posts the frames decoded, the
// picture size and the codec to /sample every half second.
const char kPage[] = R"html(<!doctype html>
<meta charset="utf-8">
<video id="video" autoplay muted playsinline></video>
<script src="/signaling.js"></script>
<script>
const report = (path, body) => fetch(path, {method: 'POST', body});
(async () => {
  try {
    const video = document.getElementById('video');
    const pc = await receiveVideoThroughListener(video);
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, 500));
      const stats = await pc.getStats();
      const sample = {framesDecoded: 0, codec: '', width: video.videoWidth, height: video.videoHeight,
                      nackCount: 0, fecPacketsRecovered: 0};
      stats.forEach((entry) => {
        if (entry.type !== 'inbound-rtp' || entry.kind !== 'video') return;
        sample.framesDecoded = entry.framesDecoded || 0;
        sample.nackCount = entry.nackCount || 0;
        sample.fecPacketsRecovered = entry.fecPacketsRecovered || 0;
        const used = entry.codecId && stats.get(entry.codecId);
        if (used) sample.codec = used.mimeType;
      });
      await report('/sample', JSON.stringify(sample));
    }
  } catch (error) {
    report('/error', String(error));
  }
})();
</script>
)html";

TEST(ChromiumBottleneckTest, ChromiumKeepsALivePictureOfAScreenShareAcrossTheBottleneck) {
  test_support::NetworkImpairment link;
  TOVRELA_START_OR_SKIP(link.start());
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(1920, 1080));
  setenv("DISPLAY", display.name().c_str(), 1);
  ScreenScene scene(display.name(), std::chrono::seconds(3));

  // The trials the C interface installs, once for this process.
  static const std::string trials = halvo::capi::buildFieldTrialText(halvo::InternalConfig::instance());
  webrtc::field_trial::InitFieldTrialsFromString(trials.c_str());

  // The page's server listens on the receiver's loopback, where the browser runs.
  test_support::HttpTestServer server;
  test_support::StartStatus served = test_support::StartStatus::Failed("not started");
  ASSERT_TRUE(link.runInside(Side::kReceiver, [&] { served = server.start(); }));
  TOVRELA_START_OR_SKIP(served);
  test_support::BrowserCallListener listener;
  server.serveFile("/video.html", kPage);
  listener.serveTo(server);
  for (const char* path : {"/offer", "/state", "/sample", "/error"}) {
    server.handle(path, [](const test_support::HttpRequest&) { return test_support::HttpResponse(); });
  }

  // The sending stack's threads start inside the sender's namespace, so its sockets are there.
  std::unique_ptr<test_support::RtcTestContext> context;
  ASSERT_TRUE(link.runInside(Side::kSender, [&] {
    context = std::make_unique<test_support::RtcTestContext>(
        "bottleneck", halvo::internal::createWebRTCVideoEncoderFactory({"H264"}));
  }));
  auto source = rtc::make_ref_counted<halvo::HalvoVideoTrackSource>();
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track =
      context->factory()->CreateVideoTrack("screen", source.get());
  auto holder = std::make_shared<halvo::PeerHolder>("chromium", context->factory(), context->configuration(),
                                                    nullptr, nullptr, &listener, "", track);
  ASSERT_TRUE(holder->hasPeerConnection());
  holder->setScreenTrack(track);

  std::unique_ptr<halvo::IDesktopCapturer> capturer = halvo::createDesktopCapturer();
  halvo::DesktopCaptureConfig config;
  config.fps = 30;
  config.captureCursor = false;
  ASSERT_EQ(capturer->initialize(config), 0);
  ASSERT_EQ(capturer->selectScreen(0), 0);
  capturer->setFrameCallback(
      [source](const std::shared_ptr<halvo::IVideoFrame>& frame) { source->deliverFrame(frame); });
  ASSERT_EQ(capturer->start(), 0);
  struct StopOnExit {
    halvo::IDesktopCapturer& capturer;
    halvo::PeerHolder& holder;
    ~StopOnExit() {
      capturer.stop();
      capturer.release();
      holder.dispose();
    }
  } stopOnExit{*capturer, *holder};

  test_support::HeadlessChromium chromium;
  chromium.setLauncher(link.execPrefix(Side::kReceiver));
  // FlexFEC as the library offers it; the browser never offers the library's own RTX-into-FEC.
  TOVRELA_START_OR_SKIP(chromium.start(server.url("/video.html"),
                                       {"--autoplay-policy=no-user-gesture-required",
                                        "--force-fieldtrials=WebRTC-FlexFEC-03-Advertised/Enabled/"
                                        "WebRTC-FlexFEC-03/Enabled/"}));
  auto offer = server.waitForRequest("/offer", test_support::kBrowserWait);
  ASSERT_TRUE(offer) << chromium.logTail();
  holder->setRemoteDescription(offer->body, "offer");
  holder->createAnswer();

  const auto errors = [&] {
    std::string text;
    for (const auto& request : server.requests()) {
      if (request.path == "/error" || request.path == "/state") text += request.body + "; ";
    }
    return text;
  };
  // Live: the count of decoded frames keeps rising while several big changes pass (one every 3 s),
  // sample after sample.
  const int bigChangesAtStart = scene.bigChanges();
  int lastDecoded = 0;
  int rises = 0;
  nlohmann::json last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while ((rises < 20 || scene.bigChanges() < bigChangesAtStart + 4) && std::chrono::steady_clock::now() < deadline) {
    auto sample = server.waitForRequest("/sample", test_support::kBrowserWait);
    ASSERT_TRUE(sample) << errors() << chromium.logTail();
    last = nlohmann::json::parse(sample->body);
    const int decoded = last["framesDecoded"].get<int>();
    if (decoded > lastDecoded && lastDecoded > 0) ++rises;
    lastDecoded = std::max(lastDecoded, decoded);
  }
  EXPECT_GE(rises, 20) << last.dump() << " " << errors();
  EXPECT_GE(scene.bigChanges(), bigChangesAtStart + 4);
  EXPECT_EQ(last["codec"], "video/H264") << last.dump();
  EXPECT_EQ(last["width"], 1920) << last.dump();
  EXPECT_EQ(last["height"], 1080) << last.dump();
  // The last samples still show new frames: the picture did not freeze at the end.
  int before = last["framesDecoded"].get<int>();
  bool grew = false;
  for (int i = 0; i < 20 && !grew; ++i) {
    auto sample = server.waitForRequest("/sample", test_support::kBrowserWait);
    ASSERT_TRUE(sample) << errors();
    grew = nlohmann::json::parse(sample->body)["framesDecoded"].get<int>() > before;
  }
  EXPECT_TRUE(grew) << "the picture froze";
  // The share took the impaired path.
  EXPECT_GT(link.delayedPackets(), 1000);
  EXPECT_GT(link.receivedBytes(), 1000000);
}

}  // namespace
}  // namespace bottleneck
