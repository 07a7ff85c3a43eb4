/*
 * Runs the H.264 decoder front on x264 streams and compares its pictures with FFmpeg's own decode
 * of the same data. The fixture's device hands accelerator work to a recorder that wraps an FFmpeg
 * backend, so tests can read the submitted buffers or make the accelerator busy or short of space.
 * Access units go into decode, frames come back through a callback into a list, and takeFrames
 * turns them into hashes and lets them go. Pictures held for reordering appear only after flush.
 * After a decoding error the front asks for software fallback and refuses input until initialize
 * is called again.
 */
#include "platform/linux/h264hw/d3d11_chromium_h264_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "h264_test_streams.h"
#include "platform/linux/h264hw/dxva_h264.h"
#include "platform/linux/h264hw/ffmpeg_decode_backend.h"
#include "platform/linux/h264hw/recording_decode_backend.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo::internal {
namespace {

using h264_test::Bytes;

// Hashes only the visible part of each row, so stride padding cannot make equal pictures differ. A
// failed conversion gives a text that matches no MD5, so it shows up as a mismatch.
std::string i420Md5(const IVideoFrame& frame) {
  std::shared_ptr<IVideoFrame> i420 = frame.toI420();
  if (!i420)
    return "no-i420";
  const int w = i420->width();
  const int h = i420->height();
  std::vector<std::pair<const uint8_t*, size_t>> rows;
  for (int y = 0; y < h; ++y)
    rows.emplace_back(i420->dataY() + static_cast<size_t>(y) * i420->strideY(), w);
  // Chroma sizes round up: a height of 5 has 3 chroma rows.
  for (int y = 0; y < (h + 1) / 2; ++y)
    rows.emplace_back(i420->dataU() + static_cast<size_t>(y) * i420->strideU(), (w + 1) / 2);
  for (int y = 0; y < (h + 1) / 2; ++y)
    rows.emplace_back(i420->dataV() + static_cast<size_t>(y) * i420->strideV(), (w + 1) / 2);
  return h264_test::md5Hex(rows);
}

// A decoder front on a device whose accelerator records the DXVA traffic and decodes with FFmpeg.
class FrontFixture : public testing::Test {
 protected:
  void SetUp() override {
    if (!h264_test::toolsAvailable())
      GTEST_SKIP() << "ffmpeg is needed (scripts/setup installs it)";
    ASSERT_TRUE(dir_.valid());
    // The recorder has to exist before the device, which takes it at creation as its source of
    // decode backends.
    recorder_ = std::make_shared<RecordingDecodeBackendProvider>(std::make_shared<FfmpegDecodeBackendProvider>());
    D3D11CreateDevice(D3D11_CREATE_DEVICE_VIDEO_SUPPORT, recorder_, &device_, &context_);
    device_info_ = RendererDeviceInfo{device_.get(), context_.get(), nullptr};
    decoder_ = std::make_unique<D3D11ChromiumH264Decoder>();
    decoder_->setSharedDevice(&device_info_);
    // The callback only stores the frame. A test that does not call takeFrames therefore keeps
    // each frame, and the texture behind it, in use.
    decoder_->setFrameCallback([this](std::shared_ptr<IVideoFrame> frame) { frames_.push_back(std::move(frame)); });
  }

  Bytes x264(const std::string& name, const std::string& params, int frames = 20, int width = 176,
             int height = 144) {
    return h264_test::makeX264Stream(dir_.path(), name, width, height, frames, params);
  }

  // Decodes units [first, end) and converts each delivered frame at once.
  int decodeUnits(const std::vector<Bytes>& units, size_t first = 0) {
    // Returns the number of failed units and carries on after a failure. Timestamps start at 0 for
    // the first unit fed, even when first is not 0. Taking the frames after each unit releases
    // their textures, so long streams do not run the decoder out of them.
    int failures = 0;
    for (size_t i = first; i < units.size(); ++i) {
      if (!decoder_->decode(units[i].data(), static_cast<int>(units[i].size()), static_cast<int64_t>(i - first) * 1000))
        ++failures;
      takeFrames();
    }
    return failures;
  }

  void takeFrames() {
    for (const auto& frame : frames_)
      md5s_.push_back(i420Md5(*frame));
    frames_.clear();
  }

