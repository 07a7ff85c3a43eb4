/*
 * Checks the settings layer of the echo canceller: which configurations are accepted, what a core
 * derives from an accepted one, and how log text reaches a callback. Most tests start from the
 * library's default configuration, change a few fields and compare the result with a table of
 * literal numbers. Cores are plain zeroed heap memory that the configure call fills in, so a field
 * that still reads zero was not written. Log lines are captured through a process-wide callback
 * that lives exactly as long as the capturing object in the test.
 */
#include "aec/core.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "aec/diagnostic_print.h"
#include "aec/tovrela_aec.h"

namespace {

// The callback receives nothing but the text, so the destination has to travel through this
// global. It is non-null only while a LogLines exists, and collectLine dereferences it without a
// check. Two capturing objects must not overlap, because the one destroyed first would detach the
// other.
std::vector<std::string>* g_lines = nullptr;
void collectLine(const char* line) { g_lines->push_back(line); }

class LogLines {
 public:
  LogLines() {
    // The destination is set before the callback is installed, and the destructor undoes the two
    // steps in reverse, so the callback is never installed while g_lines is null.
    g_lines = &lines;
    libaec_set_log_callback(collectLine);
  }
  ~LogLines() {
    libaec_set_log_callback(nullptr);
    g_lines = nullptr;
  }
  std::vector<std::string> lines;
};

libaec_config defaults() {
  libaec_config config;
  libaec_default_config(&config);
  return config;
}

TEST(EchoCancellerConfig, DefaultsAreTheDocumentedValuesAndZeroElsewhere) {
  EXPECT_EQ(libaec_default_config(nullptr), LIBAEC_ERR_NULL_ARGUMENT);
  libaec_config config;
  // Filling the struct with a non-zero pattern first makes an unwritten field visible. On zeroed
  // memory, a field the function forgot would pass as a zero default.
  memset(&config, 0x5A, sizeof(config));
  ASSERT_EQ(libaec_default_config(&config), 0);
  // By position, as callers set them.
  int32_t fields[34];
  memcpy(fields, &config, sizeof(fields));
  // Pairs of 1-based position and expected value; a position that is not listed must be zero.
  // Position 2 must read 16000 from fields[1], while position 5 has no entry and must read 0.
  // Inserting or reordering struct fields shifts the positions and fails here, which protects
  // callers that fill the struct by position.
  const std::pair<int, int32_t> set[] = {{1, 16000}, {2, 16000}, {3, 1},  {4, 1},  {6, 128},
                                         {8, 1},     {12, -1},   {25, 1}, {28, 1}, {29, 1}};
  for (int position = 1; position <= 34; ++position) {
    int32_t expected = 0;
    for (auto [p, value] : set) {
      if (p == position) expected = value;
    }
    EXPECT_EQ(fields[position - 1], expected) << "field " << position;
  }
  EXPECT_EQ(config.nlp_float_param, 0.0f);
  EXPECT_EQ(config.input_gain, 0.0f);
}

TEST(EchoCancellerCore, ConfigurationChecksFollowTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(libaec_config&)> change;
    int32_t expected;
  };
  // Rows sit on both sides of a limit where there is one. Tail 44 is a multiple of four but too
  // short, 50 is long enough but not a multiple of four, and 132 passes only with core_variant 1,
  // which goes on to 1024. The delay limit shrinks as the rate grows: 600 blocks at 16000 and 200
  // at 48000 give the same product. NaN has its own row because it compares false with both ends
  // of a range, so a plain range test would let it through.
  const Case cases[] = {
      {"defaults", [](libaec_config&) {}, 0},
      {"48000/16000", [](libaec_config& c) { c.sample_rate_hz = 48000; }, 0},
      {"48000/24000", [](libaec_config& c) { c.sample_rate_hz = 48000; c.aec_rate_hz = 24000; }, 0},
      {"48000/48000", [](libaec_config& c) { c.sample_rate_hz = 48000; c.aec_rate_hz = 48000; }, 0},
      {"32000/32000", [](libaec_config& c) { c.sample_rate_hz = 32000; c.aec_rate_hz = 32000; }, 0},
      {"32000/24000", [](libaec_config& c) { c.sample_rate_hz = 32000; c.aec_rate_hz = 24000; },
       LIBAEC_ERR_BAD_RATE},
      {"16000/32000", [](libaec_config& c) { c.aec_rate_hz = 32000; }, LIBAEC_ERR_BAD_RATE},
      {"44100/44100", [](libaec_config& c) { c.sample_rate_hz = c.aec_rate_hz = 44100; },
       LIBAEC_ERR_BAD_RATE},
      // The rate pair is checked before anything else.
      {"bad rate and channels",
       [](libaec_config& c) { c.aec_rate_hz = 8000; c.far_channels = 0; }, LIBAEC_ERR_BAD_RATE},
      {"far 0", [](libaec_config& c) { c.far_channels = 0; }, LIBAEC_ERR_UNSPECIFIED},
      {"far 3", [](libaec_config& c) { c.far_channels = 3; }, LIBAEC_ERR_UNSPECIFIED},
      {"near 2", [](libaec_config& c) { c.near_channels = 2; }, 0},
      {"near 3", [](libaec_config& c) { c.near_channels = 3; }, LIBAEC_ERR_UNSPECIFIED},
      {"variant 2", [](libaec_config& c) { c.core_variant = 2; }, LIBAEC_ERR_UNSPECIFIED},
      {"ai mode -1", [](libaec_config& c) { c.ai_nlp_mode = -1; }, LIBAEC_ERR_UNSPECIFIED},
      {"ai mode 3", [](libaec_config& c) { c.ai_nlp_mode = 3; }, LIBAEC_ERR_UNSPECIFIED},
      {"ai mode 2", [](libaec_config& c) { c.ai_nlp_mode = 2; }, 0},
      {"tail 48", [](libaec_config& c) { c.tail_ms = 48; }, 0},
      {"tail 44", [](libaec_config& c) { c.tail_ms = 44; }, LIBAEC_ERR_UNSPECIFIED},
      {"tail 50", [](libaec_config& c) { c.tail_ms = 50; }, LIBAEC_ERR_UNSPECIFIED},
      {"tail 130", [](libaec_config& c) { c.tail_ms = 130; }, LIBAEC_ERR_UNSPECIFIED},
      {"tail 132", [](libaec_config& c) { c.tail_ms = 132; }, LIBAEC_ERR_UNSPECIFIED},
      {"tail 132 subband", [](libaec_config& c) { c.tail_ms = 132; c.core_variant = 1; }, 0},
      {"tail 1024 subband", [](libaec_config& c) { c.tail_ms = 1024; c.core_variant = 1; }, 0},
      {"tail 1028 subband", [](libaec_config& c) { c.tail_ms = 1028; c.core_variant = 1; },
       LIBAEC_ERR_UNSPECIFIED},
      {"finder 2", [](libaec_config& c) { c.delay_finder_mode = 2; }, 0},
      {"finder 3", [](libaec_config& c) { c.delay_finder_mode = 3; }, LIBAEC_ERR_UNSPECIFIED},
      {"delay blocks -1", [](libaec_config& c) { c.farend_delay_blocks = -1; },
       LIBAEC_ERR_UNSPECIFIED},
      {"delay blocks 600", [](libaec_config& c) { c.farend_delay_blocks = 600; }, 0},
      {"delay blocks 601", [](libaec_config& c) { c.farend_delay_blocks = 601; },
       LIBAEC_ERR_UNSPECIFIED},
      {"delay blocks 200 at 48k",
       [](libaec_config& c) { c.sample_rate_hz = c.aec_rate_hz = 48000; c.farend_delay_blocks = 200; },
       0},
      {"delay blocks 201 at 48k",
       [](libaec_config& c) { c.sample_rate_hz = c.aec_rate_hz = 48000; c.farend_delay_blocks = 201; },
       LIBAEC_ERR_UNSPECIFIED},
      {"fft 512", [](libaec_config& c) { c.nlp_fft_size = 512; }, 0},
      {"fft 2", [](libaec_config& c) { c.nlp_fft_size = 2; }, 0},
      {"fft 1", [](libaec_config& c) { c.nlp_fft_size = 1; }, LIBAEC_ERR_UNSPECIFIED},
      {"fft 384", [](libaec_config& c) { c.nlp_fft_size = 384; }, LIBAEC_ERR_UNSPECIFIED},
      {"fft 2048", [](libaec_config& c) { c.nlp_fft_size = 2048; }, LIBAEC_ERR_UNSPECIFIED},
      {"hop -1", [](libaec_config& c) { c.nlp_hop = -1; }, LIBAEC_ERR_UNSPECIFIED},
      {"float 0.9", [](libaec_config& c) { c.nlp_float_param = 0.9f; }, 0},
      {"float 1", [](libaec_config& c) { c.nlp_float_param = 1.0f; }, LIBAEC_ERR_UNSPECIFIED},
      {"float -0.1", [](libaec_config& c) { c.nlp_float_param = -0.1f; }, LIBAEC_ERR_UNSPECIFIED},
      {"float nan", [](libaec_config& c) { c.nlp_float_param = NAN; }, LIBAEC_ERR_UNSPECIFIED},
      {"float inf", [](libaec_config& c) { c.nlp_float_param = INFINITY; }, LIBAEC_ERR_UNSPECIFIED},
  };
  for (const Case& c : cases) {
    // A fresh default configuration per row keeps one row's change from leaking into the next, so
    // a refusal can come only from the fields that row sets.
    libaec_config config = defaults();
    c.change(config);
    EXPECT_EQ(libaec_core_check_config(&config), c.expected) << c.name;
  }
  EXPECT_EQ(libaec_core_check_config(nullptr), LIBAEC_ERR_NULL_ARGUMENT);
}

