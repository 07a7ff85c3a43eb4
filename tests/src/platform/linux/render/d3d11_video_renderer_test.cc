// The GPU renderer on Xvfb (Mesa llvmpipe through GLX): placement, rotation, mirror and formats as
// read back from the window, agreement with the CPU renderer, the mailbox, and the fallback to the
// CPU renderer where the display has no GLX.

#include "platform/linux/render/d3d11_video_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "h264_test_streams.h"
#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale_argb.h"
#include "platform/desktop/video_renderer_registry.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/gpu/decode_device_binding.h"
#include "platform/linux/render/gdi_video_renderer.h"
#include "platform/linux/render/render_trace.h"
#include "streaming/video/video_decoder_factory.h"
#include "streaming/video/video_frame_impl.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_display.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace halvo {
namespace {

// Vertical bars of the given colours in a BGRA picture.
std::shared_ptr<IVideoFrame> bars(int width, int height, const std::vector<uint32_t>& colours) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t rgb = colours[static_cast<size_t>(x) * colours.size() / width];
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = rgb & 0xFF;
      p[1] = (rgb >> 8) & 0xFF;
      p[2] = (rgb >> 16) & 0xFF;
      p[3] = 0xFF;
    }
  }
  return VideoFrameImpl::createBGRA(pixels.data(), width, height, width * 4, 0, 0, pixels.size());
}

// The same picture as I420 (limited range), for the YUV path.
std::shared_ptr<IVideoFrame> asI420(const std::shared_ptr<IVideoFrame>& frame) {
  const int w = frame->width();
  const int h = frame->height();
  std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(w / 2) * (h / 2)), v(u.size());
  libyuv::ARGBToI420(frame->dataY(), frame->strideY(), y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
  return VideoFrameImpl::createI420(w, h, y.data(), w, u.data(), w / 2, v.data(), w / 2, 0, 0);
}

// An NV12 or P010 texture holding the picture (8-bit values moved into the high bits for P010),
// with `padding_rows` more rows of magenta below it, made on `device` with `misc` flags.
rtc::scoped_refptr<internal::ID3D11Texture2D> yuvTexture(internal::ID3D11Device* device,
                                                       const std::shared_ptr<IVideoFrame>& bgra, bool p010,
                                                       uint32_t misc, int padding_rows = 0) {
  const int w = bgra->width();
  const int h = bgra->height() + padding_rows;
  std::vector<uint8_t> argb(static_cast<size_t>(w) * h * 4);
  libyuv::ARGBCopy(bgra->dataY(), bgra->strideY(), argb.data(), w * 4, w, bgra->height());
  libyuv::ARGBRect(argb.data(), w * 4, 0, bgra->height(), w, padding_rows, 0xFFFF00FFu);
  // Y rows, then interleaved U and V rows.
  std::vector<uint8_t> nv12(static_cast<size_t>(w) * (h + h / 2));
  libyuv::ARGBToNV12(argb.data(), w * 4, nv12.data(), w, nv12.data() + static_cast<size_t>(w) * h, w, w, h);
  std::vector<uint8_t> samples = nv12;
  uint32_t pitch = w;
  if (p010) {
    samples.assign(nv12.size() * 2, 0);
    for (size_t i = 0; i < nv12.size(); ++i)
      samples[2 * i + 1] = nv12[i];
    pitch = w * 2;
  }
  internal::D3D11_TEXTURE2D_DESC desc{};
  desc.Width = w;
  desc.Height = h;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = p010 ? internal::DXGI_FORMAT_P010 : internal::DXGI_FORMAT_NV12;
  desc.SampleDesc = {1, 0};
  desc.BindFlags = internal::D3D11_BIND_SHADER_RESOURCE;
  desc.MiscFlags = misc;
  internal::D3D11_SUBRESOURCE_DATA data;
  data.pSysMem = samples.data();
  data.SysMemPitch = pitch;
  rtc::scoped_refptr<internal::ID3D11Texture2D> texture;
  EXPECT_EQ(device->CreateTexture2D(&desc, &data, &texture), internal::S_OK);
  return texture;
}

// A BGRA texture holding the picture.
rtc::scoped_refptr<internal::ID3D11Texture2D> bgraTexture(internal::ID3D11Device* device,
                                                        const std::shared_ptr<IVideoFrame>& bgra, uint32_t misc) {
  internal::D3D11_TEXTURE2D_DESC desc{};
  desc.Width = bgra->width();
  desc.Height = bgra->height();
  desc.Format = internal::DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.BindFlags = internal::D3D11_BIND_SHADER_RESOURCE;
  desc.MiscFlags = misc;
  internal::D3D11_SUBRESOURCE_DATA data;
  data.pSysMem = bgra->dataY();
  data.SysMemPitch = bgra->strideY();
  rtc::scoped_refptr<internal::ID3D11Texture2D> texture;
  EXPECT_EQ(device->CreateTexture2D(&desc, &data, &texture), internal::S_OK);
  return texture;
}

// A texture frame over `texture`, with its shared handle when it has one; `direct`: the decoder's
// own picture (cropped to the frame's size), else a pool or capture texture.
std::shared_ptr<internal::D3D11TextureFrame> textureFrame(internal::ID3D11Texture2D* texture, int width, int height,
                                                          bool direct,
                                                          std::function<void()> on_release = nullptr) {
  internal::HANDLE handle = nullptr;
  texture->GetSharedHandle(&handle);
  internal::D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);
  auto frame = internal::makeD3D11TextureFrame(texture->device(), texture, width, height, 0, 0, handle, desc.Format,
                                               std::move(on_release), nullptr);
  frame->setCropToFrameSize(direct);
  return frame;
}

rtc::scoped_refptr<internal::ID3D11Device> newDevice() {
  rtc::scoped_refptr<internal::ID3D11Device> device;
  EXPECT_EQ(internal::D3D11CreateDevice(internal::D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, &device, nullptr),
            internal::S_OK);
  return device;
}

