// The Quick Sync and AMF cores fed by the real screen capturer on an Xorg dummy display: what
// lands in the encoder surface against what a whole conversion of the newest capture gives.
// gtest and the library's headers before Xlib, whose macros (Success, None, Bool) clash with them.
#include "gtest/gtest.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder/amf_video_encoder_core.h"
#include "encoder/d3d11_color_converter.h"
#include "encoder/qsv_video_encoder_core.h"
#include "engine/engine_utils.h"
#include "platform/linux/capture/screen_capturer_dxgi.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "runtime/internal_config.h"
#include "tests/src/encoder/fake_runtimes/fake_vendor_journal.h"
#include "tests/src/encoder/vendor_runtime_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_pattern.h"
#include "tests/support/xorg_dummy_display.h"

#include <X11/Xlib.h>

namespace halvo::internal {
namespace {

using testing::FakeVendorRuntimes;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

EncoderCoreConfig config(int width, int height) {
  EncoderCoreConfig c;
  c.width = width;
  c.height = height;
  c.frameRate = 60;
  c.bitrate = 8000000;
  return c;
}

rtc::scoped_refptr<webrtc::VideoFrameBuffer> wrap(std::shared_ptr<IVideoFrame> frame) {
  return rtc::make_ref_counted<D3D11TextureVideoFrameBuffer>(std::move(frame));
}

std::shared_ptr<D3D11TextureFrame> textureFrame(const std::shared_ptr<IVideoFrame>& frame) {
  return std::dynamic_pointer_cast<D3D11TextureFrame>(frame);
}

std::vector<uint8_t> rows(const uint8_t* base, int pitch, int rowBytes, int count) {
  std::vector<uint8_t> bytes;
  for (int row = 0; row < count; ++row) {
    const uint8_t* start = base + static_cast<size_t>(row) * pitch;
    bytes.insert(bytes.end(), start, start + rowBytes);
  }
  return bytes;
}

// How a reference picture is made of a capture: its BGRA rows as they are, or converted whole to
// NV12 by the converter's draw (the pixel path) or by its region path with one region covering
// the picture. The two conversions round differently, so each is compared with its own.
enum class Reference { Bgra, Draw, Regions };

// What the newest capture of `capturer` gives, made on a device of the test's own through the
// texture's shared handle.
std::vector<uint8_t> newestPicture(ScreenCapturerDxgi& capturer, Reference reference) {
  std::shared_ptr<SharedOutputLatest> shared = capturer.sharedOutput();
  HANDLE handle;
  int width, height;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    handle = shared->latestSharedHandle;
    width = shared->latestWidth;
    height = shared->latestHeight;
  }
  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  EXPECT_EQ(D3D11CreateDevice(0, nullptr, &device, &context), S_OK);
  rtc::scoped_refptr<ID3D11Texture2D> texture;
  if (device->OpenSharedResource(handle, &texture) != S_OK)
    return {};
  rtc::scoped_refptr<IDXGIKeyedMutex> mutex = texture->keyedMutex();
  EXPECT_EQ(mutex->AcquireSync(0, 10000), S_OK);
  std::vector<uint8_t> bytes;
  if (reference == Reference::Bgra) {
    bytes = rows(texture->sliceData(0), texture->rowPitch(), width * 4, height);
  } else {
    D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc;
    viewDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    rtc::scoped_refptr<ID3D11ShaderResourceView> view;
    device->CreateShaderResourceView(texture.get(), &viewDesc, &view);
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = width;
    desc.Height = height;
    desc.Format = DXGI_FORMAT_NV12;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET | D3D11_BIND_UNORDERED_ACCESS;
    rtc::scoped_refptr<ID3D11Texture2D> nv12;
    device->CreateTexture2D(&desc, nullptr, &nv12);
    D3D11ColorConverter converter;
    EXPECT_EQ(converter.initialize(device.get(), width, height), 0);
    const ConvertRegion all{0, 0, width, height};
    EXPECT_TRUE(reference == Reference::Draw ? converter.convertInto(view.get(), nv12.get())
                                             : converter.convertRegions(view.get(), nv12.get(), &all, 1));
    bytes = rows(nv12->sliceData(0), nv12->rowPitch(), width, height * 3 / 2);
  }
  mutex->ReleaseSync(0);
  return bytes;
}

// The picture in the VA surface the Quick Sync core filled last (it always takes the first free
// one, and the fake encoder never holds one).
std::vector<uint8_t> surfacePicture(const QsvVideoEncoderCore& core, int width, int height) {
  int pitch = 0;
  const uint8_t* base = fakeVendorSurfaceReader()(core.vaSurface(0), &pitch);
  if (!base)
    return {};
  return core.rgbInput() ? rows(base, pitch, width * 4, height) : rows(base, pitch, width, height * 3 / 2);
}

// The NV12 picture in the AMF pool surface the last prepareInput filled.
std::vector<uint8_t> surfacePicture(const AmfVideoEncoderCore& core, int width, int height) {
  AMFSurface* surface = core.poolSurface((core.nextSlot() + 2) % 3);
  AMFPlane* y = surface->pVtbl->GetPlaneAt(surface, 0);
  AMFPlane* uv = surface->pVtbl->GetPlaneAt(surface, 1);
  std::vector<uint8_t> bytes = rows(static_cast<const uint8_t*>(y->pVtbl->GetNative(y)), y->pVtbl->GetHPitch(y),
                                    width, height);
  const std::vector<uint8_t> chroma = rows(static_cast<const uint8_t*>(uv->pVtbl->GetNative(uv)),
                                           uv->pVtbl->GetHPitch(uv), width, height / 2);
  bytes.insert(bytes.end(), chroma.begin(), chroma.end());
  return bytes;
}

std::error_code encodeFrame(IVideoEncoderCore& core, rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer) {
  EncoderCoreFrame frame;
  frame.frameBuffer = std::move(buffer);
  frame.output = EncodedImageBuffer::create(16);
  if (std::error_code result = core.prepareInput(frame))
    return result;
  return core.encode(frame);
}

class CaptureTextureInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start({{kWidth, kHeight}}));
    setenv("DISPLAY", display_.name().c_str(), 1);
    connection_ = display_.openConnection();
    ASSERT_NE(connection_, nullptr);
    draw(0, 0, kWidth, kHeight, 0x000000);
    XWarpPointer(connection_, 0, DefaultRootWindow(connection_), 0, 0, 0, 0, kWidth - 1, kHeight - 1);
    XSync(connection_, False);
    setCpuFrameCopyRequired(false);
  }

  void TearDown() override {
    InternalConfig::instance().setPath("");
    setCpuFrameCopyRequired(false);
    if (connection_)
      XCloseDisplay(connection_);
    connection_ = nullptr;
    display_.stop();
  }

  void writeConfig(const std::string& encoderSection) {
    const std::string path = dir_.path() + "/config.json";
    std::ofstream(path) << "{\"encoder\": {" << encoderSection << "}}";
    InternalConfig::instance().setPath(path);
  }

  void draw(int x, int y, int width, int height, uint32_t rgb) {
    test_support::drawPattern(connection_, DefaultRootWindow(connection_), {{x, y, width, height, rgb}});
  }

  // Captures until the newest frame shows `rgb` at (x, y); that frame, or null after a generous
  // deadline.
  static std::shared_ptr<IVideoFrame> captureShowing(ScreenCapturerDxgi& capturer, int x, int y, uint32_t rgb) {
    std::shared_ptr<IVideoFrame> last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (last) {
        std::vector<uint8_t> bytes;
        int pitch = 0, width = 0, height = 0;
        if (textureFrame(last)->readBackBGRA(bytes, pitch, width, height)) {
          const uint8_t* pixel = bytes.data() + static_cast<size_t>(y) * pitch + x * 4;
          if (pixel[0] == (rgb & 0xFF) && pixel[1] == ((rgb >> 8) & 0xFF) && pixel[2] == ((rgb >> 16) & 0xFF))
            return last;
        }
      }
      if (std::chrono::steady_clock::now() > deadline)
        return nullptr;
      if (std::shared_ptr<IVideoFrame> frame = capturer.captureFrame(100))
        last = frame;
    }
  }

  // Draws a rectangle and captures until it shows.
  std::shared_ptr<IVideoFrame> drawAndCapture(ScreenCapturerDxgi& capturer, int x, int y, int width, int height,
                                              uint32_t rgb) {
    draw(x, y, width, height, rgb);
    return captureShowing(capturer, x + width / 2, y + height / 2, rgb);
  }

  // A capturer of the whole screen, without the pointer, that has taken its first frame.
  std::unique_ptr<ScreenCapturerDxgi> startCapturer() {
    auto capturer = std::make_unique<ScreenCapturerDxgi>();
    capturer->setDrawCursor(false);
    if (capturer->initialize(0, nullptr) != 0)
      return nullptr;
    return capturer;
  }

  // A random drawing script, each step captured and encoded; every surface the core filled is
  // compared with a whole conversion of the newest capture.
  template <typename Core>
  void runDrawingScript(Core& core, ScreenCapturerDxgi& capturer, int steps, Reference reference) {
    std::mt19937 random(7);
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE(step);
      const int width = 8 + static_cast<int>(random() % 200);
      const int height = 8 + static_cast<int>(random() % 150);
      const int x = static_cast<int>(random() % (kWidth - width));
      const int y = static_cast<int>(random() % (kHeight - height));
      const uint32_t rgb = (random() & 0xFFFFFF) | 0x010101;
      std::shared_ptr<IVideoFrame> frame = drawAndCapture(capturer, x, y, width, height, rgb);
      ASSERT_NE(frame, nullptr);
      ASSERT_FALSE(encodeFrame(core, wrap(frame)));
      ASSERT_TRUE(surfacePicture(core, kWidth, kHeight) == newestPicture(capturer, reference));
    }
  }

  test_support::XorgDummyDisplay display_;
  Display* connection_ = nullptr;
  test_support::TempDir dir_{"capture-input"};
};