TEST(EchoCancellerCore, ConfigureDerivesTheBlockSizesOfEachRate) {
  struct Case {
    int rate;
    int aec_rate;
    int block;
    int chunk;
  };
  // A block is 4 ms and a chunk 5 ms at the AEC rate, not at the sample rate. For 48000/24000 that
  // gives 24 samples per ms, hence 96 and 120.
  const Case cases[] = {{16000, 16000, 64, 80},
                        {48000, 24000, 96, 120},
                        {32000, 32000, 128, 160},
                        {48000, 48000, 192, 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aec_rate);
    // Created inside the loop, so the count of one line further down covers this configure call
    // alone.
    LogLines log;
    libaec_core* core = static_cast<libaec_core*>(calloc(1, sizeof(libaec_core)));
    libaec_config config = defaults();
    config.sample_rate_hz = c.rate;
    config.aec_rate_hz = c.aec_rate;
    config.tail_ms = 48;
    ASSERT_EQ(libaec_core_configure(core, &config), 0);
    EXPECT_EQ(core->magic, 42u);
    EXPECT_EQ(core->sample_rate_hz, c.rate);
    EXPECT_EQ(core->aec_rate_hz, c.aec_rate);
    EXPECT_EQ(core->samples_per_ms, c.aec_rate / 1000);
    EXPECT_EQ(core->block_len, c.block);
    EXPECT_EQ(core->chunk_len, c.chunk);
    // A real transform over a frame of two blocks has one more bin than a block has samples: block
    // 64 gives frame 128 and 65 bins, and the scale factors become 2/128 and 1/128.
    EXPECT_EQ(core->bins, c.block + 1);
    EXPECT_EQ(core->frame_len, 2 * c.block);
    EXPECT_FLOAT_EQ(core->two_over_frame, 2.0f / (2 * c.block));
    EXPECT_FLOAT_EQ(core->one_over_frame, 1.0f / (2 * c.block));
    EXPECT_FLOAT_EQ(core->emphasis, 0.98f);
    EXPECT_EQ(core->cfg.tail_ms, 48);
    EXPECT_EQ(core->cfg.fixed_delay_ms, -1);
    EXPECT_EQ(core->cfg.aec_enabled, 1);
    ASSERT_EQ(log.lines.size(), 1u);
    // The expected text has no line ending because the logger trims it before delivery.
    EXPECT_EQ(log.lines[0], "AEC_Config, sampFreq=" + std::to_string(c.rate) +
                                " splitSampFreq=" + std::to_string(c.aec_rate));
    free(core);
  }
}

