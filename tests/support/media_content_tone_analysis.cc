/*
 * Measures recorded audio: the pitch and purity of its strongest tone, its silent stretches, where
 * sound begins and where clicks start. The tone measurement finds a rough peak with an FFT and
 * then refines it between the bins. Click detection sets a loudness threshold from the signal's
 * own peaks and confirms each candidate by its rate of zero crossings; numbered clicks build on it
 * by reading the code at each start. The measurements share no state, and the times of events and
 * silent runs are offset by the audio's own start time.
 */
#include "tests/support/media_content_tone_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <sstream>

#include "tests/support/media_content_event_code.h"

namespace test_support {
namespace {

// In-place radix-2 transform; the size must be a power of two. The first loop puts the elements in
// bit-reversed order, and the second merges blocks of 2, 4, 8 and so on up to the whole.
void fft(std::vector<std::complex<double>>& data) {
  const size_t n = data.size();
  // `j` is `i` with its bits reversed, kept up by carrying from the top bit down. For n = 8,
  // indices 1 and 4 swap, 3 and 6 swap, and the others stay.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Swaps each pair once; without the test a second swap would undo the first.
    if (i < j) std::swap(data[i], data[j]);
  }
  for (size_t length = 2; length <= n; length <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2 * M_PI / static_cast<double>(length));
    for (size_t start = 0; start < n; start += length) {
      std::complex<double> twiddle = 1;
      for (size_t k = 0; k < length / 2; ++k) {
        const std::complex<double> even = data[start + k];
        const std::complex<double> odd = data[start + k + length / 2] * twiddle;
        data[start + k] = even + odd;
        data[start + k + length / 2] = even - odd;
        twiddle *= step;
      }
    }
  }
}

// |DTFT| of the windowed signal at `hz`.
double magnitudeAt(const std::vector<double>& windowed, double hz, int rate) {
  // `hz` may lie between FFT bins, at the cost of a pass over the whole span for each call.
  const std::complex<double> step = std::polar(1.0, -2 * M_PI * hz / rate);
  std::complex<double> rotor = 1, sum = 0;
  for (size_t i = 0; i < windowed.size(); ++i) {
    sum += windowed[i] * rotor;
    rotor *= step;
    // Renormalise now and then so rounding does not shrink the rotor over long spans.
    if ((i & 1023) == 1023) rotor /= std::abs(rotor);
  }
  return std::abs(sum);
}

std::string seconds3(double value) {
  char text[32];
  snprintf(text, sizeof(text), "%.3f", value);
  return text;
}

}  // namespace

std::string ToneMeasurement::describe() const {
  std::ostringstream out;
  out << "tone " << frequency << " Hz, rms " << rms << ", purity " << purity << " over " << seconds << " s";
  return out.str();
}