TEST_F(CaptureTextureInputTest, QsvRegionConversionEqualsWholeConversionAndOpensEachTextureOnce) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  QsvVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(kWidth, kHeight)));
  std::unique_ptr<ScreenCapturerDxgi> capturer = startCapturer();
  ASSERT_NE(capturer, nullptr);
  runDrawingScript(core, *capturer, 16, Reference::Regions);
  // The capturer writes its two shared textures in turn: each was opened once.
  EXPECT_EQ(core.textureInput().openedTextures(), 2);
  EXPECT_GT(core.textureInput().partialConversions(), 0);
  EXPECT_FALSE(cpuFrameCopyRequired());
  EXPECT_EQ(logs.count("QsvVideoEncoderCore: capture GPU == QSV GPU -> zero-copy pipeline"), 1u);
}

TEST_F(CaptureTextureInputTest, AmfConvertsEachCaptureWholeAndOpensEachTextureOnce) {
  FakeVendorRuntimes fakes;
  AmfVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(kWidth, kHeight)));
  std::unique_ptr<ScreenCapturerDxgi> capturer = startCapturer();
  ASSERT_NE(capturer, nullptr);
  runDrawingScript(core, *capturer, 8, Reference::Draw);
  EXPECT_EQ(core.textureInput().openedTextures(), 2);
  EXPECT_EQ(core.textureInput().wholeConversions() + core.textureInput().partialConversions(), 0);
  EXPECT_FALSE(cpuFrameCopyRequired());
}