TEST(EchoCancellerCore, ConfigureRefusesABadConfigurationAndStaysUnconfigured) {
  libaec_core* core = static_cast<libaec_core*>(calloc(1, sizeof(libaec_core)));
  libaec_config config = defaults();
  config.tail_ms = 50;
  EXPECT_EQ(libaec_core_configure(core, &config), LIBAEC_ERR_UNSPECIFIED);
  // The memory came from calloc, so zeros here show that the refused call left both fields alone.
  // A configured core carries 42 in magic.
  EXPECT_EQ(core->magic, 0u);
  EXPECT_EQ(core->block_len, 0);
  // The same core is used again: an earlier refusal must not stop a later valid configuration.
  // Variant 1 also turns pre-emphasis off, where variant 0 uses 0.98.
  config.tail_ms = 48;
  config.core_variant = 1;
  EXPECT_EQ(libaec_core_configure(core, &config), 0);
  EXPECT_FLOAT_EQ(core->emphasis, 0.0f);
  EXPECT_EQ(libaec_core_configure(nullptr, &config), LIBAEC_ERR_NULL_ARGUMENT);
  EXPECT_EQ(libaec_core_configure(core, nullptr), LIBAEC_ERR_NULL_ARGUMENT);
  free(core);
}

TEST(EchoCancellerCore, NonLinearGeometryFollowsRateDeviceAndModes) {
  struct Case {
    int rate;
    int aec_rate;
    int fft_size;
    int hop;
    int device;
    int ai_mode;
    int variant;
    int frame;
    int step;
  };
  // Without overrides the frame is 128, 256 or 512 and the step half of it; 24000 shares the
  // 256/128 of 32000 although its block is 96. Device 3 at 16000 widens the frame to 512 and keeps
  // step 64. An FFT size of 64 at 32000 pulls the step down to 32, half the frame, but device 2
  // ignores that size. A hop of 100 replaces the step, except with an AI mode or variant 1, where
  // 1024/64 wins.
  const Case cases[] = {
      {16000, 16000, 0, 0, 0, 0, 0, 128, 64},    {16000, 16000, 0, 0, 3, 0, 0, 512, 64},
      {16000, 16000, 0, 0, 3, 2, 0, 1024, 64},   {16000, 16000, 0, 0, 1, 0, 0, 128, 64},
      {32000, 32000, 0, 0, 0, 0, 0, 256, 128},   {48000, 24000, 0, 0, 0, 0, 0, 256, 128},
      {48000, 48000, 0, 0, 0, 0, 0, 512, 256},   {48000, 48000, 0, 0, 2, 0, 0, 512, 256},
      {16000, 16000, 256, 0, 0, 0, 0, 256, 64},  {32000, 32000, 64, 0, 0, 0, 0, 64, 32},
      {32000, 32000, 64, 0, 2, 0, 0, 512, 256},  {16000, 16000, 0, 100, 0, 0, 0, 128, 100},
      {16000, 16000, 0, 100, 0, 1, 0, 1024, 64}, {16000, 16000, 0, 0, 0, 0, 1, 1024, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.aec_rate << " fft " << c.fft_size << " hop " << c.hop
                                    << " device " << c.device << " ai " << c.ai_mode
                                    << " variant " << c.variant);
    libaec_core* core = static_cast<libaec_core*>(calloc(1, sizeof(libaec_core)));
    libaec_config config = defaults();
    config.sample_rate_hz = c.rate;
    config.aec_rate_hz = c.aec_rate;
    config.nlp_fft_size = c.fft_size;
    config.nlp_hop = c.hop;
    config.device_type = c.device;
    config.ai_nlp_mode = c.ai_mode;
    config.core_variant = c.variant;
    ASSERT_EQ(libaec_core_configure(core, &config), 0);
    // No row expects zero, so an output that is not written fails. The values handed out must also
    // match those stored in the core.
    int32_t frame = 0;
    int32_t step = 0;
    libaec_core_nlp_geometry(core, &frame, &step);
    EXPECT_EQ(frame, c.frame);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(core->nlp_frame, c.frame);
    EXPECT_EQ(core->nlp_step, c.step);
    free(core);
  }
}