ToneMeasurement measureTone(const PcmAudio& audio, double min_hz, double max_hz) {
  ToneMeasurement result;
  const std::vector<float> mono = audio.mono();
  result.seconds = audio.durationSeconds();
  const size_t n = mono.size();
  // Short or silent audio returns with frequency 0, but `seconds` is already filled in.
  if (n < 64 || audio.rate <= 0) return result;
  double energy = 0;
  for (float v : mono) energy += static_cast<double>(v) * v;
  result.rms = std::sqrt(energy / static_cast<double>(n));
  if (result.rms == 0) return result;
  if (max_hz <= 0 || max_hz > audio.rate / 2.0) max_hz = audio.rate / 2.0;

  // The Hann window fades both ends to zero, so a tone cut off in mid-cycle leaks little into
  // distant bins.
  std::vector<double> windowed(n);
  for (size_t i = 0; i < n; ++i) {
    windowed[i] =
        mono[i] * (0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1)));
  }
  // The rest up to a power of two is zeros. One second at 48000 Hz becomes 65536 points, with bins
  // 0.73 Hz apart.
  size_t size = 1;
  while (size < n) size <<= 1;
  std::vector<std::complex<double>> spectrum(size);
  std::copy(windowed.begin(), windowed.end(), spectrum.begin());
  fft(spectrum);
  const double bin_hz = static_cast<double>(audio.rate) / static_cast<double>(size);
  const auto first_bin = std::max<size_t>(1, static_cast<size_t>(std::ceil(min_hz / bin_hz)));
  const auto last_bin = std::min(size / 2 - 1, static_cast<size_t>(max_hz / bin_hz));
  size_t peak = first_bin;
  double total = 0;
  // Covers the bins outside the searched range as well, so energy there lowers the purity. Bin 0,
  // the constant offset, is left out.
  for (size_t k = 1; k < size / 2; ++k) total += std::norm(spectrum[k]);
  for (size_t k = first_bin; k <= last_bin; ++k) {
    if (std::norm(spectrum[k]) > std::norm(spectrum[peak])) peak = k;
  }

  // The windowed main lobe is unimodal over two bins either side: golden-section search on it.
  const double resolution_hz = static_cast<double>(audio.rate) / static_cast<double>(n);
  // Padding makes a bin no wider than `resolution_hz`, so one bin either side stays within the
  // main lobe.
  double low = (static_cast<double>(peak) - 1) * bin_hz, high = (static_cast<double>(peak) + 1) * bin_hz;
  // With this ratio, about 0.618, one inner point of the old interval falls on an inner point of
  // the new one, so each step needs just one new magnitude.
  const double ratio = (std::sqrt(5.0) - 1) / 2;
  double a = high - ratio * (high - low), b = low + ratio * (high - low);
  double fa = magnitudeAt(windowed, a, audio.rate), fb = magnitudeAt(windowed, b, audio.rate);
  // For one second at 48000 Hz the interval shrinks from 1.46 Hz to 0.00001 Hz in about 25 steps.
  while (high - low > resolution_hz * 1e-5) {
    if (fa < fb) {
      low = a;
      a = b;
      fa = fb;
      b = low + ratio * (high - low);
      fb = magnitudeAt(windowed, b, audio.rate);
    } else {
      high = b;
      b = a;
      fb = fa;
      a = high - ratio * (high - low);
      fa = magnitudeAt(windowed, a, audio.rate);
    }
  }
  result.frequency = (low + high) / 2;

  // Hann leaks into two bins either side; allow for a little drift too.
  const double band_hz = std::max(4 * resolution_hz, result.frequency * 0.01);
  double in_band = 0;
  // For a 1000 Hz tone over one second the band is the larger of 4 Hz and 10 Hz, so bins from 990
  // to 1010 Hz count.
  for (size_t k = 1; k < size / 2; ++k) {
    if (std::abs(static_cast<double>(k) * bin_hz - result.frequency) <= band_hz)
      in_band += std::norm(spectrum[k]);
  }
  result.purity = total > 0 ? in_band / total : 0;
  return result;
}

std::string SilenceMeasurement::describe() const {
  std::ostringstream out;
  out << silent_windows << " of " << windows << " windows silent (" << fraction * 100 << "%), longest "
      << longest_seconds << " s, reference rms " << reference_rms;
  if (!runs.empty()) {
    out << "; runs:";
    for (const auto& [from, to] : runs) out << " [" << seconds3(from) << ", " << seconds3(to) << ")";
  }
  return out.str();
}

SilenceMeasurement measureSilence(const PcmAudio& audio, const SilenceOptions& options) {
  SilenceMeasurement result;
  const std::vector<float> mono = audio.mono();
  const auto window =
      std::max<size_t>(1, static_cast<size_t>(std::lround(options.window_seconds * audio.rate)));
  // Samples after the last whole window are not judged.
  const size_t count = mono.size() / window;
  if (count == 0) return result;
  std::vector<double> rms(count);
  // Kept apart from the RMS because in audio that is all zeros the threshold is 0 too, and no RMS
  // lies below it.
  std::vector<bool> digital_silence(count);
  for (size_t w = 0; w < count; ++w) {
    double sum = 0;
    bool zero = true;
    for (size_t i = w * window; i < (w + 1) * window; ++i) {
      sum += static_cast<double>(mono[i]) * mono[i];
      zero = zero && mono[i] == 0;
    }
    rms[w] = std::sqrt(sum / static_cast<double>(window));
    digital_silence[w] = zero;
  }
  result.reference_rms = options.reference_rms;
  if (result.reference_rms <= 0) {
    // Sorted in a copy, since the runs below need the windows in order of time. Of 100 windows,
    // index 90 is taken.
    std::vector<double> sorted = rms;
    const size_t at = count * 9 / 10;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
    result.reference_rms = sorted[at];
  }
  const double threshold = result.reference_rms * options.relative_threshold;
  // The length after rounding to whole samples, which may differ from the option.
  const double window_seconds = static_cast<double>(window) / audio.rate;
  result.windows = static_cast<int>(count);
  size_t run = 0;
  // Goes one step past the end, where nothing is silent, to close a run that reaches the last
  // window. With windows 3 and 4 of 5 silent, w = 5 records the run from 3 to 5.
  for (size_t w = 0; w <= count; ++w) {
    const bool silent = w < count && (digital_silence[w] || rms[w] < threshold);
    if (silent) {
      ++result.silent_windows;
      ++run;
      continue;
    }
    if (run > 0) {
      result.longest_seconds = std::max(result.longest_seconds, static_cast<double>(run) * window_seconds);
      // Limits the list alone; the longest run and the silent count still cover the whole span.
      if (result.runs.size() < 10) {
        result.runs.emplace_back(audio.start_seconds + static_cast<double>(w - run) * window_seconds,
                                 audio.start_seconds + static_cast<double>(w) * window_seconds);
      }
    }
    run = 0;
  }
  result.fraction = static_cast<double>(result.silent_windows) / static_cast<double>(count);
  return result;
}

