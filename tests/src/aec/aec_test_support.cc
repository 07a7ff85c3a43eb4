/*
 * Supplies echo-canceller tests with signals, cores to run them through and a measure of the
 * outcome. Signals come from a seeded generator, from espeak-ng by way of a WAV reader and
 * resampler, or from a numpy room response that convolve turns into an echo. makeCore builds a
 * bare core for FilterRig, which drives the adaptive filter alone and carries its state from block
 * to block, while createCore builds one through the library's own entry point. Samples stay floats
 * in 16-bit units until runCore rounds them, and ratioDb compares energies.
 */
#include "tests/src/aec/aec_test_support.h"

#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "aec/core_process.h"
#include "aec/core_signal.h"
#include "aec/echo_filter.h"
#include "aec/filter_services.h"
#include "aec/real_fft.h"
#include "aec/subband_filter.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace aec_test {

// Evaluates the sum directly, so the cost grows with the square of the length. Empty input gives
// empty output.
std::vector<std::complex<double>> naiveDft(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
      // Reduce the product first so the angle stays accurate for large N.
      const double angle = -2.0 * M_PI * static_cast<double>((k * i) % n) / n;
      sum += x[i] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

double Noise::uniform() {
  // A linear congruential step; the unsigned overflow is the intended modulo 2^64.
  state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
  // The top 53 bits give 0 to 2^53 - 1, and dividing by 2^52 maps that to [0, 2) before the shift
  // down. A state of 2^63 becomes 2^52, then 1.0, then 0.0.
  return static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 52) - 1.0;
}

double Noise::gaussian() {
  // The sum has variance 12 / 3 = 4, so halving it gives variance 1. Results stay within -6 to 6,
  // and each call advances the generator by twelve steps.
  double sum = 0.0;
  for (int i = 0; i < 12; ++i) sum += uniform();
  return sum / 2.0;  // Twelve uniforms of variance 1/3.
}

void CoreDeleter::operator()(libaec_core* core) const {
  if (core == nullptr) return;
  // The parts are reached through the core, so they must go before the core itself.
  libaec_filter_free(core);
  libaec_subband_free(core);
  libaec_fft_free(core->fft_frame);
  libaec_fft_free(core->fft_nlp_a);
  libaec_fft_free(core->fft_nlp_b);
  free(core->io);
  free(core);
}

CorePtr makeCore(const std::function<void(libaec_config&)>& adjust, bool with_io) {
  // Allocated with calloc to match the free in CoreDeleter. The zero fill leaves null pointers in
  // whatever configuring does not set.
  CorePtr core(static_cast<libaec_core*>(calloc(1, sizeof(libaec_core))));
  libaec_config config;
  libaec_default_config(&config);
  if (adjust) adjust(config);
  // On a rejected configuration the early return still passes the core through CoreDeleter.
  if (libaec_core_configure(core.get(), &config) != 0) return nullptr;
  if (with_io) core->io = static_cast<libaec_core_io*>(calloc(1, sizeof(libaec_core_io)));
  return core;
}

std::vector<float> resampleSignal(const std::vector<float>& in, int in_rate, int out_rate) {
  const double ratio = static_cast<double>(out_rate) / in_rate;
  // The cutoff stays below half of the lower rate. From 48000 to 16000 Hz the ratio is 1/3 and the
  // cutoff 0.15 cycles per sample, which is 7200 Hz against a limit of 8000. When the rate goes up
  // it stays at 0.45.
  const double cutoff = 0.45 * std::min(1.0, ratio);  // Cycles per input sample.
  const int half = 64;
  const size_t count = static_cast<size_t>(std::floor(in.size() * ratio));
  std::vector<float> out(count);
  for (size_t j = 0; j < count; ++j) {
    // Position of output sample j on the input's time axis: at a ratio of 1/3, output 10 sits on
    // input 30.
    const double centre = j / ratio;
    const long first = static_cast<long>(std::ceil(centre - half));
    double sum = 0.0;
    for (long i = first; i <= static_cast<long>(centre + half); ++i) {
      // Samples beyond either end count as silence, so the output fades near the edges.
      if (i < 0 || i >= static_cast<long>(in.size())) continue;
      const double a = i - centre;
      const double x = 2.0 * cutoff * a;
      // The sinc's limit at zero is 1; computing it there would divide zero by zero.
      const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
      // A raised cosine that is 1 at the centre and would reach zero one sample past the 64 on
      // each side, which avoids a hard cut of the sinc.
      const double window = 0.5 + 0.5 * std::cos(M_PI * a / (half + 1));
      sum += in[i] * 2.0 * cutoff * sinc * window;
    }
    out[j] = static_cast<float>(sum);
  }
  return out;
}

