#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_FRAME_STAMP_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_FRAME_STAMP_H_

#include <optional>
#include <string>
#include <vector>

#include "tests/support/media_content_frame_sequence.h"
#include "tests/support/media_content_picture.h"
#include "tests/support/x_pattern.h"

namespace test_support {

// The stamped picture of frame `counter` at any size: the four-colour quadrant background, a
// black bar in the lower half that moves with the counter (so consecutive pictures differ beyond
// the stamp), and in the top-left corner a grey field with the counter's 16 bits as pairs of
// cells (white-black for 1, black-white for 0) in 4 rows of 8 cells. Every size is a fraction of
// the picture, so the stamp reads back after scaling to any size; cells are large flat blocks
// with a quiet margin read by the means of their centres, and each bit is the sign of the
// difference of a pair, so it survives 4:2:0 chroma, limited-range conversion and lossy coding at
// modest bitrates down to 160x120.
std::vector<ColorRect> stampedPictureRects(int counter, int width, int height);
// The same picture rendered offline, as drawn on a window of that size.
ScreenImage renderStampedPicture(int counter, int width, int height);

// The counter (modulo 65536) stamped on the picture in `area` of `image`, or nullopt when a bit's
// cells differ by less than a quarter of full scale (no stamp there, or a picture torn beyond
// reading). `weakest_contrast`, when given, gets the smallest cell difference (0..255).
std::optional<int> readFrameStamp(const ScreenImage& image, const PictureArea& area = {},
                                  double* weakest_contrast = nullptr);

// The counters of timed pictures, in their order, for analyzeCounters().
std::vector<StampedFrame> readFrameStamps(const std::vector<TimedPicture>& pictures,
                                          const PictureArea& area = {});

// A picture that came out compared with the stamped picture it shows.
struct StampedPictureMatch {
  std::optional<int> counter;
  double psnr = 0;  // against the counter's picture rendered at the area's size; 0 without a counter
  // The same inside the picture's areas of one colour (flatAreaPsnr): its colours, apart from the
  // edges that scaling to another size blends.
  double flat_psnr = 0;
  std::string describe() const;
};
StampedPictureMatch matchStampedPicture(const ScreenImage& image, const PictureArea& area = {});

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_FRAME_STAMP_H_
