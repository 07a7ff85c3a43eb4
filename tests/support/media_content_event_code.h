#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_EVENT_CODE_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_EVENT_CODE_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_picture.h"
#include "tests/support/x_pattern.h"

namespace test_support {

// The number each click and its flash carry, so that a click pairs with its own flash and an
// event that came out with the source's event of the same number: an offset of a whole period
// reads as that, not as 0. Numbers are carried modulo kEventNumbers.
inline constexpr int kEventNumbers = 256;

// In the sound: right after the click's 10 ms, four symbols of two bits (the number, lowest bits
// first) and a check symbol (their sum modulo 4), each kClickCodeSymbolSeconds of a sine at one of
// kClickCodeFrequencies in place of the tone. Apart from the tone and the click, in the band of
// every speech codec, as loud as a usual tone; a decoder compares the symbols' frequencies with
// each other, so the level the code arrives at does not matter.
inline constexpr int kClickCodeSymbols = 5;
inline constexpr double kClickCodeSymbolSeconds = 0.020;
inline constexpr double kClickCodeFrequencies[4] = {1400, 1800, 2200, 2600};
inline constexpr double kClickCodeAmplitude = 0.25;
// From a click's first sample to the end of its code.
inline constexpr double kNumberedClickSeconds = kClickSeconds + kClickCodeSymbols * kClickCodeSymbolSeconds;

// Sample `into` (counted from the click's first sample) of the code of click `number`, full scale
// 1.0; nullopt outside the code.
std::optional<double> clickCodeSample(int64_t number, int64_t into, int rate);

// The number (modulo kEventNumbers) coded after the click that starts at `click_time` on the
// audio's timeline. The code is looked for within a few milliseconds of where it belongs (a codec
// moves a click's onset by that much); nullopt when a symbol does not stand out of the others or
// the check fails, so a damaged code reads as none rather than as another number.
std::optional<int> readClickNumber(const PcmAudio& audio, double click_time);

// In the picture: the flash lit is white with the number's 8 bits in its lower half as pairs of
// cells (white-black for 1, black-white for 0, as the frame stamp's), every size a fraction of the
// area so the code reads back after scaling; dark it is black.
std::vector<ColorRect> flashPictureRects(int64_t number, int width, int height);

// The number (modulo kEventNumbers) shown in `area` of `image`, or nullopt when a bit's cells differ
// by less than a quarter of full scale (a dark flash area, a picture torn in its drawing).
std::optional<int> readFlashNumber(const ScreenImage& image, const PictureArea& area = {});

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_EVENT_CODE_H_