Wav readWav(const std::string& path) {
  Wav wav;
  std::ifstream file(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) {
    return wav;
  }
  // Reads little-endian values: bytes 34 12 (hex) give 0x1234. The cast to uint8_t keeps bytes
  // from 0x80 up from being sign-extended into the higher bits.
  auto u16 = [&data](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(data[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  int channels = 0;
  int bits = 0;
  size_t at = 12;
  // Walks the chunks, each a 4-byte name and a 4-byte size before its body. Unknown chunks are
  // skipped.
  while (at + 8 <= data.size()) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    if (data.compare(at, 4, "fmt ") == 0 && size >= 16 && body + 16 <= data.size()) {
      channels = static_cast<int>(u16(body + 2));
      wav.rate = static_cast<int>(u32(body + 4));
      bits = static_cast<int>(u16(body + 14));
    } else if (data.compare(at, 4, "data") == 0) {
      // Both values are still 0 if no format chunk came first, so such a file is rejected as well.
      if (channels != 1 || bits != 16) return Wav{};
      // espeak-ng writing to a file leaves the sizes at their maximum; take what is there.
      const size_t end = std::min(data.size(), body + static_cast<size_t>(size));
      // An odd last byte is left out, as it is only half a sample.
      for (size_t i = body; i + 1 < end; i += 2) {
        // The int16_t cast restores the sign, so 0xFFFF becomes -1. Values keep their 16-bit scale
        // and are not divided down to 1.0.
        wav.samples.push_back(static_cast<float>(static_cast<int16_t>(u16(i))));
      }
      return wav;
    }
    // Chunk bodies are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    at = body + size + (size & 1);
  }
  return Wav{};
}

Speech generateSpeech(const std::string& text, float peak) {
  Speech speech;
  const std::string espeak = test_support::findProgram("espeak-ng");
  if (espeak.empty()) {
    speech.skip_reason = "espeak-ng is not installed (scripts/setup installs it)";
    return speech;
  }
  test_support::TempDir dir("tovrela-aec-speech");
  const std::string wav_path = dir.file("speech.wav");
  test_support::ToolResult result =
      test_support::runTool({espeak, "-v", "en", "-s", "160", "-w", wav_path, text});
  if (!result.ok()) {
    speech.error = "espeak-ng failed: " + result.output;
    return speech;
  }
  Wav wav = readWav(wav_path);
  if (wav.samples.empty() || wav.rate <= 0) {
    speech.error = "espeak-ng wrote no readable speech";
    return speech;
  }
  speech.samples = wav.rate == 16000 ? wav.samples : resampleSignal(wav.samples, wav.rate, 16000);
  float max_abs = 0.0f;
  for (float v : speech.samples) max_abs = std::max(max_abs, std::fabs(v));
  // All-zero speech is left as it is, since scaling would divide by zero. Otherwise a peak of 8000
  // with a loudest sample of 20000 scales everything by 0.4.
  if (max_abs > 0.0f) {
    for (float& v : speech.samples) v *= peak / max_abs;
  }
  return speech;
}

std::string pythonWithNumpy() {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    const std::string python = test_support::findProgram(candidate);
    if (python.empty()) continue;
    // An interpreter can be present without numpy, so each candidate has to prove the import
    // before it is chosen.
    if (test_support::runTool({python, "-c", "import numpy"}).ok()) return python;
  }
  return "";
}

// What must survive between blocks: the three emphasis memories and the previous far block in the
// first half of the frame. The remaining buffers are scratch space, kept to avoid allocating per
// block.
struct FilterRig::State {
  int32_t n = 0;
  libaec_fft_plan* plan = nullptr;
  float far_memory = 0.0f;
  float near_memory = 0.0f;
  float out_memory = 0.0f;
  std::vector<float> frame;
  std::vector<float> re;
  std::vector<float> im;
  std::vector<float> near;
};

// Buffer sizes come from block_len, so the core must be configured first, and it must outlive the
// rig, which does not own it. With a block of 64 the frame holds 128 samples and the spectrum 65
// bins.
FilterRig::FilterRig(libaec_core* core) : core_(core), state_(std::make_unique<State>()) {
  state_->n = core->block_len;
  state_->plan = libaec_fft_plan_create(2 * state_->n);
  state_->frame.assign(2 * state_->n, 0.0f);
  state_->re.assign(state_->n + 1, 0.0f);
  state_->im.assign(state_->n + 1, 0.0f);
  state_->near.assign(state_->n, 0.0f);
}

FilterRig::~FilterRig() { libaec_fft_plan_free(state_->plan); }

int32_t FilterRig::block(const float* far, const float* near, float* out) {
  const int32_t n = state_->n;
  float* frame = state_->frame.data();
  // Moves the last far block to the front, so the frame always spans two consecutive blocks.
  // Before the first block that history is silence.
  memmove(frame, frame + n, sizeof(float) * n);
  libaec_preemphasis(core_, &state_->far_memory, far, frame + n, n);
  libaec_fft_plan_forward_split(state_->plan, frame, state_->re.data(), state_->im.data(), 2 * n);
  // The energy is taken from the far block as passed in, not from the pre-emphasised copy.
  libaec_filter_far_energy(core_, far, n);
  libaec_preemphasis(core_, &state_->near_memory, near, state_->near.data(), n);
  const int32_t result = libaec_filter_process(core_, state_->re.data(), state_->im.data(),
                                               state_->near.data(), out, n);
  libaec_deemphasis(core_, &state_->out_memory, out, n);
  // The core's block processing counts blocks; the filter rotates its partial constraint by it.
  if (core_->io != nullptr) ++core_->io->block_counter;
  return result;
}

int32_t FilterRig::run(const std::vector<float>& far, const std::vector<float>& near,
                       std::vector<float>* out) {
  const size_t n = static_cast<size_t>(state_->n);
  // Only whole blocks of the shorter signal are run: 1000 and 900 samples at 64 per block give 14
  // blocks, or 896 samples. State carries over, so a second run continues the first.
  const size_t blocks = std::min(far.size(), near.size()) / n;
  out->assign(blocks * n, 0.0f);
  for (size_t b = 0; b < blocks; ++b) {
    const int32_t result = block(far.data() + b * n, near.data() + b * n, out->data() + b * n);
    // Stops at the first failure; output for the blocks after it stays zero.
    if (result != 0) return result;
  }
  return 0;
}

void FullCoreDeleter::operator()(libaec_core* core) const { libaec_core_free(core); }

FullCorePtr createCore(const std::function<void(libaec_config&)>& adjust, int32_t* result) {
  libaec_config config;
  libaec_default_config(&config);
  if (adjust) adjust(config);
  // Starts as null, so if creation leaves it untouched the returned pointer is empty and its
  // deleter does not run.
  libaec_core* core = nullptr;
  *result = libaec_core_create(&config, &core);
  return FullCorePtr(core);
}

std::vector<float> numpyRoomResponse(int delay, int tail, int seed, std::string* error) {
  const std::string python = pythonWithNumpy();
  if (python.empty()) {
    *error = "python3 with numpy is not installed (scripts/setup installs it)";
    return {};
  }
  // The factor 10^(-3k / tail) falls to 0.001, or -60 dB, at k = tail; halfway it is about 0.032,
  // or -30 dB. Nine significant digits are enough to restore a float exactly, and a fixed seed
  // repeats the same response.
  const std::string script =
      "import sys, numpy as np\n"
      "delay, tail, seed = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])\n"
      "rng = np.random.default_rng(seed)\n"
      "h = np.zeros(delay + tail)\n"
      "h[delay] = 0.5\n"
      "k = np.arange(1, tail)\n"
      "h[delay + 1:] = 0.2 * rng.standard_normal(tail - 1) * 10 ** (-3 * k / tail)\n"
      "print(' '.join('%.9g' % v for v in h))\n";
  test_support::ToolResult result = test_support::runTool(
      {python, "-c", script, std::to_string(delay), std::to_string(tail), std::to_string(seed)});
  if (!result.ok()) {
    *error = "numpy failed: " + result.output;
    return {};
  }
  std::vector<float> h;
  std::istringstream values(result.output);
  float v;
  while (values >> v) h.push_back(v);
  // A wrong count sets the error but still returns the values, so callers should test the error
  // and not just for an empty result. On success the error string is left untouched.
  if (h.size() != static_cast<size_t>(delay + tail)) *error = "numpy gave " + result.output;
  return h;
}

std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<float> y(x.size(), 0.0f);
  // Skips the silent delay at the front of the response: 800 leading zeros save up to 800 products
  // per sample without changing the result.
  size_t first = 0;
  while (first < h.size() && h[first] == 0.0f) ++first;
  for (size_t i = 0; i < x.size(); ++i) {
    double sum = 0.0;
    // Stopping at k = i treats the signal before its start as silence. The output is as long as x,
    // so the echo's tail past the end is cut.
    for (size_t k = first; k < h.size() && k <= i; ++k) sum += h[k] * x[i - k];
    y[i] = static_cast<float>(sum);
  }
  return y;
}

