// The host's input gate: one controller admitted at a time, a new grant at each change of
// controller, and what the host still holds released when a controller is admitted or revoked.
#include "app/host/input/input_gate.h"

#include <mutex>
#include <string>
#include <vector>

#include "app/host/input/input_injector.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tvl {
namespace {

using ::testing::ElementsAre;

class RecordingBackend : public InputBackend {
 public:
  explicit RecordingBackend(std::vector<std::string>* sent) : sent_(sent) {}
  bool send(const InputRecord& record, int*) override {
    if (record.type == InputRecord::Type::kKey) {
      sent_->push_back(std::string(record.down ? "down " : "up ") + std::to_string(record.vk));
    }
    return true;
  }
  std::optional<uint64_t> attach() override { return 1; }
  DesktopLayout layout() override { return {0, 0, 1920, 1080, 1}; }
  bool setClipboardText(const std::string&) override { return true; }
  void sync() override {}

 private:
  std::vector<std::string>* sent_;
};

class InputGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InputInjector::setBackend(std::make_unique<RecordingBackend>(&sent_));
    InputInjector::releaseHeldInput("setup");
    setAuthorisedControllerPeer(-1);
    sent_.clear();
    setInjectLogObserver([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.push_back(line);
    });
  }
  void TearDown() override {
    setInjectLogObserver(nullptr);
    setAuthorisedControllerPeer(-1);
    InputInjector::setBackend(nullptr);
  }

  std::vector<std::string> sent_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(InputGateTest, AdmitsOneControllerAndRevokesIt) {
  InputInjector::keyEvent(65, true);  // held over from an earlier session
  admitControllerInput(7, "paired");
  EXPECT_EQ(authorisedControllerPeer(), 7);
  InputInjector::keyEvent(66, true);  // the controller's key, still down at the end
  revokeHostInput();
  EXPECT_EQ(authorisedControllerPeer(), -1);
  EXPECT_THAT(sent_, ElementsAre("down 65", "up 65", "down 66", "up 66"));
  std::lock_guard<std::mutex> lock(log_mutex_);
  EXPECT_THAT(log_, ElementsAre("InputInjector: releasing held input (paired): vk=65",
                                "InputInjector: releasing held input (revoke): vk=66"));
}

TEST_F(InputGateTest, EachChangeOfControllerMakesANewGrant) {
  auto grant = [] {
    std::lock_guard<std::mutex> lock(inputLock());
    return inputGrantLocked();
  };
  EXPECT_FALSE(grant());
  setAuthorisedControllerPeer(7);
  const std::optional<uint64_t> first = grant();
  ASSERT_TRUE(first);
  setAuthorisedControllerPeer(7);  // admitted again after a reconnect: the same grant
  EXPECT_EQ(grant(), first);
  setAuthorisedControllerPeer(-1);
  EXPECT_FALSE(grant());
  setAuthorisedControllerPeer(7);  // the same controller in a new session
  const std::optional<uint64_t> second = grant();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  setAuthorisedControllerPeer(8);
  EXPECT_NE(grant(), second);
}

}  // namespace
}  // namespace tvl
