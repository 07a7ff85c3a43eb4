#include "encoder/webrtc_video_encoder_factory.h"

#include <strings.h>

#include <mutex>
#include <utility>

#include "absl/strings/match.h"
#include "encoder/amf_video_encoder_core.h"
#include "encoder/mf_video_encoder_core.h"
#include "encoder/nvenc_video_encoder_core.h"
#include "encoder/qsv_video_encoder_core.h"
#include "encoder/video_encoder_fallback_wrapper.h"
#include "encoder/video_encoder_impl.h"
#include "media/base/codec.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/mf/video_encode_transform.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"

namespace halvo::internal {
namespace {

constexpr const char* kTag = "WebRTCVideoEncoderFactory";

struct MakerSeam {
  std::mutex mutex;  // guards makers
  EncoderCoreMakers makers;
};

MakerSeam& makerSeam() {
  static MakerSeam* seam = new MakerSeam();
  return *seam;
}

EncoderCoreMakers defaultMakers() {
  EncoderCoreMakers makers;
  makers.nvenc = [] { return std::unique_ptr<IVideoEncoderCore>(NvencVideoEncoderCore::create()); };
  makers.qsv = [] { return std::unique_ptr<IVideoEncoderCore>(QsvVideoEncoderCore::create()); };
  makers.amf = [] { return std::unique_ptr<IVideoEncoderCore>(AmfVideoEncoderCore::create()); };
  makers.mf = [] { return std::unique_ptr<IVideoEncoderCore>(MFVideoEncoderCore::create()); };
  return makers;
}

EncoderCoreMakers currentMakers() {
  MakerSeam& seam = makerSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  EncoderCoreMakers makers = defaultMakers();
  if (seam.makers.nvenc)
    makers.nvenc = seam.makers.nvenc;
  if (seam.makers.qsv)
    makers.qsv = seam.makers.qsv;
  if (seam.makers.amf)
    makers.amf = seam.makers.amf;
  if (seam.makers.mf)
    makers.mf = seam.makers.mf;
  return makers;
}

bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The stack's six standard H.264 formats: Baseline, Constrained Baseline and Main at level 3.1,
// each with packetization mode 1 and then 0.
std::vector<webrtc::SdpVideoFormat> h264Formats() {
  std::vector<webrtc::SdpVideoFormat> formats;
  for (webrtc::H264Profile profile : {webrtc::H264Profile::kProfileBaseline,
                                      webrtc::H264Profile::kProfileConstrainedBaseline,
                                      webrtc::H264Profile::kProfileMain}) {
    formats.push_back(webrtc::CreateH264Format(profile, webrtc::H264Level::kLevel3_1, "1"));
    formats.push_back(webrtc::CreateH264Format(profile, webrtc::H264Level::kLevel3_1, "0"));
  }
  return formats;
}

}  // namespace

bool hardwareHevcEncoderAvailable() {
  static const bool available = [] {
    const bool found = !mf::enumerateVideoEncoders(true, true).empty();
    RTC_LOG(LS_INFO) << kTag << ": hardware HEVC encoder " << (found ? "found" : "not found");
    return found;
  }();
  return available;
}

void setEncoderCoreMakersForTest(EncoderCoreMakers makers) {
  MakerSeam& seam = makerSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  seam.makers = std::move(makers);
}

void resetEncoderCoreMakersForTest() { setEncoderCoreMakersForTest(EncoderCoreMakers()); }

std::unique_ptr<webrtc::VideoEncoderFactory> createWebRTCVideoEncoderFactory(std::vector<std::string> codecs) {
  return std::make_unique<WebRTCVideoEncoderFactory>(std::move(codecs));
}

WebRTCVideoEncoderFactory::WebRTCVideoEncoderFactory(std::vector<std::string> codecs) {
  for (std::string& name : codecs) {
    const bool encodable = sameName(name, "H264") || (sameName(name, "H265") && hardwareHevcEncoderAvailable());
    if (encodable)
      codecs_.push_back(std::move(name));
    else
      RTC_LOG(LS_INFO) << kTag << ": " << name << " not encodable on this platform, skipped";
  }
  std::string joined;
  for (const std::string& name : codecs_)
    joined += (joined.empty() ? "" : ",") + name;
  RTC_LOG(LS_INFO) << kTag << ": Created, codecs=" << joined;
}

WebRTCVideoEncoderFactory::~WebRTCVideoEncoderFactory() { RTC_LOG(LS_INFO) << kTag << ": Destroyed"; }

bool WebRTCVideoEncoderFactory::enabled(const std::string& name) const {
  for (const std::string& codec : codecs_) {
    if (sameName(codec, name))
      return true;
  }
  return false;
}

std::vector<webrtc::SdpVideoFormat> WebRTCVideoEncoderFactory::GetSupportedFormats() const {
  std::vector<webrtc::SdpVideoFormat> formats;
  for (const std::string& name : codecs_) {
    if (sameName(name, "H264")) {
      for (webrtc::SdpVideoFormat& format : h264Formats())
        formats.push_back(std::move(format));
    } else if (sameName(name, "H265")) {
      formats.push_back(webrtc::SdpVideoFormat("H265"));
    }
  }
  RTC_LOG(LS_INFO) << kTag << ": GetSupportedFormats returned " << formats.size() << " formats";
  return formats;
}

std::vector<webrtc::SdpVideoFormat> WebRTCVideoEncoderFactory::GetImplementations() const {
  return GetSupportedFormats();
}

webrtc::VideoEncoderFactory::CodecSupport WebRTCVideoEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> /*scalabilityMode*/) const {
  CodecSupport support;
  support.is_supported = enabled(format.name);
  support.is_power_efficient = true;
  RTC_LOG(LS_VERBOSE) << kTag << ": QueryCodecSupport for " << format.name
                      << ": supported=" << (support.is_supported ? 1 : 0);
  return support;
}