// The picture stretched to `width` x `height`.
std::shared_ptr<IVideoFrame> stretched(const std::shared_ptr<IVideoFrame>& frame, int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  libyuv::ARGBScale(frame->dataY(), frame->strideY(), frame->width(), frame->height(), pixels.data(), width * 4,
                    width, height, libyuv::kFilterNone);
  return VideoFrameImpl::createBGRA(pixels.data(), width, height, width * 4, 0, 0, pixels.size());
}

// The same picture in the pixel formats frames reach the renderers in: CPU I420, NV12 and RGBA,
// and NV12 or P010 textures of a decoder's device of its own, shared with a keyed mutex, either
// from its output pool or its own pictures.
enum class Format { kBgra, kI420, kNv12, kRgba, kNv12Texture, kP010Texture, kNv12Direct, kP010Direct };

std::shared_ptr<IVideoFrame> inFormat(const std::shared_ptr<IVideoFrame>& bgra, Format format) {
  const int w = bgra->width();
  const int h = bgra->height();
  if (format == Format::kBgra)
    return bgra;
  if (format == Format::kRgba) {
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    libyuv::ARGBToABGR(bgra->dataY(), bgra->strideY(), rgba.data(), w * 4, w, h);
    return VideoFrameImpl::createRGBA(w, h, rgba.data(), w * 4, 0, 0, rgba.size());
  }
  const std::shared_ptr<IVideoFrame> i420 = asI420(bgra);
  if (format == Format::kI420)
    return i420;
  if (format == Format::kNv12) {
    std::vector<uint8_t> nv12(static_cast<size_t>(w) * (h + h / 2));
    libyuv::I420ToNV12(i420->dataY(), i420->strideY(), i420->dataU(), i420->strideU(), i420->dataV(),
                       i420->strideV(), nv12.data(), w, nv12.data() + static_cast<size_t>(w) * h, w, w, h);
    return VideoFrameImpl::createNV12(w, h, nv12.data(), w, nv12.data() + static_cast<size_t>(w) * h, w, 0, 0);
  }
  const bool p010 = format == Format::kP010Texture || format == Format::kP010Direct;
  const bool direct = format == Format::kNv12Direct || format == Format::kP010Direct;
  const rtc::scoped_refptr<internal::ID3D11Device> device = newDevice();
  const auto texture =
      yuvTexture(device.get(), bgra, p010, internal::D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX, direct ? 8 : 0);
  return textureFrame(texture.get(), w, h, direct);
}

class GpuRendererTest : public testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(640, 480));
    env_.set("DISPLAY", display_.name());
    Display* d = display_.connection();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 240, 0, 0, WhitePixel(d, 0));
    XMapWindow(d, window_);
    XSync(d, False);
  }

  uint32_t pixel(int x, int y) {
    Display* d = display_.connection();
    XImage* image = XGetImage(d, window_, x, y, 1, 1, AllPlanes, ZPixmap);
    const uint32_t value = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }

  static bool near(uint32_t a, uint32_t b, int tolerance = 24) {
    for (int shift : {16, 8, 0}) {
      if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
        return false;
    }
    return true;
  }

  test_support::XvfbDisplay display_;
  test_support::ScopedEnv env_;
  Window window_ = 0;
};

constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBlue = 0x0000FF;

// Fit keeps the picture's shape as the CPU renderer does; fill stretches it over the window where
// the CPU renderer crops it, so there the CPU renderer draws the picture stretched beforehand.
TEST_F(GpuRendererTest, DrawsLikeTheCpuRenderer) {
  struct Case {
    const char* name;
    int scale_mode;
    int rotation;
    bool mirror;
    Format format;
  };
  const Case cases[] = {
      {"fit", 0, 0, false, Format::kBgra},
      {"fill", 1, 0, false, Format::kBgra},
      {"mirror", 0, 0, true, Format::kBgra},
      {"rotate90", 0, 90, false, Format::kBgra},
      {"rotate270-fill", 1, 270, false, Format::kBgra},
      {"i420-fit", 0, 0, false, Format::kI420},
      {"nv12-fill", 1, 0, false, Format::kNv12},
      {"rgba-mirror", 0, 0, true, Format::kRgba},
      {"nv12-texture-fit", 0, 0, false, Format::kNv12Texture},
      // Filled: the turned bars are 60 rows high, and no row of samples lies on their edges.
      {"nv12-texture-rotate270-fill", 1, 270, false, Format::kNv12Texture},
      {"p010-texture-fit", 0, 0, false, Format::kP010Texture},
      {"p010-texture-mirror-fill", 1, 0, true, Format::kP010Texture},
      {"nv12-direct-fit", 0, 0, false, Format::kNv12Direct},
      {"nv12-direct-rotate90-fill", 1, 90, false, Format::kNv12Direct},
      {"p010-direct-fill", 1, 0, false, Format::kP010Direct},
  };
  const std::shared_ptr<IVideoFrame> picture = bars(160, 90, {kRed, kGreen, kBlue, 0xFFFFFF});
  for (const Case& c : cases) {
    std::vector<uint32_t> expected;
    std::vector<uint32_t> actual;
    const std::shared_ptr<IVideoFrame> frame = inFormat(picture, c.format);
    ASSERT_NE(frame, nullptr) << c.name;
    {
      const bool quarter = c.rotation == 90 || c.rotation == 270;
      const std::shared_ptr<IVideoFrame> reference =
          c.scale_mode == 0 ? frame : inFormat(stretched(picture, quarter ? 240 : 320, quarter ? 320 : 240), c.format);
      GdiVideoRenderer cpu;
      ASSERT_EQ(cpu.initialize(window_), 0);
      cpu.setRotation(c.rotation);
      cpu.setMirror(c.mirror);
      ASSERT_EQ(cpu.renderFrame(reference), 0);
      for (int y = 20; y < 240; y += 24) {
        for (int x = 12; x < 320; x += 24)
          expected.push_back(pixel(x, y));
      }
    }
    D3D11VideoRenderer gpu;
    ASSERT_EQ(gpu.initialize(window_), 0) << "no GLX on the test display";
    gpu.setScaleMode(c.scale_mode);
    gpu.setRotation(c.rotation);
    gpu.setMirror(c.mirror);
    ASSERT_EQ(gpu.renderFrame(frame), 0);
    ASSERT_TRUE(gpu.waitForPresented(1, 20000));
    for (int y = 20; y < 240; y += 24) {
      for (int x = 12; x < 320; x += 24)
        actual.push_back(pixel(x, y));
    }
    int differing = 0;
    for (size_t i = 0; i < expected.size(); ++i)
      differing += !near(expected[i], actual[i], 40);
    // Edges of bars may fall on either side of a sample.
    EXPECT_LE(differing, 4) << c.name;
    // Both drew the picture, not the same blank.
    for (uint32_t colour : {kGreen, kBlue}) {  // the middle bars, in view in every case
      EXPECT_TRUE(std::any_of(actual.begin(), actual.end(), [&](uint32_t seen) { return near(seen, colour, 40); }))
          << c.name << " lacks " << std::hex << colour;
    }
  }
}

