#include "platform/linux/audio/audio_packet_pacer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace halvo::internal {
namespace {

constexpr int64_t kMs = 1000000;

// A pacer of 10 ms packets of mono 1 kHz audio (10 frames a packet), holding at most 3 s, fed with
// samples that count up so that order and loss show.
class PacerTest : public ::testing::Test {
 protected:
  void SetUp() override { pacer_.configure(1000, 1, 10, 3000); }

  void push(int frames, int64_t nowMs) {
    std::vector<int16_t> samples(frames);
    for (int16_t& sample : samples) sample = next_++;
    pacer_.push(samples.data(), frames, nowMs * kMs);
  }
  // Packets delivered at `nowMs`.
  int deliver(int64_t nowMs) {
    int packets = 0;
    pacer_.deliverDue(nowMs * kMs, [&](const int16_t* samples, int frames) {
      EXPECT_EQ(frames, 10);
      for (int i = 0; i < frames; ++i) EXPECT_EQ(samples[i], delivered_++);
      ++packets;
    });
    return packets;
  }

  AudioPacketPacer pacer_;
  int16_t next_ = 0;
  int16_t delivered_ = 0;
};

// Two seconds posted at once leave one packet every 10 ms, not all at once.
TEST_F(PacerTest, ALumpGoesOnAtThePaceOfTheAudio) {
  push(2000, 0);
  EXPECT_EQ(deliver(0), 1);
  EXPECT_EQ(pacer_.nextDueNs(), 10 * kMs);
  EXPECT_EQ(deliver(9), 0);
  EXPECT_EQ(deliver(10), 1);
  EXPECT_EQ(deliver(1000), 99);
  // The next lump comes a few milliseconds after the first ran out: its late packets catch up at
  // once and the rest keep the first lump's phase.
  EXPECT_EQ(deliver(1990), 99);
  EXPECT_EQ(pacer_.nextDueNs(), -1);
  push(2000, 2004);
  EXPECT_EQ(deliver(2004), 1);
  EXPECT_EQ(pacer_.nextDueNs(), 2010 * kMs);
  EXPECT_EQ(deliver(3995), 199);
  EXPECT_EQ(delivered_, 4000);
}

// Audio that comes in real time goes on as it comes; after a pause the timeline starts again, so
// what follows the pause is not rushed.
TEST_F(PacerTest, RealTimeAudioIsNotHeldAndAPauseStartsANewTimeline) {
  for (int64_t t = 0; t < 100; t += 10) {
    push(10, t + 3);
    EXPECT_EQ(deliver(t + 3), 1) << t;
  }
  push(500, 900);  // after 800 ms of nothing, half a second at once
  EXPECT_EQ(deliver(900), 1);
  EXPECT_EQ(deliver(1000), 10);
  EXPECT_EQ(deliver(1390), 39);
}

// A partial packet waits for the rest of its samples.
TEST_F(PacerTest, APartialPacketWaitsForTheRest) {
  push(15, 0);
  EXPECT_EQ(deliver(0), 1);
  EXPECT_EQ(pacer_.nextDueNs(), -1);
  EXPECT_EQ(pacer_.queuedFrames(), 5);
  push(5, 10);
  EXPECT_EQ(deliver(10), 1);
  EXPECT_EQ(pacer_.queuedFrames(), 0);
}

// A source whose clock runs fast keeps at most the hold limit waiting: the excess goes on at once
// and the rest come closer to now.
TEST_F(PacerTest, NoMoreThanTheHoldLimitWaits) {
  push(3500, 0);
  EXPECT_EQ(deliver(0), 50);
  EXPECT_EQ(pacer_.queuedFrames(), 3000);
  EXPECT_EQ(pacer_.nextDueNs(), 10 * kMs);
  pacer_.reset();
  EXPECT_EQ(pacer_.queuedFrames(), 0);
  EXPECT_EQ(pacer_.nextDueNs(), -1);
}

// A capture device on a fake monotonic clock, at the capturer's format (48 kHz stereo, 10 ms
// packets, 3 s held at most). It makes its audio on its own clock, `ppm` fast (positive) or slow
// against the monotonic one, and posts each `chunkMs` of it once made, up to `jitterMs` late; the
// first post carries `leadMs` more, which it had before it started. The pacer is asked for due
// packets at every post and every due time, as the capture thread does.
struct Device {
  int ppm = 0;
  int chunkMs = 10;
  int leadMs = 0;
  int jitterMs = 0;
};

constexpr int kRate = 48000;
constexpr int kPeriod = 480;

class DeviceRun {
 public:
  struct Call {
    int64_t atNs = 0;
    int packets = 0;
    int64_t before = 0;  // frames handed on before the call
  };