  test_support::TempDir dir_{"h264hw-front"};
  std::shared_ptr<RecordingDecodeBackendProvider> recorder_;
  rtc::scoped_refptr<ID3D11Device> device_;
  rtc::scoped_refptr<ID3D11DeviceContext> context_;
  // Declared before decoder_, which is given its address, so it is destroyed after the decoder.
  RendererDeviceInfo device_info_;
  std::unique_ptr<D3D11ChromiumH264Decoder> decoder_;
  std::vector<std::shared_ptr<IVideoFrame>> frames_;
  std::vector<std::string> md5s_;
};

TEST_F(FrontFixture, StartsAtARecoveryPointWithoutFallingBack) {
  // Intra refresh: one IDR, then recovery points only. Joining later means the first thing the
  // decoder sees is a recovery point SEI, before any picture has started.
  const Bytes stream = x264("refresh", "intra-refresh=1:keyint=10:bframes=0", 40);
  const std::vector<Bytes> units = h264_test::splitAccessUnits(stream);
  ASSERT_EQ(units.size(), 40u);
  // With 40 units, joining at 20 skips the only IDR and leaves 20 units to decode.
  const size_t join = 20;
  Bytes cut;
  for (size_t i = join; i < units.size(); ++i)
    cut.insert(cut.end(), units[i].begin(), units[i].end());
  // FFmpeg decodes the same cut, not the whole stream, so both decoders start without the earlier
  // references.
  const std::string path = dir_.file("cut.h264");
  h264_test::writeFile(path, cut);
  const std::vector<std::string> expected = h264_test::ffmpegFrameMd5(path);
  ASSERT_FALSE(expected.empty());

  ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 176, 144, nullptr, 0));
  EXPECT_EQ(decodeUnits(units, join), 0);
  decoder_->flush();
  takeFrames();
  EXPECT_FALSE(decoder_->needsSoftwareFallback());
  // Pictures before the recovery point are decoded but not shown, as FFmpeg does.
  EXPECT_EQ(md5s_, expected);
}

TEST_F(FrontFixture, AccessUnitWithTwoSequencesFallsBackInsteadOfRecursing) {
  const std::vector<Bytes> small = h264_test::splitAccessUnits(x264("small", "bframes=0", 2, 176, 144));
  const std::vector<Bytes> large = h264_test::splitAccessUnits(x264("large", "bframes=0", 2, 320, 240));
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(large.empty());
  // Each re-creation for one sequence would meet the other one again when the unit is decoded
  // anew; the unit is given up after one re-creation.
  Bytes both = small[0];
  // One decode call now carries a 176x144 sequence and a 320x240 one.
  both.insert(both.end(), large[0].begin(), large[0].end());
  ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 176, 144, nullptr, 0));
  EXPECT_FALSE(decoder_->decode(both.data(), static_cast<int>(both.size()), 0));
  EXPECT_TRUE(decoder_->needsSoftwareFallback());
}

TEST_F(FrontFixture, FailedDecodeSwitchesToSoftwareUntilInitialize) {
  // Two slices per picture, so the last NAL unit of a later access unit is its second slice.
  const std::vector<Bytes> units = h264_test::splitAccessUnits(x264("slices", "slices=2:bframes=0", 3));
  ASSERT_EQ(units.size(), 3u);
  ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 176, 144, nullptr, 0));
  ASSERT_TRUE(decoder_->decode(units[0].data(), static_cast<int>(units[0].size()), 0));
  // The second picture without its first slice.
  const auto nals = h264_test::nalUnits(units[1].data(), units[1].size());
  // nalUnits gives the data without a start code, so one is put in front again.
  Bytes second_slice_only = {0, 0, 0, 1};
  second_slice_only.insert(second_slice_only.end(), nals.back().first, nals.back().first + nals.back().second);
  EXPECT_FALSE(decoder_->decode(second_slice_only.data(), static_cast<int>(second_slice_only.size()), 1000));
  EXPECT_TRUE(decoder_->needsSoftwareFallback());
  // The third unit is intact. An unchanged count shows that it was turned away before reaching the
  // accelerator, not tried and failed.
  const int recorded = static_cast<int>(recorder_->recording()->frames().size());
  EXPECT_FALSE(decoder_->decode(units[2].data(), static_cast<int>(units[2].size()), 2000));
  EXPECT_EQ(static_cast<int>(recorder_->recording()->frames().size()), recorded);

  // Decoding resumes with unit 0 because it is the IDR and depends on no earlier picture.
  ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 176, 144, nullptr, 0));
  EXPECT_FALSE(decoder_->needsSoftwareFallback());
  EXPECT_TRUE(decoder_->decode(units[0].data(), static_cast<int>(units[0].size()), 0));
}

