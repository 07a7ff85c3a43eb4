/*
 * Lists playback and recording devices from a private sound server and checks their ids, names,
 * kinds and default flags. Sinks are given at server start, while sources are loaded later, so the
 * capture list is seen first empty and then filled. Each enumeration is a fresh snapshot, which is
 * why it is called again after the server changes.
 */
#include "platform/linux/audio/wasapi_endpoints.h"

#include <algorithm>

#include "gtest/gtest.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"

namespace halvo::internal {
namespace {

using test_support::PulseServer;

// Returns a pointer into the caller's list, or null if the id is absent. It is valid only while
// that vector lives and is not resized.
const WasapiEndpointInfo* findById(const std::vector<WasapiEndpointInfo>& list,
                                   const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.id == id; });
  return it == list.end() ? nullptr : &*it;
}

TEST(WasapiEndpointsTest, ListsSinksAndNonMonitorSourcesWithOneDefault) {
  PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"speakers"}, {"headset"}}));

  auto render = enumerateWasapiRenderEndpoints();
  ASSERT_EQ(render.size(), 2u);
  const WasapiEndpointInfo* speakers = findById(render, "speakers");
  ASSERT_NE(speakers, nullptr);
  EXPECT_TRUE(speakers->isDefault);
  EXPECT_FALSE(speakers->isCapture);
  EXPECT_EQ(speakers->kind, 0);
  EXPECT_FALSE(speakers->name.empty());
  // Checking speakers alone would miss a second entry also flagged as default.
  EXPECT_EQ(std::count_if(render.begin(), render.end(), [](auto& e) { return e.isDefault; }), 1);

  // Only the monitors exist: no microphone.
  EXPECT_TRUE(enumerateWasapiCaptureEndpoints().empty());

  ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=mic_one",
                            "source_properties=device.description=Mikrofon_Ä"})
                  .ok());
  ASSERT_TRUE(server.pactl({"load-module", "module-sine-source", "source_name=mic_two"}).ok());
  // Two sources with an explicit default let the flag be checked both ways: set on mic_two, clear
  // on mic_one.
  ASSERT_TRUE(server.pactl({"set-default-source", "mic_two"}).ok());
  auto capture = enumerateWasapiCaptureEndpoints();
  ASSERT_EQ(capture.size(), 2u);
  const WasapiEndpointInfo* one = findById(capture, "mic_one");
  const WasapiEndpointInfo* two = findById(capture, "mic_two");
  // Stops here on a missing entry, since both pointers are dereferenced below.
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->name, "Mikrofon_Ä") << "descriptions arrive as UTF-8";
  EXPECT_TRUE(one->isCapture);
  EXPECT_EQ(one->kind, 4);
  EXPECT_FALSE(one->isDefault);
  EXPECT_TRUE(two->isDefault);
}

TEST(WasapiEndpointsTest, NoServerGivesEmptyLists) {
  // The client library reads this variable to find its server; with no socket at that path the
  // connection fails, which must give empty lists and not an error.
  test_support::ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/tovrela-no-server");
  EXPECT_TRUE(enumerateWasapiRenderEndpoints().empty());
  EXPECT_TRUE(enumerateWasapiCaptureEndpoints().empty());
}

}  // namespace
}  // namespace halvo::internal
