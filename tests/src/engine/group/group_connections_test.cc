// One engine in two conferences at once, each publishing through a recording publisher: which
// of them publishes the camera as they come and go.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/src/engine/group/group_test_support.h"
#include "tests/support/temp_dir.h"

namespace group_test {
namespace {

using halvo::CALL_TYPE_GROUP;
using halvo::GroupSessionController;
using halvo::InteractiveEngineImpl;

// Each test gets a freshly initialized engine; conferences are set up directly on it, with no
// server join, and judged by the calls their FakePublisher recorded.
class GroupConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    halvo::EngineConfig config;
    config.appId = "group-connections";
    config.logDir = logs_.path();
    ASSERT_EQ(engine_.initialize(config), 0);
  }
  void TearDown() override { engine_.release(); }

  // A joined conference whose controller publishes into `shared`.
  InteractiveEngineImpl::ConnectionRef conference(const std::string& id, std::shared_ptr<FakePublisher::Shared> shared) {
    const auto connection = engine_.ensureChannel(id);
    connection->callType.store(CALL_TYPE_GROUP);
    engine_.setJoined(connection, true);
    GroupSessionController::Options options;
    // The lambda holds its own reference to `shared`, so the record stays readable after the
    // publisher is gone.
    options.makePublisher = [shared]() -> std::unique_ptr<halvo::GroupPublisher> {
      return std::make_unique<FakePublisher>(shared);
    };
    auto controller = std::make_shared<GroupSessionController>(std::move(options));
    // EXPECT, because ASSERT cannot be used in a function that returns a value. Publishing starts
    // before the engine is given the controller.
    EXPECT_TRUE(controller->startPublish("http://media/whip/" + id, halvo::StreamingConfig(), 0));
    engine_.setGroupController(connection, controller);
    return connection;
  }

  // The value of the last call named `name` ("videoSend", "camera") that the publisher got.
  static std::string last(FakePublisher::Shared& shared, const std::string& name) {
    std::string value;
    for (const std::string& call : shared.snapshot()) {
      // Matches only at the start and includes the "=", so a longer name sharing the prefix is not
      // taken: "videoSend=1" gives "1". Later matches overwrite earlier ones; with none the result
      // is empty.
      if (call.rfind(name + "=", 0) == 0) value = call.substr(name.size() + 1);
    }
    return value;
  }

  // Declared before `engine_`, so the configuration and the log folder are destroyed after it.
  test_support::ScopedInternalConfig internalConfig_;
  test_support::TempDir logs_{"group-connections"};
  InteractiveEngineImpl engine_;
};

TEST_F(GroupConnectionsTest, LeavingTheConferenceThatPublishesTheCameraHandsItToTheNext) {
  auto first = std::make_shared<FakePublisher::Shared>();
  auto second = std::make_shared<FakePublisher::Shared>();
  conference("a-conf", first);
  conference("b-conf", second);
  ASSERT_EQ(engine_.setCameraEnabled(true), 0);
  EXPECT_EQ(last(*first, "camera"), "1");
  EXPECT_EQ(last(*first, "videoSend"), "1");
  EXPECT_EQ(last(*second, "camera"), "0");
  EXPECT_EQ(last(*second, "videoSend"), "0");

  // Until here a-conf has the camera and b-conf has been told "0" for both values, so the "1"s
  // below can only come from this leave.
  ASSERT_EQ(engine_.leaveChannelEx("a-conf"), 0);
  test_support::flushControl(engine_);
  EXPECT_EQ(last(*second, "camera"), "1");
  EXPECT_EQ(last(*second, "videoSend"), "1") << "the remaining conference got the camera but may not send it";
}

}  // namespace
}  // namespace group_test
