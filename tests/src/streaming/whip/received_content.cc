#include "tests/src/streaming/whip/received_content.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <iostream>
#include <sstream>

#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_frame_stamp.h"

namespace whip_test {
namespace {

using test_support::PictureArea;
using test_support::TimedPicture;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

PictureArea scaled(const PictureArea& area, double sx, double sy) {
  return {static_cast<int>(std::lround(area.x * sx)), static_cast<int>(std::lround(area.y * sy)),
          static_cast<int>(std::lround(area.width * sx)), static_cast<int>(std::lround(area.height * sy))};
}

std::vector<double> within(const std::vector<double>& times, double from, double to) {
  std::vector<double> out;
  for (double time : times) {
    if (time >= from && time <= to) out.push_back(time);
  }
  return out;
}

// Received events against the source's: the delay of each one found, in order, their median, and
// the source's events in [from, to] not found within `tolerance` of where the median puts them.
struct Followed {
  std::vector<double> delays;
  double median = 0;
  int missing = 0;
};

Followed follow(const std::vector<double>& received, const std::vector<double>& source, double from, double to,
                double tolerance) {
  Followed result;
  // Each received event taken for the source event it follows by -0.2 to 0.8 s (events are a
  // second apart): the median delay.
  std::vector<double> rough;
  for (double time : received) {
    for (double origin : source) {
      if (time - origin >= -0.2 && time - origin < 0.8) {
        rough.push_back(time - origin);
        break;
      }
    }
  }
  result.median = median(rough);
  for (double origin : source) {
    const double expected = origin + result.median;
    if (expected < from + 0.3 || expected > to - 0.3) continue;
    const auto near = std::min_element(received.begin(), received.end(), [&](double a, double b) {
      return std::abs(a - expected) < std::abs(b - expected);
    });
    if (near == received.end() || std::abs(*near - expected) > tolerance) {
      ++result.missing;
    } else {
      result.delays.push_back(*near - origin);
    }
  }
  return result;
}

}  // namespace

std::string ContentFigures::describe() const {
  std::ostringstream out;
  out << "measured over [" << from << ", " << to << "] (" << to - from << " s)\n"
      << "  tone: " << tone.describe() << "\n"
      << "  silence the microphone did not hear: " << silence.describe() << "\n"
      << "  pictures: " << counters.describe() << "\n"
      << "  stamped window PSNR: median " << median_psnr << " dB, lowest " << lowest_psnr << " dB\n"
      << "  sync: " << sync.describe() << "\n"
      << "  of the source's events " << missing_flashes << " flashes and " << missing_clicks
      << " clicks did not come out\n"
      << "  pace: a click every " << click_period << " s, a flash every " << flash_period << " s\n"
      << "  after the source: pictures " << picture_delay * 1000 << " ms, sound " << sound_delay * 1000
      << " ms: the sound lags " << soundLag() * 1000 << " ms, " << lag_growth * 1000 << " ms more at the end\n"
      << "  each after the source, ms: pictures";
  for (double delay : picture_delays) out << " " << std::lround(delay * 1000);
  out << ", sound";
  for (double delay : sound_delays) out << " " << std::lround(delay * 1000);
  return out.str();
}

ContentFigures measureReceivedContent(const ReceivedMedia& media, const KnownContent& content,
                                      const SourceRecord& source, double warmup) {
  ContentFigures figures;
  if (media.pictures.empty() || media.audio.samples.empty()) return figures;
  figures.from = std::max(media.pictures.front().time, media.audio.start_seconds) + warmup;
  figures.to = std::min(media.pictures.back().time, media.audio.endSeconds());

  // The areas on the screen, in the pictures' own size.
  const double sx = static_cast<double>(media.pictures.front().image.width) / content.screen_width;
  const double sy = static_cast<double>(media.pictures.front().image.height) / content.screen_height;
  const PictureArea stamp = scaled(content.stamp, sx, sy);
  const PictureArea flash = scaled(content.flash, sx, sy);

  std::vector<TimedPicture> pictures;
  for (const TimedPicture& picture : media.pictures) {
    if (picture.time >= figures.from && picture.time <= figures.to) pictures.push_back(picture);
  }
  figures.counters = test_support::analyzeCounters(test_support::readFrameStamps(pictures, stamp));
  std::vector<double> psnrs;
  for (const TimedPicture& picture : pictures) {
    psnrs.push_back(test_support::matchStampedPicture(picture.image, stamp).psnr);
  }
  figures.median_psnr = median(psnrs);
  figures.lowest_psnr = psnrs.empty() ? 0 : *std::min_element(psnrs.begin(), psnrs.end());

  const std::vector<double> flashes =
      within(test_support::findFlashes(test_support::lumaLevels(media.pictures, flash)), figures.from, figures.to);
  const std::vector<double> clicks = within(test_support::findClicks(media.audio), figures.from, figures.to);
  figures.sync = test_support::measureAvSync(flashes, clicks);
  const auto period = [&](const std::vector<double>& times) {
    if (times.size() < 2) return 0.0;
    const double span = times.back() - times.front();
    return span / std::max(1.0, std::round(span / content.click_period));
  };
  figures.click_period = period(clicks);
  figures.flash_period = period(flashes);

  // Each flash and click of the source, found again where it should have come out.
  std::vector<double> sourceFlashes, sourceClicks;
  for (const test_support::AvSyncEvent& event : source.events) {
    sourceFlashes.push_back(event.flash_time);
    sourceClicks.push_back(event.click_time);
  }
  const Followed followedFlashes = follow(flashes, sourceFlashes, figures.from, figures.to, 0.3);
  const Followed followedClicks = follow(clicks, sourceClicks, figures.from, figures.to, 0.3);
  figures.picture_delay = followedFlashes.median;
  figures.sound_delay = followedClicks.median;
  figures.missing_flashes = followedFlashes.missing;
  figures.picture_delays = followedFlashes.delays;
  figures.sound_delays = followedClicks.delays;
  // Not every click has a flash (the source leaves out one it cannot show in time): the clicks the
  // microphone heard are the ones to find.
  figures.missing_clicks =
      follow(clicks, test_support::findClicks(source.microphone), figures.from, figures.to, 0.3).missing;
  const std::vector<double>& delays = followedClicks.delays;
  if (delays.size() >= 6) {
    figures.lag_growth = median(std::vector<double>(delays.end() - 3, delays.end())) -
                         median(std::vector<double>(delays.begin(), delays.begin() + 3));
  }

  const test_support::PcmAudio sound = media.audio.slice(figures.from, figures.to);
  figures.tone = test_support::measureTone(sound, 100, 900);
  if (clicks.size() >= 2) {
    const test_support::PcmAudio span = media.audio.slice(clicks.front(), clicks.back());
    const std::vector<double> all = test_support::findClicks(media.audio);
    figures.silence = test_support::measureAddedSilence(
        span, source.microphone, test_support::clickDelays(all, test_support::findClicks(source.microphone)));
  }
  return figures;
}

void expectFaithfulContent(const ContentFigures& figures, const KnownContent& content, const Allowances& allowed) {
  SCOPED_TRACE(figures.describe() + "\n  the sound server stalled " + std::to_string(allowed.sound_server_stalls) +
               " times");
  ASSERT_GT(figures.to - figures.from, 5) << "too little media came out";
  const int stalls = allowed.sound_server_stalls;

  EXPECT_NEAR(figures.tone.frequency, content.tone_frequency, content.tone_frequency * 0.01);
  EXPECT_EQ(figures.counters.reversals, 0) << "pictures from the past";
  EXPECT_LE(figures.counters.unreadable, figures.counters.pictures / 20);
  EXPECT_GE(figures.median_psnr, 30);
  if (!test_support::kRealTimeFigures) return;

  EXPECT_GT(figures.silence.windows, 300);
  // A gap of silence kept as lag shows in up to one 10-ms window more than it lasts.
  const double kept = allowed.silence_kept_as_lag ? std::max(0.0, figures.lag_growth) * 4 / 3 : 0;
  EXPECT_LT(figures.silence.fraction,
            0.01 + (kept + stalls * 0.1) / std::max(1.0, figures.silence.windows * 0.01));

  EXPECT_LE(figures.soundLag(), 0.125 + allowed.extra_lag + stalls * 0.05) << "the sound comes too late";
  EXPECT_GE(figures.soundLag(), -0.045) << "the sound comes too early";
  EXPECT_LE(figures.missing_flashes, 1);
  EXPECT_LE(figures.missing_clicks, 1 + stalls);
  EXPECT_NEAR(figures.click_period / figures.flash_period, 1, 0.02 + stalls * 0.005);

  EXPECT_GE(figures.counters.distinct_per_second, 0.9 * content.fps);
}

test_support::ScreenImage frameToImage(const std::shared_ptr<halvo::IVideoFrame>& given) {
  test_support::ScreenImage image;
  if (!given) return image;
  // A texture frame gives its pixels as an I420 copy.
  const std::shared_ptr<halvo::IVideoFrame> frame =
      given->type() == halvo::VideoFrameType::D3D11Texture ? given->toI420() : given;
  if (!frame) return image;
  const int width = frame->width();
  const int height = frame->height();
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height);
  uint8_t* out = reinterpret_cast<uint8_t*>(image.pixels.data());
  const int outStride = width * 4;
  switch (frame->type()) {
    case halvo::VideoFrameType::I420: {
      const int chroma = (width + 1) / 2;
      libyuv::I420ToARGB(frame->dataY(), frame->strideY() > 0 ? frame->strideY() : width, frame->dataU(),
                         frame->strideU() > 0 ? frame->strideU() : chroma, frame->dataV(),
                         frame->strideV() > 0 ? frame->strideV() : chroma, out, outStride, width, height);
      break;
    }
    case halvo::VideoFrameType::NV12:
      libyuv::NV12ToARGB(frame->dataY(), frame->strideY() > 0 ? frame->strideY() : width, frame->dataUV(),
                         frame->strideUV() > 0 ? frame->strideUV() : width, out, outStride, width, height);
      break;
    case halvo::VideoFrameType::BGRA:
      libyuv::ARGBCopy(frame->dataY(), frame->strideY() > 0 ? frame->strideY() : width * 4, out, outStride, width,
                       height);
      break;
    default:
      return {};
  }
  for (uint32_t& pixel : image.pixels) pixel &= 0xffffff;  // BGRA bytes are 0xAARRGGBB
  return image;
}

}  // namespace whip_test