std::optional<double> firstSound(const PcmAudio& audio, double level) {
  // The default level 0.05 becomes 1638, and a sample must exceed it.
  const int threshold = static_cast<int>(level * 32767);
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    if (std::abs(static_cast<int>(audio.samples[i])) > threshold) {
      // The samples are interleaved, so dividing by the channel count gives the frame. A loud
      // sample in one channel is enough.
      return audio.start_seconds + static_cast<double>(i / static_cast<size_t>(audio.channels)) / audio.rate;
    }
  }
  return std::nullopt;
}

namespace {

// Whether the sound from `start` on has a click's pitch: a click replaces the tone by a sine far
// above it, so a loud stretch of the tone itself (a gain control that starts high) crosses zero
// at the tone's lower rate and is no click. Judged over most of a click's length; a click cut off
// by the end of the audio is none.
bool hasClickPitch(const std::vector<float>& mono, size_t start, int rate) {
  const auto length = static_cast<size_t>(0.75 * kClickSeconds * rate);
  if (length < 2 || start + length > mono.size()) return false;
  int crossings = 0;
  for (size_t i = start + 1; i < start + length; ++i) {
    if ((mono[i - 1] < 0) != (mono[i] < 0)) ++crossings;
  }
  // A sine crosses zero twice per cycle: 30 crossings in 7.5 ms make 2000 Hz.
  const double frequency = crossings / (2.0 * static_cast<double>(length) / rate);
  // Every tone the tests play lies below three quarters of the click's pitch.
  return frequency >= 0.75 * kClickFrequency;
}

}  // namespace

std::vector<double> findClicks(const PcmAudio& audio, double min_spacing_seconds) {
  std::vector<double> clicks;
  const std::vector<float> mono = audio.mono();
  const auto window = static_cast<size_t>(std::max(1, audio.rate / 100));
  const size_t count = mono.size() / window;
  if (count == 0) return clicks;
  // The tone's peak level is the median window peak (clicks are a small share of the windows).
  std::vector<float> peaks(count);
  for (size_t w = 0; w < count; ++w) {
    float peak = 0;
    for (size_t i = w * window; i < (w + 1) * window; ++i) peak = std::max(peak, std::abs(mono[i]));
    peaks[w] = peak;
  }
  const float top = *std::max_element(peaks.begin(), peaks.end());
  std::nth_element(peaks.begin(), peaks.begin() + static_cast<long>(count / 2), peaks.end());
  const float base = peaks[count / 2];
  // Without a peak of at least 0.02 that is also twice the median, nothing stands out as a click.
  // This also covers silence, where both are 0.
  if (top < 0.02f || top < 2 * base) return clicks;
  // With a median peak of 0.2 and a top of 0.8, samples above 0.5 are candidates.
  const float threshold = base + (top - base) / 2;
  const auto spacing = static_cast<size_t>(min_spacing_seconds * audio.rate);
  size_t last = 0;
  // Needed because `last` starts at 0: without it a click within the first `spacing` samples would
  // pass for the rest of an earlier one.
  bool any = false;
  for (size_t i = 0; i < mono.size(); ++i) {
    if (std::abs(mono[i]) <= threshold) continue;
    // What follows a click closely is the rest of it (its code, the codec's ringing).
    if (any && i - last < spacing) {
      // The spacing runs from the latest loud sample, not from the click's start, so a long
      // ringing stays one click.
      last = i;
      continue;
    }
    // A rejected sample leaves `last` alone, so a real click shortly after a loud stretch of tone
    // is still found.
    if (!hasClickPitch(mono, i, audio.rate)) continue;
    clicks.push_back(audio.start_seconds + static_cast<double>(i) / audio.rate);
    any = true;
    last = i;
  }
  return clicks;
}

std::vector<NumberedEvent> findNumberedClicks(const PcmAudio& audio, double period_seconds,
                                              double min_spacing_seconds) {
  const std::vector<double> times = findClicks(audio, min_spacing_seconds);
  std::vector<std::optional<int>> codes;
  codes.reserve(times.size());
  // One entry per click, in the same order, so that codes[i] belongs to times[i].
  for (double time : times) codes.push_back(readClickNumber(audio, time));
  return numberEvents(times, codes, period_seconds);
}

}  // namespace test_support
