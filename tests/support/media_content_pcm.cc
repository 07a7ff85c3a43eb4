/*
 * Makes tones with clicks as 16-bit PCM, cuts and folds PCM, and writes it to WAV files. Samples
 * are interleaved throughout, so a frame index is multiplied by the channel count to reach a
 * sample. makeTone takes its values from toneSample, which measures its clicks from
 * clickSampleIndex, so code that looks for a click and code that makes one share the same
 * rounding. No state is kept between calls.
 */
#include "tests/support/media_content_pcm.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "tests/support/media_content_event_code.h"

namespace test_support {
namespace {

// The bytes go out in the host's own order; a RIFF header needs them little-endian.
void put32(std::ofstream& out, uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }
void put16(std::ofstream& out, uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); }

}  // namespace

std::vector<float> PcmAudio::mono() const {
  const size_t count = frames();
  std::vector<float> out(count);
  for (size_t frame = 0; frame < count; ++frame) {
    int sum = 0;
    for (int channel = 0; channel < channels; ++channel) sum += samples[frame * channels + channel];
    // Dividing by 32768 keeps the result within -1 to just under 1: two channels at -32768 sum to
    // -65536 and give exactly -1.
    out[frame] = static_cast<float>(sum) / (32768.0f * static_cast<float>(channels));
  }
  return out;
}

PcmAudio PcmAudio::slice(double from_seconds, double to_seconds) const {
  PcmAudio out;
  out.rate = rate;
  out.channels = channels;
  const auto total = static_cast<int64_t>(frames());
  auto index = [&](double seconds) {
    return std::clamp<int64_t>(std::llround((seconds - start_seconds) * rate), 0, total);
  };
  const int64_t first = index(from_seconds);
  // A span that ends before it begins becomes empty here instead of a negative range.
  const int64_t last = std::max(first, index(to_seconds));
  // The start is taken from the rounded, clamped index, not from from_seconds, so it stays the
  // time of the first sample copied.
  out.start_seconds = start_seconds + static_cast<double>(first) / rate;
  out.samples.assign(samples.begin() + first * channels, samples.begin() + last * channels);
  return out;
}

// Each click is rounded from its own number, so no error builds up: offset 0.5, period 1 and rate
// 48000 put click 2 at 120000.
int64_t clickSampleIndex(const ToneSpec& spec, int64_t number) {
  return std::llround((spec.click_offset + static_cast<double>(number) * spec.click_period) * spec.rate);
}

double toneSample(const ToneSpec& spec, int64_t index) {
  const double seconds = static_cast<double>(index) / spec.rate;
  // Gaps are tested first, so a click inside one is silent too.
  for (const auto& [from, to] : spec.gaps) {
    if (seconds >= from && seconds < to) return 0;
  }
  if (spec.click_period > 0 && seconds >= spec.click_offset) {
    const auto number = static_cast<int64_t>(std::floor((seconds - spec.click_offset) / spec.click_period));
    const int64_t into = index - clickSampleIndex(spec, number);
    // At 48000 this holds for into 0 to 479; the tone's phase comes from the index, so it resumes
    // afterwards as if it had run on underneath.
    if (into >= 0 && into < std::llround(kClickSeconds * spec.rate)) {
      return kClickAmplitude * std::sin(2 * M_PI * kClickFrequency * static_cast<double>(into) / spec.rate);
    }
    if (spec.numbered_clicks && into >= 0) {
      // No value means that the code has nothing at this sample, and the tone below is used.
      if (const std::optional<double> code = clickCodeSample(number, into, spec.rate)) return *code;
    }
  }
  // The phase from the index modulo whole periods keeps long runs exact in double precision.
  return spec.amplitude *
         std::sin(2 * M_PI * std::fmod(spec.frequency * static_cast<double>(index), spec.rate) / spec.rate);
}

PcmAudio makeTone(const ToneSpec& spec) {
  PcmAudio audio;
  audio.rate = spec.rate;
  audio.channels = spec.channels;
  const auto count = static_cast<int64_t>(std::llround(spec.seconds * spec.rate));
  audio.samples.reserve(static_cast<size_t>(count * spec.channels));
  for (int64_t index = 0; index < count; ++index) {
    // The clamp and the factor 32767 keep the rounded value inside int16_t, where +1.0 times 32768
    // would not fit.
    const auto value =
        static_cast<int16_t>(std::lround(std::clamp(toneSample(spec, index), -1.0, 1.0) * 32767));
    for (int channel = 0; channel < spec.channels; ++channel) audio.samples.push_back(value);
  }
  return audio;
}

bool writeWav(const std::string& path, const PcmAudio& audio) {
  std::ofstream out(path, std::ios::binary);
  const auto bytes = static_cast<uint32_t>(audio.samples.size() * 2);
  const auto block = static_cast<uint16_t>(audio.channels * 2);
  out.write("RIFF", 4);
  // The 36 counts what follows this field before the samples: 4 bytes of WAVE, 24 of the format
  // chunk and 8 of the data chunk's header.
  put32(out, 36 + bytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<uint16_t>(audio.channels));
  put32(out, static_cast<uint32_t>(audio.rate));
  put32(out, static_cast<uint32_t>(audio.rate) * block);
  put16(out, block);
  put16(out, 16);
  out.write("data", 4);
  put32(out, bytes);
  out.write(reinterpret_cast<const char*>(audio.samples.data()), bytes);
  // A failed open or write leaves the stream in a failed state, so one test here answers for the
  // calls above.
  return static_cast<bool>(out);
}

}  // namespace test_support