// An older frame handed in after a newer capture: the newest picture is encoded.
template <typename Core>
void expectNewestTaken(Core& core, ScreenCapturerDxgi& capturer, const std::shared_ptr<IVideoFrame>& older,
                       Reference reference) {
  ASSERT_FALSE(encodeFrame(core, wrap(older)));
  EXPECT_TRUE(surfacePicture(core, kWidth, kHeight) == newestPicture(capturer, reference));
}

TEST_F(CaptureTextureInputTest, AnOlderFrameIsEncodedFromTheNewestCapture) {
  FakeVendorRuntimes fakes;
  QsvVideoEncoderCore qsv;
  AmfVideoEncoderCore amf;
  ASSERT_FALSE(qsv.initialize(config(kWidth, kHeight)));
  ASSERT_FALSE(amf.initialize(config(kWidth, kHeight)));
  std::unique_ptr<ScreenCapturerDxgi> capturer = startCapturer();
  ASSERT_NE(capturer, nullptr);
  std::shared_ptr<IVideoFrame> older = drawAndCapture(*capturer, 100, 100, 200, 150, 0x2080F0);
  ASSERT_NE(older, nullptr);
  ASSERT_NE(drawAndCapture(*capturer, 150, 120, 120, 90, 0xFFFF00), nullptr);
  expectNewestTaken(qsv, *capturer, older, Reference::Regions);
  expectNewestTaken(amf, *capturer, older, Reference::Draw);
  // Only the newest picture has the yellow rectangle over the blue one.
  const std::vector<uint8_t> luma = surfacePicture(amf, kWidth, kHeight);
  const uint8_t yellow = luma[static_cast<size_t>(160) * kWidth + 200];
  const uint8_t blue = luma[static_cast<size_t>(105) * kWidth + 105];
  EXPECT_GT(yellow, blue + 50);
}

