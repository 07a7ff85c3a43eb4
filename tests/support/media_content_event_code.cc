/*
 * Carries an event's number, modulo 256, in sound and in a picture, and reads it back from either.
 * For sound, clickCodeSample() gives the code one sample at a time and readClickNumber() searches
 * for the best alignment, takes the strongest frequency of each symbol and checks the result. For
 * pictures, flashPictureRects() lays out pairs of cells and readFlashNumber() compares the
 * brightness within each pair. Writer and reader share symbolsOf() on the one side and the cell
 * geometry on the other, so a change there moves both together.
 */
#include "tests/support/media_content_event_code.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

namespace test_support {
namespace {

// A bit takes two cells, so kColumns * kRows has to stay 2 * kBits: 8 * 2 = 16 cells for 8 bits.
constexpr int kBits = 8;
constexpr int kColumns = 8;
constexpr int kRows = 2;
constexpr uint32_t kWhite = 0xffffff;
constexpr uint32_t kBlack = 0x000000;
// Below this difference of a pair's means (a quarter of full scale) a bit is not readable.
constexpr double kMinimumContrast = 64;
// Each symbol's frequency eases in and out over this long, so a codec meets no step.
constexpr double kRampSeconds = 0.001;
// A symbol is read over the middle half of its time, at the best of these shifts.
constexpr double kSearchSeconds = 0.006;
constexpr double kSearchStepSeconds = 0.0005;
// The strongest frequency of a symbol must carry this many times the energy of the next.
constexpr double kSymbolMargin = 4;

// The double modulo brings negative numbers into range too: -1 becomes 255. For 173 (binary
// 10101101) the pairs of bits, lowest first, are 1, 3, 2, 2; their sum is 8, so the check symbol
// is 0.
std::array<int, kClickCodeSymbols> symbolsOf(int64_t number) {
  const auto value = static_cast<int>(((number % kEventNumbers) + kEventNumbers) % kEventNumbers);
  std::array<int, kClickCodeSymbols> symbols{};
  int sum = 0;
  for (int i = 0; i + 1 < kClickCodeSymbols; ++i) {
    symbols[i] = (value >> (2 * i)) & 3;
    sum += symbols[i];
  }
  symbols[kClickCodeSymbols - 1] = sum % 4;
  return symbols;
}

// The field of the code: the lower half of the flash area, cells on a grid with a margin of a
// quarter cell around them, as fractions of the area.
constexpr double kFieldTop = 0.5;
constexpr double kFieldHeight = 0.5;
// Eight cells and a quarter cell of margin at either side make 8.5 cell widths; the rows fill
// their half of the area the same way, with 2.5 cell heights.
double cellWidth() { return 1.0 / (kColumns + 0.5); }
double cellHeight() { return kFieldHeight / (kRows + 0.5); }
double cellX(int index) { return (0.25 + index % kColumns) * cellWidth(); }
double cellY(int index) { return kFieldTop + (0.25 + index / kColumns) * cellHeight(); }

// Reads the middle half of a cell, so edges blurred or moved by scaling stay out of the mean. In
// an area 64 wide a cell is 7.53 pixels, and cell 0, drawn over columns 2 to 8, is read over 3 to
// 7.
double cellMean(const ScreenImage& image, const PictureArea& area, int index) {
  const double x0 = area.x + (cellX(index) + 0.25 * cellWidth()) * area.width;
  const double x1 = area.x + (cellX(index) + 0.75 * cellWidth()) * area.width;
  const double y0 = area.y + (cellY(index) + 0.25 * cellHeight()) * area.height;
  const double y1 = area.y + (cellY(index) + 0.75 * cellHeight()) * area.height;
  const PictureArea centre{static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)),
                           std::max(1, static_cast<int>(std::ceil(x1)) - static_cast<int>(std::floor(x0))),
                           std::max(1, static_cast<int>(std::ceil(y1)) - static_cast<int>(std::floor(y0)))};
  return meanLuma(image, centre);
}

// Energy of the Hann-windowed `samples` at `hz`.
double energyAt(const std::vector<float>& samples, size_t from, size_t count, double hz, int rate) {
  // The rotor turns by one sample's phase per step, which saves a sine and cosine for each sample.
  // The sum is not normalised, so energies compare only between calls with the same count.
  const std::complex<double> step = std::polar(1.0, -2 * M_PI * hz / rate);
  std::complex<double> rotor = 1, sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const double window = 0.5 - 0.5 * std::cos(2 * M_PI * (static_cast<double>(i) + 0.5) / static_cast<double>(count));
    sum += window * samples[from + i] * rotor;
    rotor *= step;
  }
  return std::norm(sum);
}

}  // namespace

std::optional<double> clickCodeSample(int64_t number, int64_t into, int rate) {
  const int64_t code_start = std::llround(kClickSeconds * rate);
  const int64_t symbol_samples = std::llround(kClickCodeSymbolSeconds * rate);
  // At 48 kHz the click takes samples 0 to 479 and a symbol 960 samples, so the code runs from 480
  // to 5279.
  if (into < code_start || into >= code_start + kClickCodeSymbols * symbol_samples) return std::nullopt;
  const int64_t symbol = (into - code_start) / symbol_samples;
  const int64_t at = (into - code_start) % symbol_samples;
  const double hz = kClickCodeFrequencies[symbolsOf(number)[symbol]];
  // The ramp is 0 at a symbol's first and last sample, so the sine can start again from phase 0 in
  // the next symbol without a jump.
  const double ramp = std::min(1.0, static_cast<double>(std::min(at, symbol_samples - 1 - at)) / (kRampSeconds * rate));
  const double envelope = 0.5 - 0.5 * std::cos(M_PI * ramp);
  return kClickCodeAmplitude * envelope * std::sin(2 * M_PI * hz * static_cast<double>(at) / rate);
}