int32_t runCore(libaec_core* core, const std::vector<float>& far, const std::vector<float>& near,
                std::vector<float>* out) {
  const size_t frames = std::min(far.size(), near.size()) / 160;
  out->assign(frames * 160, 0.0f);
  int16_t far_block[160];
  int16_t near_block[160];
  int16_t out_block[160];
  auto clip = [](float v) {
    // Clamping before rounding keeps the value within int16_t: 40000 becomes 32767.
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0f, 32767.0f)));
  };
  for (size_t f = 0; f < frames; ++f) {
    for (size_t i = 0; i < 160; ++i) {
      far_block[i] = clip(far[f * 160 + i]);
      near_block[i] = clip(near[f * 160 + i]);
    }
    // Each far block is queued before the near block of the same 10 ms is processed. A failure
    // here skips the processing call, and its code is returned.
    int32_t result = libaec_core_buffer_farend(core, 0, far_block, 160);
    if (result == 0) result = libaec_core_process(core, near_block, out_block, 160, 0);
    if (result != 0) return result;
    for (size_t i = 0; i < 160; ++i) (*out)[f * 160 + i] = out_block[i];
  }
  return 0;
}

double ratioDb(const std::vector<float>& reference, const std::vector<float>& residual,
               size_t begin, size_t end) {
  double ref = 0.0;
  double res = 0.0;
  for (size_t i = begin; i < end && i < reference.size() && i < residual.size(); ++i) {
    ref += static_cast<double>(reference[i]) * reference[i];
    res += static_cast<double>(residual[i]) * residual[i];
  }
  // The small constants keep the result finite for silence, and two silent signals give 0 dB.
  // Energies of 100 and 1 give 20 dB, so a higher value means less residual.
  return 10.0 * std::log10((ref + 1e-9) / (res + 1e-9));
}

}  // namespace aec_test