// A picture of the window's size lands pixel for pixel as the CPU renderer draws it: one-pixel
// lines stay sharp and colour edges on chroma boundaries are not blended.
TEST_F(GpuRendererTest, PictureOfTheWindowsSizeMatchesTheCpuRendererPixelForPixel) {
  // Left half: eight colour bars 20 pixels wide; right half: grey stripes 4 pixels wide, each
  // with a one-pixel line in it.
  const uint32_t kBars[] = {kRed, kGreen, kBlue, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0xFFFFFF, 0x000000};
  std::vector<uint8_t> pixels(320 * 240 * 4);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      const uint32_t rgb = x < 160 ? kBars[x / 20]
                                   : ((x / 4) % 2 ? 0x202020 : 0xE0E0E0) ^ (x % 4 == 1 ? 0xC0C0C0 : 0);
      uint8_t* p = &pixels[(static_cast<size_t>(y) * 320 + x) * 4];
      p[0] = rgb & 0xFF;
      p[1] = (rgb >> 8) & 0xFF;
      p[2] = (rgb >> 16) & 0xFF;
      p[3] = 0xFF;
    }
  }
  const std::shared_ptr<IVideoFrame> picture =
      VideoFrameImpl::createBGRA(pixels.data(), 320, 240, 320 * 4, 0, 0, pixels.size());
  const std::shared_ptr<IVideoFrame> frame = asI420(picture);
  auto window = [&] {
    Display* d = display_.connection();
    XImage* image = XGetImage(d, window_, 0, 0, 320, 240, AllPlanes, ZPixmap);
    std::vector<uint32_t> out;
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x)
        out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    }
    XDestroyImage(image);
    return out;
  };
  for (int scale_mode : {0, 1}) {
    std::vector<uint32_t> expected;
    {
      GdiVideoRenderer cpu;
      ASSERT_EQ(cpu.initialize(window_), 0);
      cpu.setScaleMode(scale_mode);
      ASSERT_EQ(cpu.renderFrame(frame), 0);
      expected = window();
    }
    D3D11VideoRenderer gpu;
    ASSERT_EQ(gpu.initialize(window_), 0);
    gpu.setScaleMode(scale_mode);
    ASSERT_EQ(gpu.renderFrame(frame), 0);
    ASSERT_TRUE(gpu.waitForPresented(1, 20000));
    const std::vector<uint32_t> actual = window();
    int differing = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (!near(expected[i], actual[i], 6) && differing++ < 5)
        ADD_FAILURE() << "scale mode " << scale_mode << " at (" << i % 320 << ", " << i / 320 << "): " << std::hex
                      << actual[i] << " where the CPU renderer drew " << expected[i];
    }
    EXPECT_EQ(differing, 0) << "scale mode " << scale_mode;
  }
}

// A picture of one YUV colour: a CPU I420 or NV12 frame, or an NV12 or P010 texture of a
// decoder's device of its own (a pool texture, or with `direct` the decoder's own picture in a
// taller texture), marked full range when `full_range`.
std::shared_ptr<IVideoFrame> flatYuv(Format format, uint8_t y, uint8_t u, uint8_t v, bool full_range) {
  const int w = 64;
  const int h = 48;
  const std::vector<uint8_t> luma(static_cast<size_t>(w) * h, y);
  const std::vector<uint8_t> us(static_cast<size_t>(w / 2) * (h / 2), u);
  const std::vector<uint8_t> vs(us.size(), v);
  std::vector<uint8_t> uv;
  for (size_t i = 0; i < us.size(); ++i)
    uv.insert(uv.end(), {u, v});
  if (format == Format::kI420)
    return VideoFrameImpl::createI420(w, h, luma.data(), w, us.data(), w / 2, vs.data(), w / 2, 0, 0);
  if (format == Format::kNv12)
    return VideoFrameImpl::createNV12(w, h, luma.data(), w, uv.data(), w, 0, 0);
  const bool p010 = format == Format::kP010Texture || format == Format::kP010Direct;
  const bool direct = format == Format::kNv12Direct || format == Format::kP010Direct;
  const int rows = direct ? h + 16 : h;
  std::vector<uint8_t> samples;
  auto put = [&](const std::vector<uint8_t>& plane, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (p010)
        samples.push_back(0);  // the eight bits in the high byte of each 16-bit sample
      samples.push_back(plane[i % plane.size()]);
    }
  };
  put(luma, static_cast<size_t>(w) * rows);
  put(uv, static_cast<size_t>(w) * (rows / 2));
  internal::D3D11_TEXTURE2D_DESC desc{};
  desc.Width = w;
  desc.Height = rows;
  desc.Format = p010 ? internal::DXGI_FORMAT_P010 : internal::DXGI_FORMAT_NV12;
  desc.BindFlags = internal::D3D11_BIND_SHADER_RESOURCE;
  desc.MiscFlags = internal::D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
  internal::D3D11_SUBRESOURCE_DATA data;
  data.pSysMem = samples.data();
  data.SysMemPitch = p010 ? w * 2 : w;
  rtc::scoped_refptr<internal::ID3D11Texture2D> texture;
  const rtc::scoped_refptr<internal::ID3D11Device> device = newDevice();
  EXPECT_EQ(device->CreateTexture2D(&desc, &data, &texture), internal::S_OK);
  std::shared_ptr<internal::D3D11TextureFrame> frame = textureFrame(texture.get(), w, h, direct);
  frame->setFullRange(full_range);
  return frame;
}

