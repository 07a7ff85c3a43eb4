/*
 * Finds when the final drawing of a motion reached the output by looking for the last drawn
 * counter among the frames, so both lists must come in time order.
 */
#include "tests/support/media_content_motion_end.h"

#include <cmath>

namespace test_support {

MotionEnd measureMotionEnd(const std::vector<StampedFrame>& frames, const std::vector<DrawnFrame>& drawn, double shift) {
  MotionEnd end;
  if (drawn.empty()) return end;
  end.last_drawn = drawn.back().counter;
  end.drawn = drawn.back().time + shift;
  for (const StampedFrame& frame : frames) {
    if (!frame.counter) continue;
    end.last_shown = frame.counter;
    // NaN means no match yet, so later repeats of the still picture leave the first arrival in
    // place.
    if (*frame.counter == end.last_drawn && std::isnan(end.came)) end.came = frame.time;
  }
  return end;
}

std::string MotionEnd::describe() const {
  if (!shown()) {
    return "the last picture shows #" + (last_shown ? std::to_string(*last_shown) : std::string("none")) + " of #" +
           std::to_string(last_drawn);
  }
  return "#" + std::to_string(last_drawn) + " came " + std::to_string(std::lround(delay() * 1000)) +
         " ms after its drawing";
}

}  // namespace test_support
