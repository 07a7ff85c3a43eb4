// Two engines of the media library on loopback, each with its TransferManager bound as the
// application binds it: a large file each way, and a session cut at half that resumes after a
// new call. Needs an X display and a PulseAudio server for the engines (started here).
#include <stdlib.h>

#include <memory>

#include "app/transfer/transfer_util.h"
#include "tests/app/transfer/engine_link.h"
#include "tests/app/transfer/transfer_test_support.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/start_status.h"
#include "tests/support/test_display.h"
#include "tools/peer_server/peer_server.h"

namespace tvl_test {
namespace {

using tvl::TransferState;

// Bounds sign-in, calls and session changes; the waits for file content set longer limits of their
// own.
constexpr int kTimeoutMs = 60000;

// TOVRELA_TRANSFER_TEST_BYTES overrides the size of the large files (1 GiB).
uint64_t largeFileBytes() {
  const char* text = getenv("TOVRELA_TRANSFER_TEST_BYTES");
  // Parsing stops at the first character that is no digit, so "64MiB" means 64 bytes.
  return text != nullptr ? strtoull(text, nullptr, 10) : (1ull << 30);
}

// Runs the base fixture's two managers over real engines, which meet through a peer server started
// in this process. Each test body begins with the first call already up.
class EngineLoopbackTest : public TransferPairTest {
 protected:
  void SetUp() override {
    TransferPairTest::SetUp();
    const test_support::StartStatus shown = display_.start(320, 240);
    // A missing tool skips the test, while a tool that fails to start fails it. Either way SetUp
    // returns here and TearDown still runs, with links that may be null.
    if (shown.toolMissing()) GTEST_SKIP() << shown.message();
    ASSERT_TRUE(shown.ok()) << shown.message();
    // Set before the links start, so that the engines find this display.
    displayEnv_.set("DISPLAY", display_.name());
    const test_support::StartStatus sound = pulse_.start();
    if (sound.toolMissing()) GTEST_SKIP() << sound.message();
    ASSERT_TRUE(sound.ok()) << sound.message();
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;

    createManagers();
    // The names are crossed: each link looks for the name under which the other signs in.
    hostLink_ = std::make_unique<EngineLink>("host", "controller", loop_.get());
    controllerLink_ = std::make_unique<EngineLink>("controller", "host", loop_.get());
    const std::string logs = temp_.makeSubdir("logs");
    ASSERT_TRUE(hostLink_->start(server_.url(), logs));
    ASSERT_TRUE(controllerLink_->start(server_.url(), logs));
    // Bound before the call, so the texts sent at session start already go through the engines.
    hostLink_->bind(host_.get());
    controllerLink_->bind(controller_.get());
    ASSERT_TRUE(hostLink_->waitSignedIn(kTimeoutMs));
    ASSERT_TRUE(controllerLink_->waitSignedIn(kTimeoutMs));
    // Only the controller has to know its peer here, because it places the call; the host also
    // learns the caller's id from the incoming call.
    ASSERT_TRUE(controllerLink_->waitOtherSeen(kTimeoutMs));
    call(1);
  }

  void TearDown() override {
    // The links hold plain pointers to the managers and are signed in to the server, so they go
    // before both.
    hostLink_.reset();
    controllerLink_.reset();
    controller_.reset();
    host_.reset();
    server_.stop();
    TransferPairTest::TearDown();
  }

  // Calls the host and starts both sessions once the call is up and the host's first text is in.
  void call(int generation) {
    ASSERT_EQ(tovrela_engine_call_peer(controllerLink_->engine(), controllerLink_->otherPeerId()), 0);
    ASSERT_TRUE(controllerLink_->waitConnected(generation, kTimeoutMs))
        << "awaited the controller's call " << generation << " connected, saw " << controllerLink_->connectedCount();
    ASSERT_TRUE(hostLink_->waitConnected(generation, kTimeoutMs))
        << "awaited the host's call " << generation << " connected, saw " << hostLink_->connectedCount();
    // The move travels from host to controller, the same direction as the host's first text
    // awaited below.
    ASSERT_TRUE(controllerLink_->waitControlChannelFrom(*hostLink_, kTimeoutMs))
        << "awaited a pointer move of the host at the controller: the call's control channel never opened";
    controller_->onSessionStarted(true, "host-pc");
    host_->onSessionStarted(false, "controller-pc");
    ASSERT_TRUE(pumpUntil([&] { return controller_->peerCanBrowse(); }, kTimeoutMs))
        << "awaited the host's \"fs:cap=1\" at the controller over the open control channel; it never came";
  }