// YUV converts as BT.601 in the frame's own range: limited (luma 16-235, chroma 16-240), which
// every encoder of the system writes and every frame is unless it says otherwise, stretched over
// 0-255; full range only where a decoded picture says so. Both renderers, and the GPU renderer's
// CPU-converted pictures as well as its shader (a mirrored picture).
TEST_F(GpuRendererTest, ConvertsYuvInTheFramesOwnRange) {
  struct Colour {
    const char* name;
    uint8_t y, u, v;
    bool full_range;
    uint32_t expected;
  };
  const Colour colours[] = {
      {"white", 235, 128, 128, false, 0xFFFFFF},
      {"black", 16, 128, 128, false, 0x000000},
      {"red", 81, 90, 240, false, 0xFF0000},
      {"full-range luma 16", 16, 128, 128, true, 0x101010},
      {"full-range luma 235", 235, 128, 128, true, 0xEBEBEB},
      {"full-range red", 76, 85, 255, true, 0xFF0000},
  };
  struct Layout {
    const char* name;
    Format format;
  };
  const Layout layouts[] = {{"i420", Format::kI420},
                            {"nv12", Format::kNv12},
                            {"nv12-texture", Format::kNv12Texture},
                            {"nv12-direct", Format::kNv12Direct},
                            {"p010-texture", Format::kP010Texture},
                            {"p010-direct", Format::kP010Direct}};
  enum class Renderer { kGpuPlain, kGpuShader, kCpu };
  for (Renderer kind : {Renderer::kGpuPlain, Renderer::kGpuShader, Renderer::kCpu}) {
    const char* renderer_name =
        kind == Renderer::kGpuPlain ? "gpu" : kind == Renderer::kGpuShader ? "gpu-shader" : "cpu";
    D3D11VideoRenderer gpu;
    GdiVideoRenderer cpu;
    IVideoRenderer& renderer = kind == Renderer::kCpu ? static_cast<IVideoRenderer&>(cpu) : gpu;
    ASSERT_EQ(renderer.initialize(window_), 0) << renderer_name;
    renderer.setMirror(kind == Renderer::kGpuShader);
    int64_t shown = 0;
    for (const Layout& layout : layouts) {
      for (const Colour& colour : colours) {
        // Only decoded pictures (texture frames) say which range they use.
        const bool cpu_frame = layout.format == Format::kI420 || layout.format == Format::kNv12;
        if (colour.full_range && cpu_frame)
          continue;
        const std::string name = std::string(renderer_name) + " " + layout.name + " " + colour.name;
        ASSERT_EQ(renderer.renderFrame(flatYuv(layout.format, colour.y, colour.u, colour.v, colour.full_range)), 0)
            << name;
        if (kind != Renderer::kCpu) {
          ASSERT_TRUE(gpu.waitForPresented(++shown, 20000)) << name;
        }
        // Sixteen-bit samples hold the eight bits a little below their normalised value.
        const int tolerance = layout.format == Format::kP010Texture || layout.format == Format::kP010Direct ? 4 : 3;
        EXPECT_TRUE(near(pixel(160, 120), colour.expected, tolerance))
            << name << ": " << std::hex << pixel(160, 120) << " where " << colour.expected << " was expected";
      }
    }
  }
}

// A second initialize, even for another window, changes nothing: the renderer keeps drawing
// into its window without a restart.
TEST_F(GpuRendererTest, SecondInitializeChangesNothing) {
  Display* d = display_.connection();
  const Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 320, 240, 320, 240, 0, 0, WhitePixel(d, 0));
  XMapWindow(d, other);
  XSync(d, False);
  D3D11VideoRenderer gpu;
  ASSERT_EQ(gpu.initialize(window_), 0);
  ASSERT_EQ(gpu.renderFrame(bars(64, 48, {kRed})), 0);
  ASSERT_TRUE(gpu.waitForPresented(1, 20000));
  test_support::LogCapture log(rtc::LS_WARNING);
  EXPECT_EQ(gpu.initialize(other), 0);
  EXPECT_TRUE(log.contains("D3D11VideoRenderer already initialized"));
  EXPECT_TRUE(gpu.isInitialized());
  ASSERT_EQ(gpu.renderFrame(bars(64, 48, {kBlue})), 0);
  ASSERT_TRUE(gpu.waitForPresented(2, 20000));  // the count went on: no restart
  EXPECT_TRUE(near(pixel(160, 120), kBlue)) << std::hex << pixel(160, 120);
  XImage* image = XGetImage(d, other, 160, 120, 1, 1, AllPlanes, ZPixmap);
  EXPECT_EQ(static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF, 0xFFFFFFu);
  XDestroyImage(image);
  gpu.release();
  XDestroyWindow(d, other);
}

TEST_F(GpuRendererTest, MailboxKeepsTheNewestFrameAndClearBlanks) {
  D3D11VideoRenderer gpu;
  ASSERT_EQ(gpu.initialize(window_), 0);
  for (int i = 0; i < 30; ++i)
    gpu.renderFrame(bars(64, 48, {i % 2 ? kRed : kBlue}));
  gpu.renderFrame(bars(64, 48, {kGreen}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!near(pixel(160, 120), kGreen) && std::chrono::steady_clock::now() < deadline)
    gpu.waitForPresented(gpu.presentedFrames() + 1, 500);
  EXPECT_TRUE(near(pixel(160, 120), kGreen));
  EXPECT_EQ(gpu.presentedFrames() + gpu.droppedFrames(), 31);
  // The window grows: the next frame fills the new size.
  XResizeWindow(display_.connection(), window_, 400, 300);
  XSync(display_.connection(), False);
  const int64_t shown = gpu.presentedFrames();
  gpu.renderFrame(bars(64, 48, {kRed}));
  ASSERT_TRUE(gpu.waitForPresented(shown + 1, 20000));
  EXPECT_EQ(gpu.viewportWidth(), 400);
  EXPECT_TRUE(near(pixel(380, 150), kRed)) << std::hex << pixel(380, 150);
  gpu.clear();
  const auto cleared = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pixel(200, 150) != 0 && std::chrono::steady_clock::now() < cleared)
    std::this_thread::yield();
  EXPECT_EQ(pixel(200, 150), 0u);
}