TEST_F(CaptureTextureInputTest, QsvRgbInputTakesEncodeSizeCapturesAsTheyAre) {
  FakeVendorRuntimes fakes;
  writeConfig("\"qsv_rgb_input\": true");
  test_support::LogCapture logs(rtc::LS_INFO);
  QsvVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(kWidth, kHeight)));
  ASSERT_TRUE(core.rgbInput());
  EXPECT_EQ(fakes.calls("vaCreateSurfaces").front(),
            "vaCreateSurfaces format=" + std::to_string(VA_RT_FORMAT_RGB32) + " 640x480 count=2");
  std::unique_ptr<ScreenCapturerDxgi> capturer = startCapturer();
  ASSERT_NE(capturer, nullptr);
  for (uint32_t rgb : {0x123456u, 0xFEDCBAu, 0x00FF7Fu}) {
    std::shared_ptr<IVideoFrame> frame = drawAndCapture(*capturer, 40, 60, 300, 200, rgb);
    ASSERT_NE(frame, nullptr);
    ASSERT_FALSE(encodeFrame(core, wrap(frame)));
    EXPECT_TRUE(surfacePicture(core, kWidth, kHeight) == newestPicture(*capturer, Reference::Bgra));
  }
  EXPECT_EQ(core.textureInput().openedTextures(), 2);
  EXPECT_EQ(core.textureInput().wholeConversions() + core.textureInput().partialConversions(), 0);

  // Captures of another size than the encoder's go the CPU way, with a warning.
  QsvVideoEncoderCore smaller;
  ASSERT_FALSE(smaller.initialize(config(320, 240)));
  ASSERT_TRUE(smaller.rgbInput());
  std::shared_ptr<IVideoFrame> frame = drawAndCapture(*capturer, 0, 0, kWidth, kHeight, 0xFFFFFF);
  ASSERT_NE(frame, nullptr);
  ASSERT_FALSE(encodeFrame(smaller, wrap(frame)));
  EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: RGB4 input needs encode-size BGRA, got 640x480 fmt=87 -> CPU path",
                            rtc::LS_WARNING));
  const std::vector<uint8_t> white = surfacePicture(smaller, 320, 240);
  ASSERT_FALSE(white.empty());
  EXPECT_GE(white[0], 250);  // the CPU route still encodes the picture
}

