/*
 * Checks which decoders the factory offers and how the fallback wrapper picks among its
 * candidates. The factory tests vary the codec and the remote configuration held by a runtime
 * object. The wrapper tests use scripted decoders that write their calls to a shared journal, and
 * then the factory's real candidate. In both, nothing is active until initialize() succeeds, and
 * the wrapper's name and fallback reason show the outcome.
 */
#include "streaming/video/video_decoder_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sdk_runtime.h"
#include "streaming/video/fallback_decoder_wrapper.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

class TestRuntime : public SdkRuntime {};

TEST(VideoDecoderFactoryTest, OnlyH264AndH265AreKnownAndOtherCodecsLeaveTheErrorAlone) {
  TestRuntime runtime;
  // A null result with the error text untouched means the codec is unknown; a known codec that is
  // refused does write a text, as the forced case below shows.
  for (int codec : {0, 12, 26, 28, 172, 174, 225}) {
    std::string error = "untouched";
    EXPECT_EQ(VideoDecoderFactory::create(codec, nullptr, &error, runtime), nullptr) << codec;
    EXPECT_EQ(error, "untouched");
  }
  for (int codec : {kCodecIdH264, kCodecIdHevc}) {
    std::string error;
    auto decoder = VideoDecoderFactory::create(codec, nullptr, &error, runtime);
    ASSERT_NE(decoder, nullptr) << codec;
    EXPECT_EQ(error, "");
    // No candidate has been initialised yet, so the wrapper still answers with its own name.
    EXPECT_STREQ(decoder->name(), "FallbackDecoder(none)");
  }
}

TEST(VideoDecoderFactoryTest, RemoteConfigurationCanForceSoftwareDecoding) {
  struct Case {
    // An unset value must act like false: only an explicit true takes the decoder away.
    std::optional<bool> forced;
    int version;
    bool offered;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, 3, true, ""},
      {false, 4, true, ""},
      {true, 7, false, "forced by remote config (version 7)"},
      {true, -2, false, "forced by remote config (version -2)"},
  };
  for (const Case& c : cases) {
    TestRuntime runtime;
    runtime.setRemoteConfigValues(c.version, c.forced);
    test_support::LogCapture log;
    std::string error;
    auto decoder = VideoDecoderFactory::create(kCodecIdH264, nullptr, &error, runtime);
    EXPECT_EQ(decoder != nullptr, c.offered);
    EXPECT_EQ(error, c.text);
    if (!c.offered) {
      // The Chinese text says that the remote configuration demands software decoding and that the
      // platform's hardware decoder is skipped.
      EXPECT_TRUE(log.contains("[VideoDecoderFactory] 远程配置要求强制软解（config version=" +
                               std::to_string(c.version) + "），跳过平台硬解码器"));
    }
  }
}

// A scripted candidate that records what the wrapper does to it.
class FakeDecoder : public IVideoDecoder {
 public:
  FakeDecoder(const char* name, bool init_ok, std::vector<std::string>* journal)
      : name_(name), init_ok_(init_ok), journal_(journal) {}
  // Noting whether the callback is set proves that the wrapper hands it over before initialising,
  // so a decoder could deliver frames from its very first call.
  bool initialize(int, int, int, const uint8_t*, unsigned) override {
    journal_->push_back(std::string(name_) + ".initialize callback=" + (frame_callback_ ? "set" : "empty"));
    return init_ok_;
  }
  // Delivers one null frame synchronously, so a test can count decode calls right after they
  // return.
  bool decode(const uint8_t*, int, int64_t) override {
    if (frame_callback_)
      frame_callback_(nullptr);
    return true;
  }
  void release() override { journal_->push_back(std::string(name_) + ".release"); }
  void reset() override {}
  void flush() override {}
  const char* name() const override { return name_; }
  // Answers true so that the wrapper's reply can be told from the false it gives when no decoder
  // is active.
  bool needsSoftwareFallback() const override { return true; }