std::optional<int> readClickNumber(const PcmAudio& audio, double click_time) {
  if (audio.rate <= 0) return std::nullopt;
  const double code_from = click_time + kClickSeconds;
  const PcmAudio around = audio.slice(code_from - kSearchSeconds - 0.001,
                                      code_from + kClickCodeSymbols * kClickCodeSymbolSeconds + kSearchSeconds + 0.001);
  const std::vector<float> mono = around.mono();
  // Half a symbol is 10 ms. A Hann window that long has its first null 200 Hz from its centre, so
  // code frequencies 400 Hz apart stay out of each other's main lobe; a much shorter window would
  // mix them.
  const auto window = static_cast<size_t>(std::lround(kClickCodeSymbolSeconds / 2 * audio.rate));
  struct Reading {
    // Below any complete reading's score, which is at least 0, so a negative best means that no
    // shift fitted inside the audio.
    double score = -1;
    std::array<std::array<double, 4>, kClickCodeSymbols> energies{};
  };
  Reading best;
  // One shift serves all five symbols. Each adds the share of its energy at its strongest
  // frequency, at most 1, so a loud symbol weighs no more than a quiet one.
  for (double shift = -kSearchSeconds; shift <= kSearchSeconds + 1e-9; shift += kSearchStepSeconds) {
    Reading reading;
    reading.score = 0;
    bool inside = true;
    for (int symbol = 0; symbol < kClickCodeSymbols && inside; ++symbol) {
      const double from = code_from + shift + (symbol + 0.25) * kClickCodeSymbolSeconds;
      const double index = (from - around.start_seconds) * audio.rate;
      if (index < 0 || static_cast<size_t>(index) + window > mono.size()) {
        inside = false;
        break;
      }
      double total = 0, top = 0;
      for (int f = 0; f < 4; ++f) {
        const double energy = energyAt(mono, static_cast<size_t>(index), window, kClickCodeFrequencies[f], audio.rate);
        reading.energies[symbol][f] = energy;
        total += energy;
        top = std::max(top, energy);
      }
      reading.score += total > 0 ? top / total : 0;
    }
    if (inside && reading.score > best.score) best = reading;
  }
  if (best.score < 0) return std::nullopt;
  std::array<int, kClickCodeSymbols> symbols{};
  for (int symbol = 0; symbol < kClickCodeSymbols; ++symbol) {
    std::array<double, 4> energies = best.energies[symbol];
    const auto top = std::max_element(energies.begin(), energies.end());
    symbols[symbol] = static_cast<int>(top - energies.begin());
    const double strongest = *top;
    *top = 0;
    // With the strongest set to 0, the maximum left is the runner-up. The negated comparison also
    // turns away digital silence, where 0 > 4 * 0 is false.
    if (!(strongest > kSymbolMargin * *std::max_element(energies.begin(), energies.end()))) return std::nullopt;
  }
  int number = 0;
  for (int i = 0; i + 1 < kClickCodeSymbols; ++i) number |= symbols[i] << (2 * i);
  // Coding the number again recomputes the check symbol. A single wrong symbol always shows: 1, 3,
  // 2, 2, 0 read as 1, 3, 1, 2, 0 sums to 7, which asks for a check of 3.
  if (symbolsOf(number) != symbols) return std::nullopt;
  return number;
}

std::vector<ColorRect> flashPictureRects(int64_t number, int width, int height) {
  std::vector<ColorRect> rects = {{0, 0, width, height, kWhite}};
  const auto value = static_cast<int>(((number % kEventNumbers) + kEventNumbers) % kEventNumbers);
  // Rounds both ends instead of the length, so neighbouring cells meet without a gap or overlap:
  // at width 64, cell 0 ends and cell 1 starts at column 9.
  auto span = [](double from, double length, int size) {
    const auto start = static_cast<int>(std::lround(from * size));
    return std::make_pair(start, static_cast<int>(std::lround((from + length) * size)) - start);
  };
  for (int bit = 0; bit < kBits; ++bit) {
    const bool one = ((value >> bit) & 1) != 0;
    for (int half = 0; half < 2; ++half) {
      const int index = 2 * bit + half;
      const auto [x, w] = span(cellX(index), cellWidth(), width);
      const auto [y, h] = span(cellY(index), cellHeight(), height);
      rects.push_back({x, y, w, h, (half == 0) == one ? kWhite : kBlack});
    }
  }
  return rects;
}

std::optional<int> readFlashNumber(const ScreenImage& image, const PictureArea& area) {
  const PictureArea flash = wholeArea(image, area);
  // At the least size, 16 by 8, a cell is still about 1.9 pixels wide and 1.6 high.
  if (image.empty() || flash.width < kColumns * 2 || flash.height < kRows * 4) return std::nullopt;
  int number = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const double difference = cellMean(image, flash, 2 * bit) - cellMean(image, flash, 2 * bit + 1);
    if (std::abs(difference) < kMinimumContrast) return std::nullopt;
    if (difference > 0) number |= 1 << bit;
  }
  return number;
}

}  // namespace test_support
