// A holder sends a test display's screen, encoded by the library's encoder chain, to Debian's
// Chromium, headless, which decodes it, draws it to a canvas and reports the canvas's pixels
// and its receive statistics over HTTP.
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "encoder/webrtc_video_encoder_factory.h"
#include "engine/halvo_video_track_source.h"
#include "engine/peer_holder.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "platform/linux/capture/desktop_capturer.h"
#include "tests/src/engine/chromium_call_listener.h"
#include "tests/src/engine/peer_test_support.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/http_test_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_display.h"
#include "tests/support/x_pattern.h"

// Last: Xlib's macros (True, None, Status) clash with the templates above.
#include <X11/Xlib.h>

namespace halvo {
namespace {

using test_support::BrowserCallListener;
using test_support::kBrowserWait;

// The display, the pattern and the sampling points all use this size, and the received video must
// match it exactly.
constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;

// The page offers to receive one video stream (and the holder's two channels), plays it in a
// muted video element and posts a sample to /sample every quarter second: the frames decoded
// and the codec so far, the canvas size and the colours at POINTS (fractions of the picture).
const char kPageTemplate[] = R"html(<!doctype html>
<meta charset="utf-8">
<video id="video" autoplay muted playsinline></video>
<canvas id="canvas"></canvas>
<script src="/signaling.js"></script>
<script>
const points = POINTS;
const report = (path, body) => fetch(path, {method: 'POST', body});
(async () => {
  try {
    const video = document.getElementById('video');
    const pc = await receiveVideoThroughListener(video);

    const canvas = document.getElementById('canvas');
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, 250));
      const stats = await pc.getStats();
      let framesDecoded = 0;
      let codec = '';
      stats.forEach((entry) => {
        if (entry.type !== 'inbound-rtp' || entry.kind !== 'video') return;
        framesDecoded = entry.framesDecoded || 0;
        const used = entry.codecId && stats.get(entry.codecId);
        if (used) codec = used.mimeType;
      });
      const sample = {framesDecoded, codec, width: video.videoWidth, height: video.videoHeight, pixels: []};
      if (video.videoWidth > 0) {
        canvas.width = video.videoWidth;
        canvas.height = video.videoHeight;
        const context = canvas.getContext('2d', {willReadFrequently: true});
        context.drawImage(video, 0, 0);
        for (const [x, y] of points) {
          const pixel = context.getImageData(Math.floor(x * canvas.width), Math.floor(y * canvas.height), 1, 1).data;
          sample.pixels.push([pixel[0], pixel[1], pixel[2]]);
        }
      }
      await report('/sample', JSON.stringify(sample));
    }
  } catch (error) {
    report('/error', String(error));
  }
})();
</script>
)html";

// Compares red, green and blue separately, taking each from rgb by shifts of 16, 8 and 0. For
// 0x2060A0 the green value is 0x60 = 96, so a tolerance of 40 accepts 56 to 136. An exact match
// cannot be expected, since the colours pass through lossy video compression. The pixel must hold
// at least three numbers.
bool near(const nlohmann::json& pixel, uint32_t rgb, int tolerance) {
  for (int channel = 0; channel < 3; ++channel) {
    const int expected = static_cast<int>((rgb >> (16 - 8 * channel)) & 0xFF);
    if (std::abs(pixel[channel].get<int>() - expected) > tolerance) return false;
  }
  return true;
}

