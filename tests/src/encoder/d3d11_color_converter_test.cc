/*
 * Runs the color converter on a D3D11 device and reads the resulting NV12 bytes straight from the
 * textures. The fixture builds solid-color BGRA sources and NV12 targets, and its two readers pick
 * single luma and chroma samples out of a result. The tests then go through refused parameters,
 * color values with scaling, caller-supplied targets with their cache, and partial conversion by
 * regions. Each test makes its own converter, which must be initialized with an even size before
 * it converts anything.
 */
#include "encoder/d3d11_color_converter.h"

#include <cstdlib>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

class ColorConverterTest : public ::testing::Test {
 protected:
  void SetUp() override { D3D11CreateDevice(0, nullptr, &device_, &context_); }

  // The local texture reference is dropped on return, so callers depend on the view to keep the
  // texture alive.
  rtc::scoped_refptr<ID3D11ShaderResourceView> bgraView(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = width;
    desc.Height = height;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    // The bytes follow the B8G8R8A8 order, blue first, with alpha fully opaque.
    for (size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = b;
      pixels[i + 1] = g;
      pixels[i + 2] = r;
      pixels[i + 3] = 255;
    }
    // Rows are tightly packed, so the pitch is width times four: 512 bytes for a width of 128.
    D3D11_SUBRESOURCE_DATA data{pixels.data(), static_cast<uint32_t>(width * 4), 0};
    rtc::scoped_refptr<ID3D11Texture2D> texture;
    EXPECT_EQ(device_->CreateTexture2D(&desc, &data, &texture), S_OK);
    D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc;
    viewDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    rtc::scoped_refptr<ID3D11ShaderResourceView> view;
    EXPECT_EQ(device_->CreateShaderResourceView(texture.get(), &viewDesc, &view), S_OK);
    return view;
  }

  // The bind flag decides who accepts the texture: convertInto is tested with render targets,
  // convertRegions with unordered access. No initial data is given.
  rtc::scoped_refptr<ID3D11Texture2D> nv12(int width, int height, uint32_t bind) {
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = width;
    desc.Height = height;
    desc.Format = DXGI_FORMAT_NV12;
    desc.BindFlags = bind;
    rtc::scoped_refptr<ID3D11Texture2D> texture;
    EXPECT_EQ(device_->CreateTexture2D(&desc, nullptr, &texture), S_OK);
    return texture;
  }

  static uint8_t lumaAt(ID3D11Texture2D* t, int x, int y) { return t->sliceData(0)[y * t->rowPitch() + x]; }
  static std::pair<uint8_t, uint8_t> chromaAt(ID3D11Texture2D* t, int cx, int cy) {
    D3D11_TEXTURE2D_DESC desc;
    t->GetDesc(&desc);
    // The chroma plane follows Height rows of luma at the same pitch, and each U,V pair takes two
    // bytes. cx and cy count pairs, so luma pixel (10,10) belongs to pair (5,5); in a texture 48
    // rows high that pair is at 53 pitches plus 10 bytes.
    const uint8_t* uv = t->sliceData(0) + t->rowPitch() * desc.Height + cy * t->rowPitch() + cx * 2;
    return {uv[0], uv[1]};
  }

  rtc::scoped_refptr<ID3D11Device> device_;
  rtc::scoped_refptr<ID3D11DeviceContext> context_;
};

TEST_F(ColorConverterTest, InitializeRejectsInvalidParameters) {
  D3D11ColorConverter converter;
  test_support::LogCapture logs(rtc::LS_ERROR);
  EXPECT_EQ(converter.initialize(nullptr, 64, 64), -1);
  EXPECT_EQ(converter.initialize(device_.get(), 0, 64), -1);
  EXPECT_EQ(converter.initialize(device_.get(), 64, 0), -1);
  // Checked once after the three calls, so it shows that the message was logged, not that each
  // call logged it.
  EXPECT_TRUE(logs.contains("Invalid parameters"));
  EXPECT_EQ(converter.convert(bgraView(8, 8, 0, 0, 0).get()), nullptr);  // not initialised
}