std::unique_ptr<webrtc::VideoEncoder> WebRTCVideoEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  RTC_LOG(LS_INFO) << kTag << ": Create encoder for format: " << format.name;
  const bool forceSoftware = InternalConfig::instance().getBool("encoder", "force_software").value_or(false);
  if (forceSoftware) {
    RTC_LOG(LS_WARNING) << kTag << ": encoder.force_software=true \xE2\x80\x94 "
                        << "hardware encoders skipped, software only";
  }
  if (!enabled(format.name)) {
    RTC_LOG(LS_WARNING) << kTag << ": " << format.name << " not enabled on this factory";
    return nullptr;
  }
  const EncoderCoreMakers makers = currentMakers();
  std::vector<std::unique_ptr<webrtc::VideoEncoder>> encoders;
  auto wrap = [&encoders](std::unique_ptr<IVideoEncoderCore> core) {
    encoders.push_back(std::make_unique<VideoEncoderImpl>(std::move(core), 0, 0));
  };

  if (sameName(format.name, "H264")) {
    struct Step {
      const std::function<std::unique_ptr<IVideoEncoderCore>()>* make;
      const char* created;
      const char* missing;
    };
    const Step steps[] = {
        {&makers.nvenc, ": Created NvencVideoEncoderCore with VideoEncoderImpl wrapper",
         ": NVENC not available, trying QSV encoder"},
        {&makers.qsv, ": Created QsvVideoEncoderCore with VideoEncoderImpl wrapper",
         ": QSV not available, trying AMF encoder"},
        {&makers.amf, ": Created AmfVideoEncoderCore with VideoEncoderImpl wrapper",
         ": AMF not available, trying MF encoder"},
    };
    for (const Step& step : steps) {
      std::unique_ptr<IVideoEncoderCore> core = forceSoftware ? nullptr : (*step.make)();
      if (core) {
        wrap(std::move(core));
        RTC_LOG(LS_INFO) << kTag << step.created;
      } else {
        RTC_LOG(LS_INFO) << kTag << step.missing;
      }
    }
    std::unique_ptr<IVideoEncoderCore> mfCore = forceSoftware ? nullptr : makers.mf();
    if (mfCore) {
      wrap(std::move(mfCore));
      RTC_LOG(LS_INFO) << kTag << ": Created MFVideoEncoderCore with VideoEncoderImpl wrapper";
    } else {
      RTC_LOG(LS_WARNING) << kTag << ": Failed to create MFVideoEncoderCore";
    }
    if (encoders.empty()) {
      RTC_LOG(LS_WARNING) << kTag << ": no hardware encoder \xE2\x80\x94 software will run, "
                          << "capturer must hand over CPU frames";
      setCpuFrameCopyRequired(true);
    }
    if (webrtc::H264Encoder::IsSupported()) {
      std::unique_ptr<webrtc::VideoEncoder> builtin = webrtc::H264Encoder::Create(cricket::VideoCodec(format));
      if (builtin) {
        RTC_LOG(LS_INFO) << kTag << ": Created WebRTC built-in H.264 encoder as fallback";
        encoders.push_back(std::move(builtin));
      }
    }
    if (encoders.empty()) {
      RTC_LOG(LS_ERROR) << kTag << ": No H.264 encoder available";
      return nullptr;
    }
    return VideoEncoderFallbackWrapper::create(std::move(encoders));
  }

  // H.265: the cores only.
  if (!forceSoftware) {
    const std::pair<const std::function<std::unique_ptr<IVideoEncoderCore>()>*, const char*> steps[] = {
        {&makers.nvenc, ": Created NvencVideoEncoderCore (HEVC) with VideoEncoderImpl wrapper"},
        {&makers.qsv, ": Created QsvVideoEncoderCore (HEVC) with VideoEncoderImpl wrapper"},
        {&makers.amf, ": Created AmfVideoEncoderCore (HEVC) with VideoEncoderImpl wrapper"},
        {&makers.mf, ": Created MFVideoEncoderCore (HEVC) with VideoEncoderImpl wrapper"},
    };
    for (const auto& step : steps) {
      std::unique_ptr<IVideoEncoderCore> core = (*step.first)();
      if (core) {
        wrap(std::move(core));
        RTC_LOG(LS_INFO) << kTag << step.second;
      }
    }
  }
  if (encoders.empty()) {
    RTC_LOG(LS_ERROR) << kTag << ": No H.265 encoder available";
    return nullptr;
  }
  return VideoEncoderFallbackWrapper::create(std::move(encoders));
}

}  // namespace halvo::internal
