#ifndef TOVRELA_TESTS_SRC_WEBRTC_CHANGES_BOTTLENECK_TIMESTAMP_STRIP_H_
#define TOVRELA_TESTS_SRC_WEBRTC_CHANGES_BOTTLENECK_TIMESTAMP_STRIP_H_

namespace bottleneck {

// Where ScreenScene draws its timestamp strip on the screen, and where the peers read it back.
inline constexpr int kTimestampStripX = 237;
inline constexpr int kTimestampStripY = 194;

}  // namespace bottleneck

#endif  // TOVRELA_TESTS_SRC_WEBRTC_CHANGES_BOTTLENECK_TIMESTAMP_STRIP_H_