  // Waits until both links have counted the leave, then ends the sessions by hand, because the
  // links don't report connection changes to the managers.
  void hangUp(int generation) {
    ASSERT_EQ(tovrela_engine_hangup_peer(controllerLink_->engine()), 0);
    ASSERT_TRUE(hostLink_->waitLeft(generation, kTimeoutMs));
    ASSERT_TRUE(controllerLink_->waitLeft(generation, kTimeoutMs));
    controller_->onSessionEnded();
    host_->onSessionEnded();
  }

  test_support::XvfbDisplay display_;
  test_support::ScopedEnv displayEnv_;
  test_support::PulseServer pulse_;
  peer_server::PeerServer server_;
  std::unique_ptr<EngineLink> hostLink_, controllerLink_;
};

TEST_F(EngineLoopbackTest, LargeFilesArriveWholeEachWay) {
  const uint64_t size = largeFileBytes();
  const std::string up = makeFile("up.bin", size, 11);
  const std::string upHash = sha256OfFile(up);
  controller_->uploadToRemoteFolder({up}, "");
  const uint32_t upId = lastRecord(*controller_)->id;
  // The sender's record and the receiver's file are separate conditions, so both are awaited, for
  // up to 15 minutes.
  ASSERT_TRUE(pumpUntil([&] { return finished(*controller_, upId) && tvl::pathExists(hostDir_ + "/up.bin"); }, 900000));
  EXPECT_EQ(record(*controller_, upId)->state, TransferState::Done);
  EXPECT_EQ(lastRecord(*host_)->state, TransferState::Done);
  EXPECT_EQ(sha256OfFile(hostDir_ + "/up.bin"), upHash);
  // Both copies go before the second direction, so at the default size the disk holds about 2 GiB
  // at a time instead of 4.
  unlink(up.c_str());
  unlink((hostDir_ + "/up.bin").c_str());

  const std::string down = makeFile("down.bin", size, 12);
  const std::string downHash = sha256OfFile(down);
  host_->uploadToRemoteFolder({down}, "");
  const uint32_t downId = lastRecord(*host_)->id;
  ASSERT_TRUE(
      pumpUntil([&] { return finished(*host_, downId) && tvl::pathExists(controllerDir_ + "/down.bin"); }, 900000));
  EXPECT_EQ(record(*host_, downId)->state, TransferState::Done);
  EXPECT_EQ(sha256OfFile(controllerDir_ + "/down.bin"), downHash);
}

TEST_F(EngineLoopbackTest, CallEndedAtHalfResumesTheSameRecordAfterANewCall) {
  // Capped at 256 MiB, so the cut comes once the host has at least 128 MiB; a smaller override
  // still applies.
  const uint64_t size = std::min<uint64_t>(largeFileBytes(), 256ull << 20);
  const std::string path = makeFile("resume.bin", size, 13);
  const std::string hash = sha256OfFile(path);
  controller_->uploadToRemoteFolder({path}, "");
  const uint32_t id = lastRecord(*controller_)->id;
  ASSERT_TRUE(pumpUntil([&] {
    const auto r = lastRecord(*host_);
    // The host has no record until the transfer reaches it, so r is tested first.
    return r && r->doneBytes >= size / 2;
  }, 600000));
  // Each manager keeps its own record of the transfer, so both ids are held to check the same two
  // records after the new call.
  const uint32_t receiveId = lastRecord(*host_)->id;
  hangUp(1);
  // Queued, not Failed, is the state from which the next session picks the transfer up.
  ASSERT_TRUE(pumpUntil([&] { return record(*controller_, id)->state == TransferState::Queued; }, kTimeoutMs));
  EXPECT_EQ(record(*host_, receiveId)->state, TransferState::Queued);
  // Read after the sessions ended, since more bytes can arrive between the half mark and the
  // hang-up.
  const uint64_t kept = record(*host_, receiveId)->doneBytes;
  EXPECT_GE(kept, size / 2);

  call(2);
  ASSERT_TRUE(pumpUntil([&] { return finished(*controller_, id) && finished(*host_, receiveId); }, 600000));
  EXPECT_EQ(record(*controller_, id)->state, TransferState::Done);
  EXPECT_EQ(record(*host_, receiveId)->state, TransferState::Done);
  // A second record would mean that the transfer had started anew instead of resuming.
  EXPECT_EQ(host_->transfers().size(), 1u);
  EXPECT_EQ(sha256OfFile(hostDir_ + "/resume.bin"), hash);
  // A restart from zero would give the same hash, so the log has to show the exact offset the host
  // had kept.
  EXPECT_TRUE(logged("host", "offset=" + std::to_string(kept)));
}

}  // namespace
}  // namespace tvl_test