// What a library renderer answers to its owner: no frame count (-1, so the engine's rendered
// frame rate stays unmeasured) and no size reports, however the pictures change: the callback is
// destroyed without a call.
TEST_F(GpuRendererTest, CountsNoFramesForItsOwnerAndNeverCallsTheCallback) {
  D3D11VideoRenderer gpu;
  ASSERT_EQ(gpu.initialize(window_), 0);
  std::atomic<int> calls{0};
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> held = alive;
  gpu.setCallback([&calls, alive = std::move(alive)](int, int) { ++calls; });
  EXPECT_TRUE(held.expired());
  int presented = 0;
  for (int width : {160, 320, 160, 64}) {
    ASSERT_EQ(gpu.renderFrame(bars(width, 90, {kRed})), 0);
    ASSERT_TRUE(gpu.waitForPresented(++presented, 20000));
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(gpu.reservedValue(), -1);
  EXPECT_FALSE(gpu.reservedFlag());
}

// A zero or unknown window is refused with "Invalid window handle"; released, the renderer
// reports no drawing area until it is initialised again.
TEST_F(GpuRendererTest, RefusesInvalidWindowsAndForgetsItsViewportOnRelease) {
  Display* d = display_.connection();
  const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 32, 32, 0, 0, WhitePixel(d, 0));
  XDestroyWindow(d, gone);
  XSync(d, False);
  for (const uintptr_t window : {uintptr_t{0}, static_cast<uintptr_t>(gone)}) {
    SCOPED_TRACE(window);
    test_support::LogCapture log(rtc::LS_ERROR);
    D3D11VideoRenderer gpu;
    EXPECT_EQ(gpu.initialize(window), -1);
    EXPECT_TRUE(log.contains("Invalid window handle"));
    EXPECT_FALSE(gpu.isInitialized());
    EXPECT_EQ(gpu.viewportWidth(), 0);
  }
  D3D11VideoRenderer gpu;
  ASSERT_EQ(gpu.initialize(window_), 0);
  ASSERT_EQ(gpu.renderFrame(bars(64, 48, {kRed})), 0);
  ASSERT_TRUE(gpu.waitForPresented(1, 20000));
  EXPECT_EQ(gpu.viewportWidth(), 320);
  EXPECT_EQ(gpu.viewportHeight(), 240);
  gpu.release();
  EXPECT_FALSE(gpu.isInitialized());
  EXPECT_EQ(gpu.viewportWidth(), 0);
  EXPECT_EQ(gpu.viewportHeight(), 0);
  ASSERT_EQ(gpu.initialize(window_), 0);
  EXPECT_EQ(gpu.viewportWidth(), 320);
}

// Records what the renderer reports to the frame trace.
class RecordingTrace : public internal::RenderFrameTrace {
 public:
  uint64_t handToRenderer(uint64_t frameKey) override {
    std::lock_guard<std::mutex> lock(mutex);
    handed.push_back(frameKey);
    return handed.size();
  }
  int64_t nowMicros() override { return ++clock; }
  void setRenderTimes(uint64_t key, int64_t entry, int64_t publish, int64_t pickup, int64_t presentCall) override {
    std::lock_guard<std::mutex> lock(mutex);
    ordered += entry > 0 && entry < publish && publish < pickup && pickup <= presentCall;
    timed.push_back(key);
  }
  void finish(uint64_t key, int64_t submit, int64_t, const char* result) override {
    if (key == 0)
      return;
    std::lock_guard<std::mutex> lock(mutex);
    ends[key].push_back(result);
    if (std::string(result) == "presented")
      presentedWithStage += submit > 0;
  }
  std::mutex mutex;
  std::atomic<int64_t> clock{0};
  std::vector<uint64_t> handed;
  std::vector<uint64_t> timed;
  std::map<uint64_t, std::vector<std::string>> ends;
  int ordered = 0;
  int presentedWithStage = 0;
};

TEST_F(GpuRendererTest, EveryTracedFrameEndsOnceAsPresentedOrSuperseded) {
  auto trace = std::make_shared<RecordingTrace>();
  internal::installRenderFrameTrace(trace);
  {
    D3D11VideoRenderer gpu;
    ASSERT_EQ(gpu.initialize(window_), 0);
    std::vector<std::shared_ptr<IVideoFrame>> frames;
    for (int i = 0; i < 20; ++i) {
      frames.push_back(bars(64, 48, {i % 2 ? kRed : kBlue}));
      gpu.renderFrame(frames.back());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gpu.presentedFrames() + gpu.droppedFrames() < 20 && std::chrono::steady_clock::now() < deadline)
      gpu.waitForPresented(gpu.presentedFrames() + 1, 500);
    gpu.release();
    std::lock_guard<std::mutex> lock(trace->mutex);
    ASSERT_EQ(trace->handed.size(), 20u);
    EXPECT_EQ(trace->handed.front(), reinterpret_cast<uintptr_t>(frames.front().get()));
    int presented = 0;
    int superseded = 0;
    for (uint64_t key = 1; key <= 20; ++key) {
      ASSERT_EQ(trace->ends[key].size(), 1u) << key;
      presented += trace->ends[key][0] == "presented";
      superseded += trace->ends[key][0] == "superseded";
    }
    EXPECT_EQ(presented, gpu.presentedFrames());
    EXPECT_EQ(superseded, gpu.droppedFrames());
    EXPECT_EQ(presented + superseded, 20);
    EXPECT_EQ(static_cast<int>(trace->timed.size()), presented);
    EXPECT_EQ(trace->ordered, presented);
    EXPECT_EQ(trace->presentedWithStage, presented);
  }
  internal::installRenderFrameTrace(nullptr);
}