// Turns Annex B units into length-prefixed samples and returns the matching avcC record. Parameter
// sets are taken out of the samples, so a decoder can only get them from the record; if several
// occur, the last SPS and PPS win. The units must contain both, because the record copies bytes 1
// to 3 of the SPS.
Bytes toAvcc(const std::vector<Bytes>& units, std::vector<Bytes>* samples) {
  Bytes sps;
  Bytes pps;
  for (const Bytes& unit : units) {
    Bytes sample;
    for (const auto& [data, size] : h264_test::nalUnits(unit.data(), unit.size())) {
      // The low five bits hold the NAL type: 0x67 gives 7, an SPS, and 0x68 gives 8, a PPS.
      const int type = data[0] & 0x1F;
      if (type == 7) {
        sps.assign(data, data + size);
        continue;
      }
      if (type == 8) {
        pps.assign(data, data + size);
        continue;
      }
      // The length is four bytes, highest first: a size of 300 becomes 0, 0, 1, 44.
      for (int shift = 24; shift >= 0; shift -= 8)
        sample.push_back(static_cast<uint8_t>(size >> shift));
      sample.insert(sample.end(), data, data + size);
    }
    samples->push_back(std::move(sample));
  }
  // Version 1, then profile, compatibility and level from the SPS. The low two bits of 0xFF are
  // the length size minus one, 3, which must agree with the four-byte lengths written above. The
  // low five bits of 0xE1 count one SPS.
  Bytes avcc = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  avcc.push_back(static_cast<uint8_t>(sps.size() >> 8));
  avcc.push_back(static_cast<uint8_t>(sps.size()));
  avcc.insert(avcc.end(), sps.begin(), sps.end());
  avcc.push_back(1);
  avcc.push_back(static_cast<uint8_t>(pps.size() >> 8));
  avcc.push_back(static_cast<uint8_t>(pps.size()));
  avcc.insert(avcc.end(), pps.begin(), pps.end());
  return avcc;
}

TEST_F(FrontFixture, AvccInputDecodesLikeAnnexBWithParameterSetsOnKeyFrames) {
  // With keyint=10 a second key frame falls within the 20 pictures, so the parameter sets are
  // needed again in mid-stream.
  const Bytes stream = x264("avcc", "bframes=2:keyint=10", 20);
  const std::string path = dir_.file("avcc.h264");
  h264_test::writeFile(path, stream);
  std::vector<Bytes> samples;
  const Bytes avcc = toAvcc(h264_test::splitAccessUnits(stream), &samples);
  ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 176, 144, avcc.data(), static_cast<unsigned>(avcc.size())));
  EXPECT_EQ(decodeUnits(samples), 0);
  decoder_->flush();
  takeFrames();
  EXPECT_EQ(md5s_, h264_test::ffmpegFrameMd5(path));

  // A sample whose first length is 0 gives nothing to decode; that is no decoding error.
  const Bytes empty = {0, 0, 0, 0, 0x65, 0x88};
  // False here means only that no picture was decoded; the fallback flag is what tells an error
  // apart.
  EXPECT_FALSE(decoder_->decode(empty.data(), static_cast<int>(empty.size()), 0));
  EXPECT_FALSE(decoder_->needsSoftwareFallback());
}

TEST_F(FrontFixture, ShortAvccSelectsAnnexBInput) {
  test_support::LogCapture log;
  const Bytes not_avcc = {0, 1, 2, 3, 4, 5, 6};
  // Five bytes are passed, fewer than the six fixed bytes that come before the first SPS length in
  // an avcC record.
  ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 176, 144, not_avcc.data(), 5));
  EXPECT_TRUE(log.contains("D3D11ChromiumH264: no avcC extradata -> Annex-B input mode"));
  const std::vector<Bytes> units = h264_test::splitAccessUnits(x264("annexb", "bframes=0", 2));
  EXPECT_EQ(decodeUnits(units), 0);
  EXPECT_EQ(md5s_.size(), 2u);
}