 private:
  const char* name_;
  bool init_ok_;
  std::vector<std::string>* journal_;
};

TEST(FallbackDecoderWrapperTest, TriesCandidatesInOrderAndReportsWhoFailed) {
  // Declared before the wrapper so that it outlives the decoders, which keep a plain pointer to it
  // and write to it from release().
  std::vector<std::string> journal;
  std::vector<std::unique_ptr<IVideoDecoder>> candidates;
  candidates.push_back(std::make_unique<FakeDecoder>("A", false, &journal));
  // An empty slot is passed over: it leaves no trace in the journal or in the fallback reason.
  candidates.push_back(nullptr);
  candidates.push_back(std::make_unique<FakeDecoder>("B", false, &journal));
  candidates.push_back(std::make_unique<FakeDecoder>("C", true, &journal));
  FallbackDecoderWrapper wrapper(std::move(candidates));
  int frames = 0;
  wrapper.setFrameCallback([&](std::shared_ptr<IVideoFrame>) { ++frames; });
  ASSERT_TRUE(wrapper.initialize(kCodecIdH264, 64, 64, nullptr, 0));
  // Each failed candidate is released before the next one is tried, and the one that works stays
  // unreleased.
  EXPECT_EQ(journal, (std::vector<std::string>{"A.initialize callback=set", "A.release",
                                                "B.initialize callback=set", "B.release",
                                                "C.initialize callback=set"}));
  EXPECT_STREQ(wrapper.name(), "C");
  EXPECT_STREQ(wrapper.fallbackReason(), "A, B init failed");
  EXPECT_TRUE(wrapper.needsSoftwareFallback());
  EXPECT_TRUE(wrapper.decode(nullptr, 0, 0));
  EXPECT_EQ(frames, 1);

  // A callback set later reaches the active decoder.
  int later = 0;
  wrapper.setFrameCallback([&](std::shared_ptr<IVideoFrame>) { ++later; });
  wrapper.decode(nullptr, 0, 0);
  EXPECT_EQ(later, 1);
}

TEST(FallbackDecoderWrapperTest, WithoutAWorkingCandidateNothingIsActive) {
  test_support::LogCapture log;
  TestRuntime runtime;
  // The error pointer may be null when the caller does not want the text.
  auto wrapper = VideoDecoderFactory::create(kCodecIdH264, nullptr, nullptr, runtime);
  ASSERT_NE(wrapper, nullptr);
  // No coded size: the H.264 front refuses.
  EXPECT_FALSE(wrapper->initialize(kCodecIdH264, 0, 0, nullptr, 0));
  EXPECT_STREQ(wrapper->name(), "FallbackDecoder(none)");
  EXPECT_STREQ(wrapper->fallbackReason(), "D3D11-ChromiumH264 init failed");
  // With no active decoder the data is refused, whatever it holds.
  EXPECT_FALSE(wrapper->decode(reinterpret_cast<const uint8_t*>("x"), 1, 0));
  EXPECT_FALSE(wrapper->needsSoftwareFallback());
  EXPECT_TRUE(log.contains("FallbackDecoder: all candidates failed", rtc::LS_ERROR));

  // Initialising again starts over and clears the old reason.
  EXPECT_TRUE(wrapper->initialize(kCodecIdH264, 64, 64, nullptr, 0));
  EXPECT_STREQ(wrapper->name(), "D3D11-ChromiumH264");
  EXPECT_STREQ(wrapper->fallbackReason(), "");
  wrapper->release();
  EXPECT_STREQ(wrapper->name(), "FallbackDecoder(none)");

  // An empty list has its own reason text, since there is no candidate name to report.
  FallbackDecoderWrapper empty({});
  EXPECT_FALSE(empty.initialize(kCodecIdH264, 64, 64, nullptr, 0));
  EXPECT_STREQ(empty.fallbackReason(), "no decoder candidates");
}

}  // namespace
}  // namespace halvo::internal