// Xvfb with its GLX extension turned off.
class NoGlxDisplay : public test_support::TestDisplay {
 public:
  NoGlxDisplay() : TestDisplay("tovrela-xvfb-noglx") {}
  ~NoGlxDisplay() override { stop(); }
  test_support::StartStatus start() {
    return startServer({"Xvfb", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset", "-extension", "GLX"},
                       {});
  }
};

TEST(GpuRendererFallbackTest, WithoutGlxTheRegistryGivesTheCpuRenderer) {
  NoGlxDisplay display;
  TOVRELA_START_OR_SKIP(display.start());
  ASSERT_FALSE(display.hasExtension("GLX"));
  test_support::ScopedEnv env("DISPLAY", display.name());
  test_support::ScopedEnv force("FORCE_GDI_RENDERER", std::nullopt);
  Display* d = display.connection();
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XMapWindow(d, window);
  XSync(d, False);
  D3D11VideoRenderer gpu;
  EXPECT_EQ(gpu.initialize(window), -1);
  std::shared_ptr<IVideoRenderer> renderer = VideoRendererRegistry::instance().acquire(window);
  ASSERT_NE(renderer, nullptr);
  EXPECT_NE(dynamic_cast<GdiVideoRenderer*>(renderer.get()), nullptr);
  VideoRendererRegistry::instance().release(window);
}

TEST_F(GpuRendererTest, OffersItsDeviceToTheDecoderOfTextureFrames) {
  D3D11VideoRenderer gpu;
  ASSERT_EQ(gpu.initialize(window_), 0);
  ASSERT_NE(gpu.offeredDevice(), nullptr);
  rtc::scoped_refptr<internal::ID3D11Device> decoder_device;
  rtc::scoped_refptr<internal::ID3D11DeviceContext> decoder_context;
  ASSERT_EQ(internal::D3D11CreateDevice(internal::D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, &decoder_device,
                                        &decoder_context),
            internal::S_OK);
  auto make_frame = [&](internal::ID3D11Device* device, std::shared_ptr<internal::DecodeDeviceBinding> binding) {
    internal::D3D11_TEXTURE2D_DESC desc{};
    desc.Width = 64;
    desc.Height = 48;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = internal::DXGI_FORMAT_NV12;
    desc.SampleDesc = {1, 0};
    desc.BindFlags = internal::D3D11_BIND_SHADER_RESOURCE;
    desc.MiscFlags = internal::D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
    rtc::scoped_refptr<internal::ID3D11Texture2D> texture;
    EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &texture), internal::S_OK);
    auto frame = textureFrame(texture.get(), 64, 48, false);
    frame->setDecodeBinding(std::move(binding));
    return frame;
  };
  auto binding = std::make_shared<internal::DecodeDeviceBinding>();
  ASSERT_EQ(gpu.renderFrame(make_frame(decoder_device.get(), binding)), 0);
  EXPECT_TRUE(binding->offer_pending.load());
  EXPECT_EQ(binding->offered_device.get(), gpu.offeredDevice());
  // Frames already on the renderer's device, or a device that failed, bring no new offer.
  binding->offer_pending = false;
  binding->offered_device = nullptr;
  binding->offered_context = nullptr;
  ASSERT_EQ(gpu.renderFrame(make_frame(gpu.offeredDevice(), binding)), 0);
  binding->failed_device = rtc::scoped_refptr<internal::ID3D11Device>(gpu.offeredDevice());
  ASSERT_EQ(gpu.renderFrame(make_frame(decoder_device.get(), binding)), 0);
  EXPECT_FALSE(binding->offer_pending.load());
}

TEST_F(GpuRendererTest, RegistryPrefersTheGpuRenderer) {
  test_support::ScopedEnv force("FORCE_GDI_RENDERER", "0");
  std::shared_ptr<IVideoRenderer> renderer = VideoRendererRegistry::instance().acquire(window_);
  ASSERT_NE(renderer, nullptr);
  EXPECT_NE(dynamic_cast<D3D11VideoRenderer*>(renderer.get()), nullptr);
  VideoRendererRegistry::instance().release(window_);
  EXPECT_FALSE(renderer->isInitialized());
}

// Texture frames on the renderer's own device: a decoder's picture is drawn from its texture with
// no copy and handed back once drawn; a pool texture is copied into a slot at once, so its
// producer may overwrite it while the picture waits.
TEST_F(GpuRendererTest, DecoderPicturesNeedNoCopyAndPoolTexturesAreFreeAtOnce) {
  D3D11VideoRenderer gpu;
  ASSERT_EQ(gpu.initialize(window_), 0);
  gpu.setScaleMode(1);
  rtc::scoped_refptr<internal::ID3D11DeviceContext> context;
  gpu.offeredDevice()->GetImmediateContext(&context);
  const std::shared_ptr<IVideoFrame> green = bars(64, 48, {kGreen});
  const std::shared_ptr<IVideoFrame> red = bars(64, 48, {kRed});

  // The decoder's picture, 64 x 48 in a texture of 64 x 56 whose last rows are magenta.
  auto released = std::make_shared<std::atomic<bool>>(false);
  {
    const auto texture = yuvTexture(gpu.offeredDevice(), green, false, 0, 8);
    const uint64_t copies = context->copyCount();
    ASSERT_EQ(gpu.renderFrame(textureFrame(texture.get(), 64, 48, true, [released] { *released = true; })), 0);
    ASSERT_TRUE(gpu.waitForPresented(1, 20000));
    EXPECT_EQ(context->copyCount(), copies);
  }
  EXPECT_TRUE(released->load()) << "the drawn picture was not handed back";
  for (int y : {12, 120, 236})
    EXPECT_TRUE(near(pixel(160, y), kGreen, 40)) << "row " << y << ": " << std::hex << pixel(160, y);

  // A pool texture: copied into a slot by renderFrame, so rewriting it afterwards changes nothing.
  const auto pool = yuvTexture(gpu.offeredDevice(), red, false, 0);
  const uint64_t copies = context->copyCount();
  ASSERT_EQ(gpu.renderFrame(textureFrame(pool.get(), 64, 48, false)), 0);
  EXPECT_EQ(context->copyCount(), copies + 1);
  const auto overwrite = yuvTexture(gpu.offeredDevice(), green, false, 0);
  context->CopyResource(pool.get(), overwrite.get());
  ASSERT_TRUE(gpu.waitForPresented(2, 20000));
  EXPECT_TRUE(near(pixel(160, 120), kRed, 40)) << std::hex << pixel(160, 120);
}

