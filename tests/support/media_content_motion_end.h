#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_MOTION_END_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_MOTION_END_H_

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/media_content_frame_sequence.h"
#include "tests/support/media_content_stamped_window.h"

namespace test_support {

// How long a content test keeps the screen still after the stamped window's motion stopped: a
// second and then some for the path's delay.
inline constexpr double kStillAfterMotionSeconds = 1.4;

// The end of a motion: the stamped window stopped on its last picture and the screen stood still
// (StampedWindow::hold()). A sender that holds back images of a screen changing faster than it
// sends must still send the last one, or the viewer keeps an older screen until the next change.
struct MotionEnd {
  int last_drawn = -1;
  // When the window drew its last picture, on the output's timeline.
  double drawn = std::numeric_limits<double>::quiet_NaN();
  // The counter the output's last readable picture shows, and when the first picture showing the
  // last drawing came (NaN: none did).
  std::optional<int> last_shown;
  double came = std::numeric_limits<double>::quiet_NaN();
  bool shown() const { return last_shown == last_drawn; }
  double delay() const { return came - drawn; }
  std::string describe() const;
};

// The end of the motion `drawn` made, in `frames` (the output's pictures, in order), the drawing
// placed on the output's timeline by `shift`.
MotionEnd measureMotionEnd(const std::vector<StampedFrame>& frames, const std::vector<DrawnFrame>& drawn, double shift);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_MOTION_END_H_
