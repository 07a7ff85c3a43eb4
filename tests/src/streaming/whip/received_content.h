#ifndef TOVRELA_TESTS_SRC_STREAMING_WHIP_RECEIVED_CONTENT_H_
#define TOVRELA_TESTS_SRC_STREAMING_WHIP_RECEIVED_CONTENT_H_

#include <memory>
#include <string>
#include <vector>

#include "halvo/video_frame.h"
#include "tests/support/media_content_added_silence.h"
#include "tests/support/media_content_av_sync.h"
#include "tests/support/media_content_av_sync_source.h"
#include "tests/support/media_content_frame_sequence.h"
#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_picture.h"
#include "tests/support/media_content_tone_analysis.h"

namespace whip_test {

// What a sending side shows and plays: a screen with a stamped window and a flash area on it, and a
// microphone tone that clicks at each flash.
struct KnownContent {
  int screen_width = 0;
  int screen_height = 0;
  test_support::PictureArea stamp;  // the stamped window, on the screen
  test_support::PictureArea flash;  // the flash area, on the screen
  double tone_frequency = 440;
  double click_period = 1;  // a click, and a flash, every this many seconds
  double fps = 15;  // the rate the sender was configured for
};

// What came out at the far end, every picture and sample placed on the steady clock.
struct ReceivedMedia {
  std::vector<test_support::TimedPicture> pictures;
  test_support::PcmAudio audio;
};

// The source as it happened: its clicks and flashes, and what the sending side's microphone heard
// (recorded beside the sender, on the steady clock), so that silence the source had (a sound server
// starved on a busy machine) is not counted against the path.
struct SourceRecord {
  std::vector<test_support::AvSyncEvent> events;
  test_support::PcmAudio microphone;
};

// The measures of what came out, over the span where both pictures and sound came, less the first
// `warmup` seconds.
struct ContentFigures {
  double from = 0;
  double to = 0;
  test_support::ToneMeasurement tone;
  // From the first click to the last: silence where the microphone heard sound.
  test_support::AddedSilence silence;
  test_support::CounterSequence counters;
  double median_psnr = 0;  // of the stamped window against the picture drawn for its counter
  double lowest_psnr = 0;
  test_support::AvSyncMeasurement sync;  // click - flash: positive when the sound comes late
  // Flashes and clicks of the source that did not come out where the others put them.
  int missing_flashes = 0;
  int missing_clicks = 0;
  // The mean time from one click to the next, and from one flash to the next, over the span: the
  // pace of the sound against the pictures.
  double click_period = 0;
  double flash_period = 0;
  // Received minus the source's own time of each flash / click, by the median; their difference
  // is the sound's lag behind the pictures, told apart up to 0.8 s (pairs only up to 0.4 s).
  double picture_delay = 0;
  double sound_delay = 0;
  double soundLag() const { return sound_delay - picture_delay; }
  // How much later the last clicks came than the first ones.
  double lag_growth = 0;
  // Each flash's and click's delay after the source, in order.
  std::vector<double> picture_delays;
  std::vector<double> sound_delays;
  std::string describe() const;
};

ContentFigures measureReceivedContent(const ReceivedMedia& media, const KnownContent& content,
                                      const SourceRecord& source, double warmup = 3);

// What a path may do beyond the limits below where its design says so.
struct Allowances {
  double extra_lag = 0;  // seconds the sound may lag beyond 125 ms
  // Silence the sender put in where its microphone's samples came late and then kept as added lag:
  // as much as the lag grew.
  bool silence_kept_as_lag = false;
  // Times the sound server itself was starved during the session (the source's underruns, on a
  // busy machine): each may leave a gap of up to 0.1 s, a click lost in it and 50 ms more lag in
  // any stream the server plays or records, and the lag's recovery paces the sound 0.5% off.
  int sound_server_stalls = 0;
};

// Checks the figures against the limits for a faithful path: the tone's pitch within 1%, less than
// 1% silence where the source had sound, every flash and click of the source come out, audio and
// video paced alike within 2%, the sound between 45 ms ahead of the pictures and 125 ms behind
// them, at least 0.9 of the configured rate in new pictures, none from the past, and the pictures
// at 30 dB or better.
void expectFaithfulContent(const ContentFigures& figures, const KnownContent& content,
                           const Allowances& allowed = {});

// An I420 (or packed) frame as a picture, for the measures.
test_support::ScreenImage frameToImage(const std::shared_ptr<halvo::IVideoFrame>& frame);

}  // namespace whip_test

#endif  // TOVRELA_TESTS_SRC_STREAMING_WHIP_RECEIVED_CONTENT_H_