TEST(PeerHolderChromiumVideoTest, ChromiumDecodesAndDrawsTheTestDisplayTheHolderSendsAsH264) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(kScreenWidth, kScreenHeight));
  // The capturer below is given no display name, so DISPLAY has to name the test display before it
  // is created.
  const test_support::ScopedEnv displayEnv("DISPLAY", display.name());
  const std::vector<test_support::ColorRect> pattern =
      test_support::quadrantPattern(0, 0, kScreenWidth, kScreenHeight);
  // The pattern is drawn once, before capture starts, and the test draws nothing afterwards. The
  // frames counted at the end therefore come from an unchanged picture.
  test_support::drawPattern(display.connection(), DefaultRootWindow(display.connection()), pattern);

  nlohmann::json points = nlohmann::json::array();
  for (const test_support::ColorRect& rect : pattern) {
    // Takes the centre of each rectangle, away from the edges where compression mixes neighbouring
    // colours. A 320x240 rectangle at 0, 0 gives 160 / 640 = 0.25 and 120 / 480 = 0.25, which the
    // page turns back into pixel 160, 120 of a 640x480 picture. The points keep the pattern's
    // order, so pixel i of a sample belongs to rectangle i.
    points.push_back({(rect.x + rect.width / 2.0) / kScreenWidth, (rect.y + rect.height / 2.0) / kScreenHeight});
  }
  std::string page = kPageTemplate;
  // Replaces the first POINTS, six characters long, with the JSON text, which is also a valid
  // JavaScript array. The placeholder must stay the first occurrence of that word in the template.
  page.replace(page.find("POINTS"), 6, points.dump());

  test_support::HttpTestServer server;
  TOVRELA_START_OR_SKIP(server.start());
  BrowserCallListener listener;
  server.serveFile("/video.html", page);
  listener.serveTo(server);
  for (const char* path : {"/offer", "/state", "/sample", "/error"}) {
    // The page awaits the reply to each /sample before it takes the next one, so these answers
    // keep its loop running.
    server.handle(path, [](const test_support::HttpRequest&) { return test_support::HttpResponse(); });
  }

  // The engine's encoder chain, as its calls use it.
  test_support::RtcTestContext context("crv", internal::createWebRTCVideoEncoderFactory({"H264"}));
  auto source = rtc::make_ref_counted<HalvoVideoTrackSource>();
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track = context.factory()->CreateVideoTrack("screen", source.get());
  auto holder = std::make_shared<PeerHolder>("chromium", context.factory(), context.configuration(), nullptr,
                                             nullptr, &listener, "", track);
  ASSERT_TRUE(holder->hasPeerConnection());
  // The screen sender carries nothing until it is given its track here, even though the
  // constructor received the same track.
  holder->setScreenTrack(track);

  std::unique_ptr<IDesktopCapturer> capturer = createDesktopCapturer();
  DesktopCaptureConfig config;
  config.fps = 15;
  // A captured pointer would add pixels that the pattern does not have.
  config.captureCursor = false;
  ASSERT_EQ(capturer->initialize(config), 0);
  ASSERT_EQ(capturer->selectScreen(0), 0);
  // The callback is in place before start(), so the first frames have somewhere to go. It holds
  // its own reference to the source, which therefore lives as long as the callback does.
  capturer->setFrameCallback([source](const std::shared_ptr<IVideoFrame>& frame) { source->deliverFrame(frame); });
  ASSERT_EQ(capturer->start(), 0);
  // Runs on early returns from a failed ASSERT too. Capture stops before the holder is disposed,
  // so the source of frames ends before the connection that sends them.
  struct StopOnExit {
    IDesktopCapturer& capturer;
    PeerHolder& holder;
    ~StopOnExit() {
      capturer.stop();
      capturer.release();
      holder.dispose();
    }
  } stopOnExit{*capturer, *holder};

  test_support::HeadlessChromium chromium;
  // Nobody clicks in a headless page, so the flag lets the video start without a user gesture.
  TOVRELA_START_OR_SKIP(chromium.start(server.url("/video.html"), {"--autoplay-policy=no-user-gesture-required"}));
  auto offer = server.waitForRequest("/offer", kBrowserWait);
  ASSERT_TRUE(offer) << chromium.logTail();
  holder->setRemoteDescription(offer->body, "offer");
  holder->createAnswer();

  // Samples until one shows the pattern, then one more to see decoding go on.
  const auto errors = [&] {
    std::string text;
    for (const auto& request : server.requests()) {
      if (request.path == "/error" || request.path == "/state") text += request.body + "; ";
    }
    return text;
  };
  nlohmann::json matched;
  nlohmann::json last;
  // The deadline is checked only between samples, and each wait may itself last kBrowserWait, so
  // the loop can end up to one such wait later.
  const auto deadline = std::chrono::steady_clock::now() + kBrowserWait;
  while (matched.is_null() && std::chrono::steady_clock::now() < deadline) {
    auto sample = server.waitForRequest("/sample", kBrowserWait);
    ASSERT_TRUE(sample) << errors() << chromium.logTail();
    last = nlohmann::json::parse(sample->body);
    // The page sends an empty pixel list until the video has a size. Skipping those samples also
    // keeps the index below within range.
    if (last["pixels"].size() != pattern.size()) continue;
    bool all = true;
    // Every point must match within the same sample; colours that are right at different times do
    // not add up to a match.
    for (size_t i = 0; i < pattern.size(); ++i) all = all && near(last["pixels"][i], pattern[i].rgb, 40);
    if (all) matched = last;
  }
  ASSERT_FALSE(matched.is_null()) << "last sample " << last.dump() << " " << errors();
  EXPECT_EQ(matched["codec"], "video/H264");
  EXPECT_EQ(matched["width"], kScreenWidth);
  EXPECT_EQ(matched["height"], kScreenHeight);
  // This count is the baseline for the loop below. If it is 12, further samples of 12 keep the
  // loop waiting and 13 ends it, which shows that decoding went on after the matching picture.
  const int decoded = matched["framesDecoded"].get<int>();
  EXPECT_GT(decoded, 0);

  bool grew = false;
  // The limit extends the first deadline, so time the first loop left unused is available here as
  // well.
  while (!grew && std::chrono::steady_clock::now() < deadline + kBrowserWait) {
    auto sample = server.waitForRequest("/sample", kBrowserWait);
    ASSERT_TRUE(sample) << errors();
    grew = nlohmann::json::parse(sample->body)["framesDecoded"].get<int>() > decoded;
  }
  EXPECT_TRUE(grew);
}

}  // namespace
}  // namespace halvo
