#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_AV_SYNC_SOURCE_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_AV_SYNC_SOURCE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/media_content_numbered_events.h"
#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_picture.h"
#include "tests/support/media_content_pulse_tone_player.h"

namespace test_support {

struct AvSyncSourceOptions {
  std::string display;  // ":N"
  // The flash window, in root coordinates: black, white with the event's number while it flashes
  // (flashPictureRects()). Over a stamped window, keep it out of the stamp's corner (the top-left
  // third).
  PictureArea flash_area{0, 0, 64, 64};
  double flash_seconds = 0.2;
  std::string sink;  // empty: the default sink
  // The tone and its clicks; each click is one event, and carries its number.
  ToneSpec tone = [] {
    ToneSpec spec;
    spec.click_period = 1;
    spec.click_offset = 1;
    spec.numbered_clicks = true;
    return spec;
  }();
};

// One click and its flash as the source made them, on the steady clock.
struct AvSyncEvent {
  int64_t number = 0;  // of the click in the tone, counted from 0; its flash shows the same
  double click_time = 0;  // when the click is heard, by the player's timing
  double flash_time = 0;  // when the server had drawn the flash
  // The sound server ran the tone dry after the click was placed and before the flash had ended:
  // a stall before the click moved it later than placed, by that stall.
  bool ran_dry_after_placing = false;
};

// Clicks in a tone and flashes a screen area in the same instant: a PulseTonePlayer plays the
// tone, and a thread of its own with its own X connection turns the flash window white at the
// time the player's timing gives for each click, re-reading it just before. The two are aligned
// at the source to within a few milliseconds (the harness's own test checks this with ffmpeg as
// an independent recorder). Stop it before the display it draws on. Owned by the test thread.
class AvSyncSource {
 public:
  AvSyncSource() = default;
  ~AvSyncSource() { stop(); }
  AvSyncSource(const AvSyncSource&) = delete;
  AvSyncSource& operator=(const AvSyncSource&) = delete;

  // Returns once the tone is heard; the first click comes tone.click_offset later. False with
  // `error` set when the sink or the display cannot be used.
  bool start(const AvSyncSourceOptions& options, std::string* error = nullptr);
  // Ends flashing, then the tone; the window goes.
  void stop();

  // Waits until the next flash has gone dark again: the screen keeps still from then on until the
  // flash after it, nearly a click period. False when the source stops first or `timeout` passes.
  bool waitForFlashEnd(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  std::vector<AvSyncEvent> events() const;
  // The same as numbered events for pairing: every click as heard (those without a flash too),
  // the flashes as drawn.
  std::vector<NumberedEvent> clickEvents() const;
  std::vector<NumberedEvent> flashEvents() const;
  // Clicks left without a flash because the flash could not come within 3 ms of them, and their
  // numbers.
  int lateFlashes() const { return late_; }
  std::vector<int64_t> leftOutFlashes() const;
  int underruns() const { return player_.underruns(); }
  double longestStallSeconds() const { return player_.longestStallSeconds(); }
  // When the sound server held the tone back (PulseTonePlayer::stalls()).
  std::vector<SoundStall> stalls() const { return player_.stalls(); }
  // The clicks a stall moved on after they were placed (AvSyncEvent::ran_dry_after_placing): heard
  // later than their time says.
  std::set<int64_t> movedClicks() const;

 private:
  void run(void* display);

  AvSyncSourceOptions options_;
  PulseTonePlayer player_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> late_{0};
  std::mutex stop_mutex_;
  std::condition_variable stop_requested_;
  mutable std::mutex mutex_;  // guards events_, left_out_ and flashes_ended_
  std::condition_variable flash_ended_;
  int64_t flashes_ended_ = 0;
  std::vector<AvSyncEvent> events_;
  std::vector<AvSyncEvent> left_out_;  // their flash_time is NaN
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_AV_SYNC_SOURCE_H_