  DeviceRun(const Device& device, int64_t durationNs) {
    pacer_.configure(kRate, 2, kPeriod, 3 * kRate);
    const int chunkFrames = kRate / 1000 * device.chunkMs;
    const std::vector<int16_t> samples(static_cast<size_t>(kRate / 1000 * device.leadMs + chunkFrames) * 2);
    uint32_t random = 1;
    int64_t made = 0;  // frames posted
    for (int64_t chunk = 0;; ++chunk) {
      // Made on the device's clock; posted once the chunk's last frame is made.
      const int64_t deviceNs = (chunk + 1) * device.chunkMs * 1000000;
      random = random * 1664525 + 1013904223;
      const int64_t jitterNs = device.jitterMs == 0 ? 0 : (random >> 8) % (device.jitterMs * 1000000);
      const int64_t postNs = deviceNs * 1000000 / (1000000 + device.ppm) + jitterNs;
      if (postNs > durationNs) break;
      while (pacer_.nextDueNs() >= 0 && pacer_.nextDueNs() <= postNs) deliver(std::max(pacer_.nextDueNs(), nowNs_));
      nowNs_ = postNs;
      const int frames = chunk == 0 ? static_cast<int>(samples.size() / 2) : chunkFrames;
      made += frames;
      posted_.push_back({made, postNs});
      pacer_.push(samples.data(), frames, postNs);
      deliver(postNs);
    }
  }

  // How long the audio of each packet waited in the pacer, from the post of its last frame.
  int64_t longestWaitNs(int64_t fromNs) const {
    int64_t longest = 0;
    for (const Handed& packet : handed_) {
      if (packet.atNs >= fromNs) longest = std::max(longest, packet.atNs - packet.postedNs);
    }
    return longest;
  }
  const std::vector<Call>& calls() const { return calls_; }
  int packetsInOneCall() const {
    int most = 0;
    for (const Call& call : calls_) most = std::max(most, call.packets);
    return most;
  }

 private:
  struct Posted {
    int64_t framesSoFar = 0;
    int64_t atNs = 0;
  };
  struct Handed {
    int64_t atNs = 0;
    int64_t postedNs = 0;
  };

  void deliver(int64_t nowNs) {
    Call call{nowNs, 0, handedFrames_};
    pacer_.deliverDue(nowNs, [&](const int16_t*, int frames) {
      handedFrames_ += frames;
      const auto post = std::lower_bound(posted_.begin(), posted_.end(), handedFrames_,
                                         [](const Posted& p, int64_t frame) { return p.framesSoFar < frame; });
      handed_.push_back({nowNs, post->atNs});
      ++call.packets;
    });
    calls_.push_back(call);
  }

  AudioPacketPacer pacer_;
  int64_t nowNs_ = 0;
  int64_t handedFrames_ = 0;
  std::vector<Posted> posted_;
  std::vector<Handed> handed_;
  std::vector<Call> calls_;
};

std::string describe(const Device& device) {
  return std::to_string(device.ppm) + " ppm, " + std::to_string(device.chunkMs) + " ms posts up to " +
         std::to_string(device.jitterMs) + " ms late, " + std::to_string(device.leadMs) + " ms at the start";
}

constexpr int64_t kSecond = 1000 * kMs;

// A device clock some ppm apart from the monotonic one, for an hour: the audio waits no longer
// at the end than at the start. A fast device's audio would otherwise pile up at 0.36 s an hour.
TEST(PacerDeviceClockTest, AClockApartFromTheMonotonicOneAddsNoGrowingDelay) {
  for (const Device& device : {Device{100, 10, 0, 0}, Device{-100, 10, 0, 0}, Device{100, 10, 0, 3},
                               Device{-100, 10, 0, 3}, Device{100, 20, 0, 0}}) {
    const DeviceRun run(device, 3600 * kSecond);
    // A 20 ms post goes on as two packets, the second a period later.
    const int64_t spread = (device.chunkMs - 10) * kMs;
    EXPECT_LT(run.longestWaitNs(0), spread + 20 * kMs)
        << "ns the longest wait of a packet in the hour, " << describe(device);
  }
}

// A device that had half a second before it started and then posts in real time: that half
// second goes on a little faster than real time until it is gone, not kept as a fixed delay.
TEST(PacerDeviceClockTest, ALumpAtTheStartIsNotKeptAsADelay) {
  const Device device{0, 10, 500, 0};
  const DeviceRun run(device, 30 * kSecond);
  EXPECT_LT(run.longestWaitNs(10 * kSecond), 20 * kMs) << "ns the longest wait of a packet after 10 s";
  EXPECT_LE(run.packetsInOneCall(), 2) << "packets handed on at once";
}

// A source that posts two seconds at once (PulseAudio's sine source), on a clock that matches
// the monotonic one or runs apart from it: what is handed on follows the time the device took to
// make it, so a reader on a steady clock never meets a gap and never a lump.
TEST(PacerDeviceClockTest, LumpsAreSpreadOverTheTimeTheDeviceTookToMakeThem) {
  for (const int ppm : {0, 100, -100}) {
    const Device device{ppm, 2000, 0, 0};
    const DeviceRun run(device, 1800 * kSecond);
    int64_t mostAhead = 0;
    int64_t mostBehind = 0;
    for (const DeviceRun::Call& call : run.calls()) {
      // Frames the device made by the call, less the first post's two seconds, which are spread
      // from the call that brought them.
      const int64_t made = call.atNs * kRate / kSecond * (1000000 + ppm) / 1000000 - 2 * kRate;
      mostBehind = std::max(mostBehind, made - call.before);
      mostAhead = std::max(mostAhead, call.before + call.packets * kPeriod - made);
    }
    EXPECT_LE(mostBehind, 3 * kPeriod) << "frames handed on behind the device at " << ppm << " ppm";
    EXPECT_LE(mostAhead, 3 * kPeriod) << "frames handed on ahead of the device at " << ppm << " ppm";
  }
}

}  // namespace
}  // namespace halvo::internal