// Textures of another device: pool and capture textures are opened once by their shared handle and
// copied under their keyed mutex; one without a handle is refused (NV12) or read back through the
// CPU (BGRA).
TEST_F(GpuRendererTest, TexturesOfAnotherDeviceAreOpenedByHandleOrRefused) {
  test_support::LogCapture log(rtc::LS_VERBOSE);
  D3D11VideoRenderer gpu;
  ASSERT_EQ(gpu.initialize(window_), 0);
  gpu.setScaleMode(1);
  const auto producer = newDevice();
  const std::shared_ptr<IVideoFrame> blue = bars(64, 48, {kBlue});
  struct Case {
    const char* name;
    bool bgra;
    uint32_t misc;
    bool direct;
    const char* refusal;  // null: drawn
  };
  const Case cases[] = {
      {"nv12-shared", false, internal::D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX, false, nullptr},
      {"nv12-unshared", false, 0, false, "Cross-device NV12 texture without shared handle"},
      {"nv12-direct-unshared", false, 0, true, "Cross-device direct NV12 frame without shared handle"},
      {"bgra-shared", true, internal::D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX, false, nullptr},
      {"bgra-unshared", true, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    const auto texture =
        c.bgra ? bgraTexture(producer.get(), blue, c.misc) : yuvTexture(producer.get(), blue, false, c.misc);
    const int64_t shown = gpu.presentedFrames();
    gpu.clear();
    if (c.refusal) {
      EXPECT_EQ(gpu.renderFrame(textureFrame(texture.get(), 64, 48, c.direct)), -1) << c.name;
      EXPECT_TRUE(log.contains(c.refusal)) << c.name;
      continue;
    }
    // Twice: the second frame of the same handle reuses the opened texture.
    for (int i = 1; i <= 2; ++i) {
      ASSERT_EQ(gpu.renderFrame(textureFrame(texture.get(), 64, 48, false)), 0) << c.name;
      ASSERT_TRUE(gpu.waitForPresented(shown + i, 20000)) << c.name;
    }
    EXPECT_TRUE(near(pixel(160, 120), kBlue, 40)) << c.name << ": " << std::hex << pixel(160, 120);
  }
  EXPECT_EQ(log.count("Opened shared NV12 texture for cross-device rendering"), 1u);
  EXPECT_EQ(log.count("Opened shared BGRA texture for cross-device rendering"), 1u);
  EXPECT_EQ(log.count("Created cached staging texture (fallback): 64x48"), 1u);
}

// A texture whose keyed mutex its producer still holds is not drawn: pool and capture textures
// are refused by renderFrame, a decoder's picture is dropped by the render thread. Once the
// producer lets go, the next frame of the same texture is drawn.
TEST_F(GpuRendererTest, TexturesStillLockedByTheirProducerAreSkipped) {
  test_support::LogCapture log(rtc::LS_INFO);
  const auto producer = newDevice();
  const std::shared_ptr<IVideoFrame> green = bars(64, 48, {kGreen});
  struct Case {
    const char* name;
    bool bgra;
    bool direct;
    const char* error;
  };
  const Case cases[] = {
      {"pool", false, false, "Failed to acquire NV12 keyed mutex"},
      {"capture", true, false, "Failed to acquire BGRA keyed mutex"},
      {"decoder-picture", false, true, "direct NV12: AcquireSync failed"},
  };
  for (const Case& c : cases) {
    log.clear();
    D3D11VideoRenderer gpu;
    ASSERT_EQ(gpu.initialize(window_), 0);
    const auto texture = c.bgra ? bgraTexture(producer.get(), green, internal::D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX)
                                : yuvTexture(producer.get(), green, false, internal::D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
    ASSERT_EQ(texture->keyedMutex()->AcquireSync(0, 0), internal::S_OK);
    if (c.direct) {
      EXPECT_EQ(gpu.renderFrame(textureFrame(texture.get(), 64, 48, true)), 0) << c.name;
      EXPECT_TRUE(log.waitFor(c.error, std::chrono::seconds(20))) << c.name;
      EXPECT_EQ(gpu.failedPictures(), 1) << c.name;
    } else {
      EXPECT_EQ(gpu.renderFrame(textureFrame(texture.get(), 64, 48, false)), -1) << c.name;
      EXPECT_TRUE(log.contains(c.error)) << c.name;
    }
    EXPECT_EQ(gpu.presentedFrames(), 0) << c.name;
    ASSERT_EQ(texture->keyedMutex()->ReleaseSync(0), internal::S_OK);
    ASSERT_EQ(gpu.renderFrame(textureFrame(texture.get(), 64, 48, c.direct)), 0) << c.name;
    ASSERT_TRUE(gpu.waitForPresented(1, 20000)) << c.name;
    EXPECT_TRUE(near(pixel(160, 120), kGreen, 40)) << c.name << ": " << std::hex << pixel(160, 120);
    // The renderer let go of the mutex: the producer gets it back at once.
    EXPECT_EQ(texture->keyedMutex()->AcquireSync(0, 0), internal::S_OK) << c.name;
  }
}

// A decoder given the renderer's shared device decodes on it: its pictures are drawn from their
// own textures with no copy and no offer of the device, and look as their CPU conversion does.
TEST_F(GpuRendererTest, DecodersOnItsSharedDeviceHandPicturesOverWithoutACopy) {
  D3D11VideoRenderer gpu;
  EXPECT_EQ(gpu.sharedDevice(), nullptr);
  ASSERT_EQ(gpu.initialize(window_), 0);
  gpu.setScaleMode(1);
  RendererDeviceInfo* shared = gpu.sharedDevice();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(gpu.sharedDevice(), shared);
  rtc::scoped_refptr<internal::ID3D11DeviceContext> context;
  gpu.offeredDevice()->GetImmediateContext(&context);
  EXPECT_EQ(shared->device, gpu.offeredDevice());
  EXPECT_EQ(shared->context, context.get());
  EXPECT_EQ(shared->context_mutex, nullptr);

  h264_test::OpenH264Options options;
  options.frames = 4;
  const h264_test::Bytes stream = h264_test::makeOpenH264Stream(options);
  ASSERT_FALSE(stream.empty());
  std::unique_ptr<internal::IVideoDecoder> decoder = internal::VideoDecoderFactory::create(internal::kCodecIdH264, shared);
  ASSERT_NE(decoder, nullptr);
  std::vector<std::shared_ptr<IVideoFrame>> frames;
  decoder->setFrameCallback([&](std::shared_ptr<IVideoFrame> frame) { frames.push_back(std::move(frame)); });
  ASSERT_TRUE(decoder->initialize(internal::kCodecIdH264, options.width, options.height, nullptr, 0));
  for (const h264_test::Bytes& unit : h264_test::splitAccessUnits(stream))
    ASSERT_TRUE(decoder->decode(unit.data(), static_cast<int>(unit.size()), 0));
  decoder->flush();
  ASSERT_EQ(frames.size(), 4u);

  auto window_pixels = [&] {
    std::vector<uint32_t> out;
    for (int y = 12; y < 240; y += 24) {
      for (int x = 12; x < 320; x += 24)
        out.push_back(pixel(x, y));
    }
    return out;
  };
  const std::shared_ptr<IVideoFrame>& last = frames.back();
  auto* texture_frame = dynamic_cast<internal::D3D11TextureFrame*>(last.get());
  ASSERT_NE(texture_frame, nullptr);
  EXPECT_EQ(texture_frame->d3d11Device(), gpu.offeredDevice());
  auto binding = std::make_shared<internal::DecodeDeviceBinding>();
  texture_frame->setDecodeBinding(binding);
  const uint64_t copies = context->copyCount();
  ASSERT_EQ(gpu.renderFrame(last), 0);
  ASSERT_TRUE(gpu.waitForPresented(1, 20000));
  EXPECT_EQ(context->copyCount(), copies);
  EXPECT_FALSE(binding->offer_pending.load());
  const std::vector<uint32_t> drawn = window_pixels();

  // The same planes as a CPU NV12 frame, drawn with the same conversion.
  const std::shared_ptr<IVideoFrame> i420 = last->toI420();
  ASSERT_NE(i420, nullptr);
  const int w = i420->width();
  const int h = i420->height();
  std::vector<uint8_t> nv12(static_cast<size_t>(w) * h + static_cast<size_t>((w + 1) / 2 * 2) * ((h + 1) / 2));
  libyuv::I420ToNV12(i420->dataY(), i420->strideY(), i420->dataU(), i420->strideU(), i420->dataV(), i420->strideV(),
                     nv12.data(), w, nv12.data() + static_cast<size_t>(w) * h, (w + 1) / 2 * 2, w, h);
  const std::shared_ptr<IVideoFrame> converted =
      VideoFrameImpl::createNV12(w, h, nv12.data(), w, nv12.data() + static_cast<size_t>(w) * h, (w + 1) / 2 * 2, 0, 0);
  ASSERT_EQ(gpu.renderFrame(converted), 0);
  ASSERT_TRUE(gpu.waitForPresented(2, 20000));
  const std::vector<uint32_t> expected = window_pixels();
  int differing = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    differing += !near(expected[i], drawn[i], 8);
  EXPECT_EQ(differing, 0);
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](uint32_t p) { return p != 0; })) << "nothing drawn";

  frames.clear();
  decoder.reset();
  gpu.release();
  EXPECT_EQ(gpu.sharedDevice(), nullptr);
}

