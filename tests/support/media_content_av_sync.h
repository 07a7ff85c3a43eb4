#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_AV_SYNC_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_AV_SYNC_H_

#include <optional>
#include <string>
#include <vector>

#include "tests/support/media_content_numbered_events.h"
#include "tests/support/media_content_picture.h"

namespace test_support {

// A level (the mean luma of a flash area, say) at a time, and the event number the area shows.
struct TimedLevel {
  TimedLevel() = default;
  TimedLevel(double time, double level, std::optional<int> code = std::nullopt)
      : time(time), level(level), code(code) {}
  double time = 0;
  double level = 0;
  std::optional<int> code;  // readFlashNumber() of the area
};

// The flash area of a picture: its mean luma and the number it shows.
TimedLevel flashLevel(double time, const ScreenImage& image, const PictureArea& area = {});
// The same of each picture.
std::vector<TimedLevel> lumaLevels(const std::vector<TimedPicture>& pictures, const PictureArea& area = {});

// Times of flashes: a flash is where the level rises above half-way between its lowest and
// highest after it was back in the lower quarter, and it came between the last sample before that
// and the first one above; its time is the middle of the two (half a picture interval before the
// first picture that shows it). `spans`, when given, gets the time between the two for each flash:
// the uncertainty. None when the levels span less than `min_range` (no flash at all).
std::vector<double> findFlashes(const std::vector<TimedLevel>& levels, double min_range = 64,
                                std::vector<double>* spans = nullptr);

// The flashes of findFlashes() with the number each showed: the number most of the pictures of
// its lit span show (a torn picture shows none), made whole by numberEvents() with the flashes
// `period_seconds` apart.
std::vector<NumberedEvent> findNumberedFlashes(const std::vector<TimedLevel>& levels, double period_seconds = 1,
                                               double min_range = 64);

// Audio against video: each flash paired with its click.
struct AvSyncMeasurement {
  int flashes = 0;
  int clicks = 0;
  // click time - flash time of each pair, in seconds: positive when the sound comes late.
  std::vector<double> offsets;
  // The number of each pair, when paired by number.
  std::vector<int64_t> numbers;
  double median = 0;
  double mean = 0;
  double min = 0;
  double max = 0;
  // Paired by number: flashes whose click never came and clicks whose flash never came (inside
  // the pairing's window), and events whose number is unknown.
  int missing_clicks = 0;
  int missing_flashes = 0;
  int unnumbered = 0;
  EventPairing pairing;
  std::string describe() const;
};

// Pairs every flash with the nearest click within `max_distance_seconds` (times on one timeline).
// For events without numbers only: an offset beyond the distance drops out, and one of a whole
// period between periodic events reads as 0.
AvSyncMeasurement measureAvSync(const std::vector<double>& flash_times,
                                const std::vector<double>& click_times, double max_distance_seconds = 0.4);

// Pairs every flash with the click of its number (within the options' reach), and counts those
// left without a partner as missing.
AvSyncMeasurement measureAvSync(const std::vector<NumberedEvent>& flashes, const std::vector<NumberedEvent>& clicks,
                                const EventPairingOptions& options = {});

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_AV_SYNC_H_
