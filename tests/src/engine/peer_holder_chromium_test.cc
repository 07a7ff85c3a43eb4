// A holder against a peer that nobody here wrote: Debian's Chromium, headless, runs a small page
// that opens the two negotiated channels and talks over them. Offer (from the page, with all its
// candidates), answer and the holder's candidates travel through the test's HTTP server.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/peer_holder.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/src/engine/chromium_call_listener.h"
#include "tests/src/engine/peer_test_support.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/http_test_server.h"

namespace halvo {
namespace {

using test_support::BrowserCallListener;
using test_support::kBrowserWait;

// Both channels are created with negotiated: true and fixed ids 0 and 1, so nothing announces them
// in-band: the page and the holder each make their own end, and the ends meet only if the ids
// agree. The handlers are set before connectThroughListener starts signaling, so no open event or
// early message is missed. The page posts what it receives back over HTTP, where the test can
// compare it.
const char kPage[] = R"html(<!doctype html>
<meta charset="utf-8">
<script src="/signaling.js"></script>
<script>
const report = (path, body) => fetch(path, {method: 'POST', body});
(async () => {
  try {
    const pc = new RTCPeerConnection();
    const control = pc.createDataChannel('remote-control', {negotiated: true, id: 0, ordered: true});
    const bulk = pc.createDataChannel('bulk-data', {negotiated: true, id: 1, ordered: true});
    bulk.binaryType = 'arraybuffer';
    control.onmessage = (e) => report('/got-text', e.data);
    bulk.onmessage = (e) => report('/got-binary', new Uint8Array(e.data));
    control.onopen = () => { control.send('hello from chromium'); report('/opened', 'remote-control'); };
    bulk.onopen = () => bulk.send(new Uint8Array([1, 2, 3, 250]));
    pc.onconnectionstatechange = () => report('/state', pc.connectionState);

    await connectThroughListener(pc);
  } catch (error) {
    report('/error', String(error));
  }
})();
</script>
)html";

TEST(PeerHolderChromiumTest, ExchangesTextAndBytesWithChromiumOverTheNegotiatedChannels) {
  test_support::HttpTestServer server;
  TOVRELA_START_OR_SKIP(server.start());
  BrowserCallListener listener;
  server.serveFile("/call.html", kPage);
  listener.serveTo(server);
  for (const char* path : {"/offer", "/opened", "/state", "/got-text", "/got-binary", "/error"}) {
    // An empty reply is enough, because the test reads the posted bodies through waitForRequest.
    // /state and /error are used only in the failure text below.
    server.handle(path, [](const test_support::HttpRequest&) { return test_support::HttpResponse(); });
  }

  test_support::RtcTestContext context("cr");
  auto holder = std::make_shared<PeerHolder>("chromium", context.factory(), context.configuration(),
                                             nullptr, nullptr, &listener, "", nullptr);
  ASSERT_TRUE(holder->hasPeerConnection());
  // An ASSERT returns from the test early, so disposal sits in a destructor. Declared after the
  // holder, context and listener, it runs before they are destroyed; the holder was given a plain
  // pointer to the listener.
  struct DisposeOnExit {
    PeerHolder& holder;
    ~DisposeOnExit() { holder.dispose(); }
  } disposeOnExit{*holder};

  test_support::HeadlessChromium chromium;
  TOVRELA_START_OR_SKIP(chromium.start(server.url("/call.html")));

  auto offer = server.waitForRequest("/offer", kBrowserWait);
  ASSERT_TRUE(offer) << chromium.logTail();
  // The answer is made from the page's offer, so the remote description has to be set first.
  holder->setRemoteDescription(offer->body, "offer");
  holder->createAnswer();

  auto opened = server.waitForRequest("/opened", kBrowserWait);
  ASSERT_TRUE(opened) << "errors: " << [&] {
    std::string text;
    for (const auto& request : server.requests()) {
      if (request.path == "/error" || request.path == "/state") text += request.body + "; ";
    }
    return text;
  }() << chromium.logTail();

  // Chromium to holder, on both channels.
  ASSERT_TRUE(listener.waitFor([](const auto& texts, const auto& binaries) {
    // Waiting for both lists to fill first keeps the next predicate from calling front() on an
    // empty one.
    return !texts.empty() && !binaries.empty();
  }));
  ASSERT_TRUE(listener.waitFor([](const auto& texts, const auto& binaries) {
    // The page's byte 250 is 0xfa here.
    return texts.front() == "hello from chromium" && binaries.front() == std::string("\x01\x02\x03\xfa", 4);
  }));

  // Holder to Chromium, on both channels.
  ASSERT_TRUE(holder->isControlChannelOpen());
  EXPECT_EQ(holder->sendControlText("hello from the holder"), PeerHolder::kSendOk);
  // The length is explicit because the first byte is zero: built from the literal alone, the
  // string would be empty.
  const std::string bytes("\x00\xff\x10", 3);
  EXPECT_EQ(holder->sendBulkData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            PeerHolder::kSendOk);
  auto text = server.waitForRequest("/got-text", kBrowserWait);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->body, "hello from the holder");
  auto binary = server.waitForRequest("/got-binary", kBrowserWait);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->body, bytes);
  // A channel that is not open gives -1. Zero or more shows that the bulk channel is still open,
  // whether or not it has drained.
  EXPECT_GE(holder->bulkChannelBufferedAmount(), 0);
}

}  // namespace
}  // namespace halvo