// The window goes away while frames still arrive (its owner destroyed it without releasing the
// renderer first): the frames after it are taken but not drawn, as drawing into a vanished window
// crashes Mesa's rasterizer. Blitted and shader-drawn pictures alike.
TEST_F(GpuRendererTest, AWindowDestroyedWhileFramesArriveIsDrawnNoMore) {
  Display* d = display_.connection();
  const std::shared_ptr<IVideoFrame> picture = asI420(bars(320, 240, {kRed, kGreen, kBlue}));
  for (bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "plain");
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 240, 0, 0, WhitePixel(d, 0));
    XMapWindow(d, window);
    XSync(d, False);
    D3D11VideoRenderer gpu;
    ASSERT_EQ(gpu.initialize(window), 0);
    gpu.setMirror(mirrored);
    ASSERT_EQ(gpu.renderFrame(picture), 0);
    ASSERT_TRUE(gpu.waitForPresented(1, 20000));
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
      while (feeding.load())
        gpu.renderFrame(picture);
    });
    XDestroyWindow(d, window);
    XSync(d, False);
    // At most the frame being drawn as the window went is still presented.
    const int64_t presented = gpu.presentedFrames();
    const int64_t failed = gpu.failedPictures();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gpu.failedPictures() < failed + 5 && std::chrono::steady_clock::now() < deadline)
      gpu.waitForPresented(gpu.presentedFrames() + 1, 500);
    feeding = false;
    feeder.join();
    EXPECT_GE(gpu.failedPictures(), failed + 5);
    EXPECT_LE(gpu.presentedFrames(), presented + 1);
    gpu.release();
  }
}

}  // namespace
}  // namespace halvo
