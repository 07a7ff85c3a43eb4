// Playback of payload-scrambled FLV: the pull player unscrambles with its key, a wrong key gives
// no correct picture, and keys that are not usable are refused or reported.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvo/pull_player.h"
#include "streaming/pull/pull_player_impl.h"
#include "streaming/pull/rtmp_puller.h"
#include "streaming/rtmp/flv_tag_writer.h"
#include "streaming/rtmp/rtmp_config_records.h"
#include "streaming/video/frame_crypto.h"
#include "tests/src/streaming/pull/pull_test_support.h"
#include "tests/src/streaming/rtmp/rtmp_test_media.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

using pull_test::RecordingListener;

constexpr auto kLong = std::chrono::seconds(90);
constexpr const char* kKey = "a1b2c3d4e5f60718";

// An H.264/AAC FLV file of `media`, its payloads scrambled with `key` the way the publisher does
// (audio whole, video per NAL unit); an empty key writes it in the clear.
void writeFlv(const std::string& path, const rtmp_test::TestMedia& media, const std::string& key) {
  using namespace internal;
  uint8_t keyBytes[32] = {};
  const int keyLength = key.empty() ? 0 : parseXorKeyHex(key, keyBytes, 32);
  std::vector<uint8_t> out = flvFileHeader(true, true);
  auto append = [&out](const std::vector<uint8_t>& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
  FlvMetadata metadata;
  metadata.hasVideo = true;
  metadata.width = media.width;
  metadata.height = media.height;
  metadata.frameRate = 25;
  metadata.hasAudio = true;
  metadata.sampleRate = media.sampleRate;
  metadata.channels = media.channels;
  append(flvMetadataTag(metadata));
  append(flvVideoSequenceHeader(FlvVideoCodec::kH264, buildAvcC(media.sps, media.pps), 0));
  append(flvAudioSequenceHeader(FlvAudioCodec::kAac, media.audioConfig, media.sampleRate, media.channels, 0));
  size_t v = 0, a = 0;
  while (v < media.video.size() || a < media.audio.size()) {
    const bool takeVideo =
        a >= media.audio.size() || (v < media.video.size() && media.video[v].dtsMs <= media.audio[a].dtsMs);
    if (takeVideo) {
      std::vector<uint8_t> data = media.video[v].data;
      if (keyLength > 0) xorNalPayloads(data.data(), static_cast<int32_t>(data.size()), keyBytes, keyLength);
      append(flvVideoFrame(FlvVideoCodec::kH264, data.data(), data.size(), media.video[v].key, media.video[v].ptsMs,
                           media.video[v].dtsMs));
      ++v;
    } else {
      std::vector<uint8_t> data = media.audio[a].data;
      if (keyLength > 0) xorPayload(data.data(), static_cast<int32_t>(data.size()), keyBytes, keyLength);
      append(flvAudioFrame(FlvAudioCodec::kAac, data.data(), data.size(), media.sampleRate, media.channels,
                           media.audio[a].dtsMs));
      ++a;
    }
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

class PullCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.valid());
    std::string error;
    ASSERT_TRUE(rtmp_test::makeTestMedia(dir_.path(), false, false, 320, 240, 25, 2.0, &media_, &error)) << error;
    plain_ = dir_.file("plain.flv");
    scrambled_ = dir_.file("scrambled.flv");
    writeFlv(plain_, media_, "");
    writeFlv(scrambled_, media_, kKey);
    expected_ = pull_test::frameMd5s(plain_);
    ASSERT_EQ(expected_.size(), media_.video.size());
  }

  // Plays `path` to its end with `key` set; the number of delivered pictures that are pictures of
  // the clear file, and of those that are not.
  void play(const std::string& path, const std::string& key, size_t* matching, size_t* foreign) {
    RecordingListener listener;
    internal::PullPlayerImpl player;
    player.setListener(&listener);
    ASSERT_EQ(player.setXorKey(key), ERR_OK);
    ASSERT_EQ(player.initialize(PullConfig()), ERR_OK);
    ASSERT_EQ(player.startPull(path, nullptr), ERR_OK);
    ASSERT_TRUE(listener.waitFor("finished", kLong));
    player.stopPull();
    *matching = *foreign = 0;
    for (const std::string& hash : listener.frameHashes()) {
      ++(std::find(expected_.begin(), expected_.end(), hash) != expected_.end() ? *matching : *foreign);
    }
  }

  test_support::TempDir dir_{"tovrela-pullxor"};
  rtmp_test::TestMedia media_;
  std::string plain_;
  std::string scrambled_;
  std::vector<std::string> expected_;
};

TEST_F(PullCryptoTest, ScrambledStreamPlaysOnlyWithItsKey) {
  struct Case {
    const char* name;
    bool scrambled;
    std::string key;
    bool correct;
  };
  const std::vector<Case> cases = {
      {"scrambled with its key", true, kKey, true},
      {"clear without a key", false, "", true},
      {"scrambled with another key", true, "0102030405060708", false},
      {"scrambled without a key", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    size_t matching = 0, foreign = 0;
    play(c.scrambled ? scrambled_ : plain_, c.key, &matching, &foreign);
    if (c.correct) {
      // Late pictures may be skipped on a busy machine, but every shown one is right.
      EXPECT_GE(matching, expected_.size() / 2);
      EXPECT_EQ(foreign, 0u);
    } else {
      EXPECT_EQ(matching, 0u);
    }
    EXPECT_EQ(log.contains("RTMP XOR decrypt enabled, key_len=8 video=H264"), !c.key.empty());
    EXPECT_EQ(log.contains("session decryption = OFF (no xorKey)"), c.key.empty());
    EXPECT_FALSE(log.contains(kKey)) << "the key is never logged";
  }
}

TEST_F(PullCryptoTest, UnusableKeysAreRefusedOrPlayedWithoutDecryption) {
  // The player refuses a bad key with the validation's reason and keeps the one in force.
  internal::PullPlayerImpl player;
  ASSERT_EQ(player.setXorKey(kKey), ERR_OK);
  struct Refusal {
    std::string key;
    std::string reason;
  };
  const std::vector<Refusal> refusals = {
      {"abc", "xorKey must be an even-length hex string, got length 3"},
      {std::string(66, 'a'), "xorKey is too long: 33 bytes, max 32"},
      {"zz", "xorKey contains a non-hex character (only 0-9 a-f A-F allowed)"},
  };
  for (const Refusal& refusal : refusals) {
    test_support::LogCapture log;
    EXPECT_EQ(player.setXorKey(refusal.key), ERR_INVALID_ARGUMENT) << refusal.key;
    EXPECT_TRUE(log.contains("setXorKey rejected: " + refusal.reason)) << refusal.key;
  }
  EXPECT_EQ(player.xorKey(), kKey);

  // A puller given an unusable key directly says so and plays the stream as it comes.
  internal::RtmpPuller puller;
  PullConfig config;
  config.xorKey = "abc";
  ASSERT_TRUE(puller.initialize(config));
  test_support::LogCapture log;
  int64_t pictures = 0;
  std::mutex mutex;
  std::condition_variable shown;
  puller.setVideoFrameCallback([&](const std::shared_ptr<IVideoFrame>&, int) {
    std::lock_guard<std::mutex> lock(mutex);
    ++pictures;
    shown.notify_all();
  });
  ASSERT_TRUE(puller.startPull(plain_, ""));
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(shown.wait_for(lock, kLong, [&] { return pictures > 0; }));
  }
  puller.stopPull();
  puller.release();
  EXPECT_TRUE(log.contains("invalid xorKey, pulling WITHOUT decryption"));
}

}  // namespace
}  // namespace halvo