TEST_F(FrontFixture, HeldFramesMoveFromDirectToPoolCopiesThenDrop) {
  test_support::LogCapture log;
  const std::vector<Bytes> units = h264_test::splitAccessUnits(x264("held", "bframes=0", 60, 64, 64));
  ASSERT_EQ(units.size(), 60u);
  std::vector<int64_t> dropped;
  decoder_->setCallback([&](const int64_t& timestamp, const bool& key) {
    EXPECT_FALSE(key);
    dropped.push_back(timestamp);
  });
  ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 64, 64, nullptr, 0));
  // decodeUnits would release the frames after each unit, so the loop calls decode itself and lets
  // them pile up in frames_.
  for (size_t i = 0; i < units.size(); ++i)
    ASSERT_TRUE(decoder_->decode(units[i].data(), static_cast<int>(units[i].size()), static_cast<int64_t>(i) * 1000));
  // Six direct frames over the core's textures, forty pool copies, and nothing more while the
  // application holds them all.
  EXPECT_EQ(frames_.size(), 46u);
  EXPECT_EQ(decoder_->directFramesInFlight(), 6);
  // 60 pictures less 46 delivered leaves 14 dropped, but the line appears only five times: the log
  // is capped while the callback still reports each drop.
  EXPECT_EQ(log.count("D3D11ChromiumH264: NV12 pool exhausted, dropping frame"), 5u);
  // Every picture not handed on is reported with its own input timestamp, so later frames keep
  // theirs.
  std::vector<int64_t> expected;
  // Without B-frames output follows input order, so the dropped pictures are the last ones, with
  // timestamps 46000 to 59000.
  for (size_t i = frames_.size(); i < units.size(); ++i)
    expected.push_back(static_cast<int64_t>(i) * 1000);
  EXPECT_EQ(dropped, expected);
  // Every held frame still converts: pool copies carry the right pictures.
  for (const auto& frame : frames_)
    EXPECT_NE(i420Md5(*frame), "no-i420");
  frames_.clear();
  // Letting go of the frames is enough to return the direct textures; no call on the decoder is
  // needed.
  EXPECT_EQ(decoder_->directFramesInFlight(), 0);
}

TEST_F(FrontFixture, ResetDeliversNothingAndFlushDeliversHeldPictures) {
  const std::vector<Bytes> units = h264_test::splitAccessUnits(x264("reorder", "bframes=3:b-pyramid=normal", 12));
  ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 176, 144, nullptr, 0));
  EXPECT_EQ(decodeUnits(units), 0);
  const size_t before_flush = md5s_.size();
  // With B-frames at least one picture is still waiting for its turn after the last unit.
  EXPECT_LT(before_flush, units.size());
  decoder_->flush();
  takeFrames();
  EXPECT_EQ(md5s_.size(), units.size());

  md5s_.clear();
  // The same stream is decoded again without initialize, so flush has to leave the decoder usable.
  EXPECT_EQ(decodeUnits(units), 0);
  const size_t before_reset = md5s_.size();
  // Unlike flush, reset discards the waiting pictures, so the number of hashes stays as it was.
  decoder_->reset();
  takeFrames();
  EXPECT_EQ(md5s_.size(), before_reset);
}

