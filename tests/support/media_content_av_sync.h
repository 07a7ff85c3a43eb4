#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_AV_SYNC_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_AV_SYNC_H_

#include <string>
#include <vector>

#include "tests/support/media_content_picture.h"

namespace test_support {

// A level (the mean luma of a flash area, say) at a time.
struct TimedLevel {
  double time = 0;
  double level = 0;
};

// The mean luma of `area` of each picture.
std::vector<TimedLevel> lumaLevels(const std::vector<TimedPicture>& pictures, const PictureArea& area = {});

// Times of flashes: a flash is where the level rises above half-way between its lowest and
// highest after it was back in the lower quarter, and it came between the last sample before that
// and the first one above; its time is the middle of the two (half a picture interval before the
// first picture that shows it). `spans`, when given, gets the time between the two for each flash:
// the uncertainty. None when the levels span less than `min_range` (no flash at all).
std::vector<double> findFlashes(const std::vector<TimedLevel>& levels, double min_range = 64,
                                std::vector<double>* spans = nullptr);

// Audio against video: each flash paired with the nearest click.
struct AvSyncMeasurement {
  int flashes = 0;
  int clicks = 0;
  // click time - flash time of each pair, in seconds: positive when the sound comes late.
  std::vector<double> offsets;
  double median = 0;
  double mean = 0;
  double min = 0;
  double max = 0;
  std::string describe() const;
};

// Pairs every flash with the nearest click within `max_distance_seconds` (times on one timeline).
AvSyncMeasurement measureAvSync(const std::vector<double>& flash_times,
                                const std::vector<double>& click_times, double max_distance_seconds = 0.4);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_AV_SYNC_H_