TEST_F(ColorConverterTest, ConvertsBt601LimitedRangeAndScales) {
  D3D11ColorConverter converter;
  ASSERT_EQ(converter.initialize(device_.get(), 64, 48), 0);
  // Limited range puts black at 16 and white at 235, with neutral chroma at 128. For red, 16 +
  // 65.5 rounds to luma 82, U falls to 90 and V reaches its maximum of 240.
  const struct {
    uint8_t r, g, b, y, u, v;
  } cases[] = {{255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {255, 0, 0, 82, 90, 240}};
  for (const auto& c : cases) {
    // A source of another size is scaled to the converter's.
    ID3D11Texture2D* out = converter.convert(bgraView(128, 96, c.b, c.g, c.r).get());
    ASSERT_NE(out, nullptr);
    // A solid source stays the same color under scaling, so one sample stands for the picture; the
    // tolerance of 2 leaves room for rounding.
    EXPECT_NEAR(lumaAt(out, 10, 10), c.y, 2);
    EXPECT_NEAR(chromaAt(out, 5, 5).first, c.u, 2);
    EXPECT_NEAR(chromaAt(out, 5, 5).second, c.v, 2);
  }
  EXPECT_EQ(converter.convert(nullptr), nullptr);
}

TEST_F(ColorConverterTest, ConvertIntoChecksTargetsAndCachesSixteen) {
  D3D11ColorConverter converter;
  ASSERT_EQ(converter.initialize(device_.get(), 32, 32), 0);
  auto view = bgraView(32, 32, 255, 255, 255);
  test_support::LogCapture logs(rtc::LS_ERROR);
  EXPECT_FALSE(converter.convertInto(view.get(), nv12(32, 32, D3D11_BIND_SHADER_RESOURCE).get()));
  // 103 is DXGI_FORMAT_NV12 and 0x8 is D3D11_BIND_SHADER_RESOURCE: format and size fit here, and
  // only the bind flag causes the refusal.
  EXPECT_TRUE(logs.contains("convertInto target unusable: format=103 bind=0x00000008 size=32x32"));
  EXPECT_FALSE(converter.convertInto(view.get(), nv12(16, 16, D3D11_BIND_RENDER_TARGET).get()));
  // Holding the references keeps all the textures alive together, so none can take the address of
  // an earlier one.
  std::vector<rtc::scoped_refptr<ID3D11Texture2D>> targets;
  for (int i = 0; i < 16; ++i) {
    targets.push_back(nv12(32, 32, D3D11_BIND_RENDER_TARGET));
    ASSERT_TRUE(converter.convertInto(view.get(), targets.back().get()));
  }
  // Exactly sixteen, so the two refused targets took no place in the cache.
  EXPECT_EQ(converter.renderTargetCacheSize(), 16u);
  EXPECT_EQ(lumaAt(targets[3].get(), 4, 4), 235);
  targets.push_back(nv12(32, 32, D3D11_BIND_RENDER_TARGET));
  ASSERT_TRUE(converter.convertInto(view.get(), targets.back().get()));
  EXPECT_EQ(converter.renderTargetCacheSize(), 1u);  // the 17th emptied the cache first
}

TEST_F(ColorConverterTest, RegionsAreWidenedToEvenAndClamped) {
  D3D11ColorConverter converter;
  // NV12 surfaces have even sizes; a picture of odd size leaves its last row and column to the edge.
  EXPECT_EQ(converter.initialize(device_.get(), 33, 21), -3);
  ASSERT_EQ(converter.initialize(device_.get(), 34, 22), 0);
  auto white = bgraView(34, 22, 255, 255, 255);
  // Two pixels larger than the converter each way, so that writes beyond the converter's size
  // would show.
  auto target = nv12(36, 24, D3D11_BIND_UNORDERED_ACCESS);
  EXPECT_TRUE(converter.convertRegions(white.get(), target.get(), nullptr, 0));  // nothing to do
  EXPECT_EQ(lumaAt(target.get(), 0, 0), 0);
  // Left, top, right, bottom, with right and bottom exclusive. The second has zero width.
  const ConvertRegion regions[] = {{-5, -3, 3, 3}, {10, 10, 10, 20}, {31, 19, 100, 100}};
  ASSERT_TRUE(converter.convertRegions(white.get(), target.get(), regions, 3));
  // [-5,3) x [-3,3) becomes [0,4) x [0,4).
  EXPECT_EQ(lumaAt(target.get(), 3, 3), 235);
  // Pixel (3,3) is outside the region as given and is written only through widening; (4,4) is the
  // first pixel past the widened corner.
  EXPECT_EQ(lumaAt(target.get(), 4, 4), 0);
  // The empty region is skipped.
  EXPECT_EQ(lumaAt(target.get(), 10, 12), 0);
  // Clamped to the converter's size: [30,34) x [18,22), nothing beyond it in the larger target.
  EXPECT_EQ(lumaAt(target.get(), 33, 21), 235);
  EXPECT_EQ(lumaAt(target.get(), 29, 21), 0);
  EXPECT_EQ(lumaAt(target.get(), 34, 21), 0);
  EXPECT_EQ(lumaAt(target.get(), 33, 22), 0);
  // The target read 0 before the conversion, so 128 shows that the chroma plane was written too.
  EXPECT_EQ(chromaAt(target.get(), 0, 0).first, 128);
  EXPECT_EQ(chromaAt(target.get(), 0, 0).second, 128);
  test_support::LogCapture logs(rtc::LS_WARNING);
  // A texture with only the render target flag suits convertInto but not the compute path.
  EXPECT_FALSE(converter.convertRegions(white.get(), nv12(36, 24, D3D11_BIND_RENDER_TARGET).get(), regions, 1));
  EXPECT_TRUE(logs.contains("compute target unusable"));
}

}  // namespace
}  // namespace halvo::internal