// What the cores under the open-failure rule share: frames whose shared handle never opens.
struct FailingOpenCase {
  const char* name;
  const char* config;
  bool amf;
  bool bgra;
};

TEST_F(CaptureTextureInputTest, SharedTextureThatNeverOpensDropsTwentyNineFramesThenUsesCpuCopies) {
  const FailingOpenCase cases[] = {
      {"QSV NV12", "", false, false},
      {"QSV RGB4", "\"qsv_rgb_input\": true", false, true},
      {"AMF", "", true, false},
  };
  std::unique_ptr<ScreenCapturerDxgi> capturer = startCapturer();
  ASSERT_NE(capturer, nullptr);
  uint32_t colour = 0x400000;
  for (const FailingOpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    setCpuFrameCopyRequired(false);
    FakeVendorRuntimes fakes;
    writeConfig(c.config);
    test_support::LogCapture logs(rtc::LS_INFO);
    std::unique_ptr<IVideoEncoderCore> core;
    if (c.amf)
      core = std::make_unique<AmfVideoEncoderCore>();
    else
      core = std::make_unique<QsvVideoEncoderCore>();
    ASSERT_FALSE(core->initialize(config(kWidth, kHeight)));
    const GpuTextureInput& input = c.amf ? static_cast<AmfVideoEncoderCore&>(*core).textureInput()
                                         : static_cast<QsvVideoEncoderCore&>(*core).textureInput();
    colour += 0x102030;
    std::shared_ptr<IVideoFrame> captured = drawAndCapture(*capturer, 10, 10, 100, 100, colour);
    ASSERT_NE(captured, nullptr);
    // The captured texture under a handle that names nothing, and no link to the capturer.
    std::shared_ptr<D3D11TextureFrame> real = textureFrame(captured);
    const auto failing = [&] {
      return wrap(makeD3D11TextureFrame(real->d3d11Device(), real->d3d11Texture(), real->width(), real->height(),
                                        real->timestampNs(), 0, reinterpret_cast<HANDLE>(0x7777),
                                        DXGI_FORMAT_B8G8R8A8_UNORM, {}, std::make_shared<D3D11ScratchCache>()));
    };
    for (int i = 1; i <= 29; ++i)
      ASSERT_EQ(encodeFrame(*core, failing()), makeEncoderError(EncoderError::FrameDropped)) << i;
    EXPECT_EQ(input.openFailures(), 29);
    EXPECT_FALSE(input.crossAdapter());
    EXPECT_FALSE(cpuFrameCopyRequired());
    // The thirtieth moves to CPU copies; it has none yet, so it is dropped too.
    EXPECT_EQ(encodeFrame(*core, failing()), makeEncoderError(EncoderError::FrameDropped));
    EXPECT_TRUE(input.crossAdapter());
    EXPECT_TRUE(cpuFrameCopyRequired());
    EXPECT_TRUE(logs.contains("shared texture open keeps failing on the same adapter -> cross-adapter copy",
                              rtc::LS_WARNING));
    // The capturer now attaches a copy of each frame, and that is what gets encoded.
    colour += 0x102030;
    std::shared_ptr<IVideoFrame> next = drawAndCapture(*capturer, 200, 150, 120, 80, colour);
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(textureFrame(next)->hasCpuBgraCopy());
    ASSERT_FALSE(encodeFrame(*core, wrap(next)));
    // Copies go through the converter's draw (or, for RGB4, are taken as they are).
    const Reference reference = c.bgra ? Reference::Bgra : Reference::Draw;
    if (c.amf) {
      EXPECT_TRUE(surfacePicture(static_cast<AmfVideoEncoderCore&>(*core), kWidth, kHeight) ==
                  newestPicture(*capturer, reference));
    } else {
      EXPECT_TRUE(surfacePicture(static_cast<QsvVideoEncoderCore&>(*core), kWidth, kHeight) ==
                  newestPicture(*capturer, reference));
    }
    core.reset();
  }
}

}  // namespace
}  // namespace halvo::internal
