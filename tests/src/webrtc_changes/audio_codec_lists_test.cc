// The built-in audio factories' codec lists, and the codecs the voice engine makes of them.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"

namespace {

// Checks the built-in audio codecs at two levels: what the encoder and decoder factories list and
// make, and what a peer connection factory built on them offers. The two helpers supply an AAC
// format and flatten codec specs into "name/rate" strings for comparison. The last test builds a
// whole factory on three running threads and reads its sender and receiver capabilities. Its audio
// device is created and released on the worker thread, so the order of teardown matters there.
webrtc::SdpAudioFormat aac(const char* name = "MPEG4-GENERIC") {
  return webrtc::SdpAudioFormat(name, 48000, 2,
                                {{"mode", "AAC-hbr"}, {"sizelength", "13"},
                                 {"indexlength", "3"}, {"config", "1190"}});
}

std::vector<std::string> names(const std::vector<webrtc::AudioCodecSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs)
    out.push_back(s.format.name + "/" + std::to_string(s.format.clockrate_hz));
  return out;
}

TEST(AudioCodecLists, FactoriesListOpusAacG722G711InThatOrder) {
  auto encoders = webrtc::CreateBuiltinAudioEncoderFactory();
  auto decoders = webrtc::CreateBuiltinAudioDecoderFactory();
  const std::vector<std::string> expected = {"opus/48000", "MPEG4-GENERIC/48000", "G722/8000",
                                             "PCMU/8000", "PCMA/8000"};
  // Comparing whole vectors pins order and length too, so an added codec fails here as surely as a
  // missing one.
  EXPECT_EQ(names(encoders->GetSupportedEncoders()), expected);
  EXPECT_EQ(names(decoders->GetSupportedDecoders()), expected);
}

TEST(AudioCodecLists, WhichCodecTypeMakesAFormat) {
  auto encoders = webrtc::CreateBuiltinAudioEncoderFactory();
  auto decoders = webrtc::CreateBuiltinAudioDecoderFactory();
  // Starts from the format that works and drops one parameter, so a refusal can be put down to
  // that parameter alone.
  webrtc::SdpAudioFormat no_sizelength = aac();
  no_sizelength.parameters.erase("sizelength");
  struct Case {
    const char* what;
    webrtc::SdpAudioFormat format;
    bool made;
    // Read only when an encoder was made, so the refused formats carry 0.
    int rate;
  } cases[] = {
      {"AAC", aac(), true, 48000},
      {"AAC in lower case", aac("mpeg4-generic"), true, 48000},
      {"AAC without sizelength", no_sizelength, false, 0},
      {"L16 is made though not listed", webrtc::SdpAudioFormat("L16", 48000, 1), true, 48000},
      {"iLBC is gone", webrtc::SdpAudioFormat("ILBC", 8000, 1), false, 0},
      {"iSAC is gone", webrtc::SdpAudioFormat("ISAC", 16000, 1), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto encoder = encoders->MakeAudioEncoder(100, c.format, absl::nullopt);
    auto decoder = decoders->MakeAudioDecoder(c.format, absl::nullopt);
    // All four ways of asking must agree for a format: making an encoder, making a decoder, and
    // the support query on each factory. L16 passes them although the list test above has no entry
    // for it.
    EXPECT_EQ(encoder != nullptr, c.made);
    EXPECT_EQ(decoder != nullptr, c.made);
    EXPECT_EQ(decoders->IsSupportedDecoder(c.format), c.made);
    EXPECT_EQ(encoders->QueryAudioEncoder(c.format).has_value(), c.made);
    // Refused formats have no encoder, and the rate check would dereference null.
    if (encoder) {
      EXPECT_EQ(encoder->SampleRateHz(), c.rate);
    }
  }
}

// The voice engine's codec collection, seen through a factory's capabilities.
TEST(AudioCodecLists, VoiceEngineGivesAacAndOpusNack) {
  auto network = rtc::Thread::CreateWithSocketServer();
  auto worker = rtc::Thread::Create();
  auto signaling = rtc::Thread::Create();
  network->Start();
  worker->Start();
  signaling->Start();
  auto queues = webrtc::CreateDefaultTaskQueueFactory();
  // Declared after the task queue factory, whose raw pointer the device receives, so the queues
  // outlive it even when an assertion returns early.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm;
  worker->BlockingCall([&] {
    // The dummy device lets the test run on machines without sound hardware.
    adm = webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio, queues.get());
  });
  auto factory = webrtc::CreatePeerConnectionFactory(
      network.get(), worker.get(), signaling.get(), adm, webrtc::CreateBuiltinAudioEncoderFactory(),
      webrtc::CreateBuiltinAudioDecoderFactory(), webrtc::CreateBuiltinVideoEncoderFactory(),
      webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, nullptr);
  ASSERT_NE(factory, nullptr);
  // The same expectations hold for sending and receiving, and the flags below start afresh for
  // each direction.
  for (auto caps : {factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_AUDIO),
                    factory->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_AUDIO)}) {
    // Without these flags the test would pass if the codec were missing, as the checks inside the
    // loop would simply not run.
    bool saw_aac = false;
    bool saw_telephone_event_48k = false;
    for (const auto& codec : caps.codecs) {
      // Reset for each codec and then gathered over all its feedback entries, so the order of the
      // entries does not matter.
      bool nack = false, transport_cc = false;
      for (const auto& fb : codec.rtcp_feedback) {
        nack |= fb.type == webrtc::RtcpFeedbackType::NACK;
        transport_cc |= fb.type == webrtc::RtcpFeedbackType::TRANSPORT_CC;
      }
      SCOPED_TRACE(codec.name);
      if (codec.name == "MPEG4-GENERIC") {
        saw_aac = true;
        EXPECT_TRUE(nack);
        EXPECT_FALSE(transport_cc);
        EXPECT_EQ(codec.clock_rate, 48000);
        EXPECT_EQ(codec.num_channels, 2);
      } else if (codec.name == "opus") {
        EXPECT_TRUE(nack);
        EXPECT_TRUE(transport_cc);
      } else {
        // Applies to every other entry, telephone-event included; transport feedback is left
        // unchecked for these.
        EXPECT_FALSE(nack);
      }
      // Tested apart from the chain above because the clock rate matters too: a telephone-event
      // entry at another rate does not count.
      if (codec.name == "telephone-event" && codec.clock_rate == 48000)
        saw_telephone_event_48k = true;
    }
    EXPECT_TRUE(saw_aac);
    EXPECT_TRUE(saw_telephone_event_48k);
  }
  // The factory goes first so that it gives up its hold on the device; the test's own reference is
  // then dropped on the worker thread, where the device was created.
  factory = nullptr;
  worker->BlockingCall([&] { adm = nullptr; });
}

}  // namespace