// A decoded picture says full range only where the stream's colour description says so: a
// stream without one is limited range, whatever its range flag. Pictures of a sequence still
// waiting in the reorder buffer when the next sequence changes the range keep their own.
TEST_F(FrontFixture, PicturesSayFullRangeOnlyWhereTheStreamDoes) {
  const std::string described = ":colorprim=smpte170m:transfer=smpte170m:colormatrix=smpte170m";
  const Bytes unsaid = x264("unsaid", "bframes=2", 6);
  const Bytes limited = x264("limited", "bframes=2" + described, 6);
  const Bytes full = x264("full", "bframes=2:fullrange=on" + described, 6);
  // The range flag is on but no colour description goes with it, so limited range is expected.
  const Bytes undescribed = x264("undescribed", "bframes=2:fullrange=on", 6);
  struct Case {
    const char* name;
    std::vector<const Bytes*> streams;
    std::vector<bool> expected;
  };
  const std::vector<bool> six_limited(6, false);
  const std::vector<bool> six_full(6, true);
  // Six limited flags followed by six full ones, in output order.
  std::vector<bool> limited_then_full = six_limited;
  limited_then_full.insert(limited_then_full.end(), six_full.begin(), six_full.end());
  const Case cases[] = {
      {"unsaid", {&unsaid}, six_limited},
      {"limited", {&limited}, six_limited},
      {"full", {&full}, six_full},
      {"full range without a colour description", {&undescribed}, six_limited},
      {"limited, then full", {&limited, &full}, limited_then_full},
  };
  for (const Case& c : cases) {
    Bytes stream;
    for (const Bytes* part : c.streams) {
      ASSERT_FALSE(part->empty()) << c.name;
      stream.insert(stream.end(), part->begin(), part->end());
    }
    ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 176, 144, nullptr, 0)) << c.name;
    const std::vector<Bytes> units = h264_test::splitAccessUnits(stream);
    std::vector<bool> ranges;
    // Reads the range flag from the texture frame itself instead of using takeFrames, which keeps
    // only a hash. A failed ASSERT inside the lambda leaves the lambda, not the test.
    auto take = [&] {
      for (const auto& frame : frames_) {
        auto* texture_frame = dynamic_cast<D3D11TextureFrame*>(frame.get());
        ASSERT_NE(texture_frame, nullptr) << c.name;
        ranges.push_back(texture_frame->fullRange());
      }
      frames_.clear();
    };
    // In the joined case unit 6 starts the full-range sequence while pictures of the limited one
    // may still be waiting. A range read at output time instead of kept with each picture would
    // mark those wrongly.
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_TRUE(decoder_->decode(units[i].data(), static_cast<int>(units[i].size()), static_cast<int64_t>(i) * 1000))
          << c.name << " unit " << i;
      take();
    }
    decoder_->flush();
    take();
    EXPECT_EQ(ranges, c.expected) << c.name;
  }
}

TEST_F(FrontFixture, BusyAcceleratorIsAskedAgain) {
  const std::vector<Bytes> units = h264_test::splitAccessUnits(x264("busy", "bframes=0", 2));
  ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 176, 144, nullptr, 0));
  // The accelerator is set to answer busy three times. The decoder has to repeat the request,
  // since passing the answer on as a failure would make decodeUnits return more than 0.
  recorder_->setBusyAnswers(3);
  EXPECT_EQ(decodeUnits(units), 0);
  EXPECT_EQ(md5s_.size(), 2u);
}

TEST_F(FrontFixture, BitstreamBufferSmallerThanTheAccessUnitFailsTheFirstSlice) {
  const std::vector<Bytes> units = h264_test::splitAccessUnits(x264("big", "bframes=0", 1));
  // 64 bytes cannot hold the slice data of this key picture, so the decoder has to give up instead
  // of submitting a cut-off slice.
  recorder_->setBufferSize(D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, 64);
  ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 176, 144, nullptr, 0));
  EXPECT_FALSE(decoder_->decode(units[0].data(), static_cast<int>(units[0].size()), 0));
  EXPECT_TRUE(decoder_->needsSoftwareFallback());
}

TEST_F(FrontFixture, SequenceNeedingMoreFramesThanItsLevelIsRefused) {
  // Baseline 176x144 at level 1.1 holds 9 frames; this sequence asks for 16.
  h264_test::BitWriter w;
  // Profile 66 is Baseline and 11 is level 1.1, which allows 900 macroblocks of stored pictures.
  // At 11x9 = 99 macroblocks each that makes 9 frames.
  w.bits(66, 8);
  w.bits(0, 8);
  w.bits(11, 8);
  w.ue(0);
  w.ue(0);
  w.ue(2);
  // The number of reference frames, 16, is the value that breaks the limit.
  w.ue(16);
  w.bits(0, 1);
  // Sizes are in macroblocks minus one: 10 gives 176 pixels and 8 gives 144.
  w.ue(10);
  w.ue(8);
  w.bits(1, 1);
  w.bits(1, 1);
  w.bits(0, 1);
  w.bits(0, 1);
  w.trailing();
  const Bytes sps = w.nal(0x67);
  ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 176, 144, nullptr, 0));
  // The SPS is refused on its own, before any picture arrives.
  EXPECT_FALSE(decoder_->decode(sps.data(), static_cast<int>(sps.size()), 0));
  EXPECT_TRUE(decoder_->needsSoftwareFallback());
}