TEST(EchoCancellerLog, LinesReachTheCallbackTrimmedAndCut) {
  // Without a callback nothing is formatted.
  EXPECT_EQ(libaec_log_line("%s\n", "dropped"), 0);
  LogLines log;
  // The return value counts the formatted text before trimming: 7 characters of "value=7" plus
  // three line-end characters make 10.
  EXPECT_EQ(libaec_log_line("%s=%d\r\n\n", "value", 7), 10);
  // Delivery stops at 511 characters, yet the call still returns the full 600, so a caller can
  // tell that text was cut.
  const std::string long_text(600, 'x');
  EXPECT_EQ(libaec_log_line("%s", long_text.c_str()), 600);
  EXPECT_EQ(libaec_log_line("\n"), 1);  // Empty after trimming: not delivered.
  // Printing to stderr is routed to the callback as a log line. The 16 counts the newline that the
  // delivered line lacks.
  EXPECT_EQ(libaec_print(stderr, "%s %d\n", "through print", 3), 16);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "value=7");
  EXPECT_EQ(log.lines[1], std::string(511, 'x'));
  EXPECT_EQ(log.lines[2], "through print 3");

  // Any stream other than stderr would be written directly; this one must receive its newline
  // untrimmed and add nothing to the captured lines.
  FILE* other = tmpfile();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(libaec_print(other, "%s\n", "to a file"), 10);
  // C requires a repositioning or flush between writing and reading the same stream, and the read
  // has to start at the beginning.
  rewind(other);
  char buffer[32] = {};
  ASSERT_NE(fgets(buffer, sizeof(buffer), other), nullptr);
  EXPECT_STREQ(buffer, "to a file\n");
  fclose(other);
  EXPECT_EQ(log.lines.size(), 3u);
}

}  // namespace