TEST_F(FrontFixture, PictureParametersDescribeThePictureAndItsReferences) {
  // cqm=jvt puts scaling matrices into use, and ref=2 allows two references, though the second
  // picture can have only one.
  const std::vector<Bytes> units = h264_test::splitAccessUnits(x264("params", "bframes=0:ref=2:cqm=jvt", 4));
  ASSERT_TRUE(decoder_->initialize(kCodecIdH264, 176, 144, nullptr, 0));
  EXPECT_EQ(decodeUnits(units), 0);
  const std::vector<RecordedFrame> recorded = recorder_->recording()->frames();
  ASSERT_EQ(recorded.size(), 4u);
  // Returns the first buffer of the given type in a recorded frame, or an empty one if there is
  // none, which the size checks below then catch before memcpy.
  auto buffer = [](const RecordedFrame& frame, D3D11_VIDEO_DECODER_BUFFER_TYPE type) {
    for (const auto& submission : frame.submissions) {
      for (const RecordedBuffer& b : submission) {
        if (b.type == type)
          return b.bytes;
      }
    }
    return Bytes();
  };
  DXVA_PicParams_H264 second;
  const Bytes params = buffer(recorded[1], D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS);
  ASSERT_EQ(params.size(), sizeof(second));
  std::memcpy(&second, params.data(), sizeof(second));
  EXPECT_EQ(second.wFrameWidthInMbsMinus1, 10);
  EXPECT_EQ(second.wFrameHeightInMbsMinus1, 8);
  // The picture index is the array slice that the accelerator decodes into, and references are
  // named the same way.
  EXPECT_EQ(second.CurrPic.Index7Bits, recorded[1].array_slice);
  EXPECT_EQ(second.Reserved16Bits, 3);
  EXPECT_EQ(second.StatusReportFeedbackNumber, 1u);
  EXPECT_EQ(second.ContinuationFlag, 1);
  EXPECT_EQ(second.MbsConsecutiveFlag, 1);
  EXPECT_FALSE(second.IntraPicFlag);
  // The IDR is the one reference, in DPB position 0.
  EXPECT_EQ(second.RefFrameList[0].Index7Bits, recorded[0].array_slice);
  // 0xFF marks an unused entry.
  EXPECT_EQ(second.RefFrameList[1].bPicEntry, 0xFF);
  // Each entry has two bits, one per field. The value 3 means that both fields of entry 0 are
  // references and no other entry is.
  EXPECT_EQ(second.UsedForReferenceFlags, 3u);
  EXPECT_EQ(second.FrameNumList[0], 0);
  EXPECT_EQ(second.frame_num, 1);

  // x264's JVT matrices are the standard's default lists.
  static constexpr uint8_t kIntra4x4[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
  static constexpr uint8_t kInter4x4[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
  // The matrices are read from the first picture's submission.
  const Bytes qmatrix = buffer(recorded[0], D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX);
  ASSERT_EQ(qmatrix.size(), sizeof(DXVA_Qmatrix_H264));
  DXVA_Qmatrix_H264 m;
  std::memcpy(&m, qmatrix.data(), sizeof(m));
  // Lists 0 to 2 are for intra blocks and 3 to 5 for inter blocks.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(0, std::memcmp(m.bScalingLists4x4[i], i < 3 ? kIntra4x4 : kInter4x4, 16)) << i;
  // For 8x8, list 0 is intra and starts with 6, list 1 is inter and starts with 9; swapped lists
  // would fail here.
  EXPECT_EQ(m.bScalingLists8x8[0][0], 6);
  EXPECT_EQ(m.bScalingLists8x8[1][0], 9);
}

}  // namespace
}  // namespace halvo::internal
