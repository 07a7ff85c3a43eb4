#include "platform/linux/gpu/d3d11_device.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace halvo::internal {
namespace {

// Pages of [data, data + bytes) that hold memory of their own.
size_t residentPages(const uint8_t* data, size_t bytes) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(data) + bytes;
  std::vector<unsigned char> map((end - begin + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, map.data()) != 0) return map.size();
  size_t resident = 0;
  for (unsigned char entry : map) resident += entry & 1;
  return resident;
}

// A decoder sets up dozens of full-size surfaces at its first picture and writes a few of them
// per picture: a surface takes memory only where it is written, so the set-up costs no time in
// clearing memory nobody reads. Surfaces made after others went away are no different.
TEST(D3D11DeviceTest, ATextureTakesMemoryOnlyWhereItIsWritten) {
  rtc::scoped_refptr<ID3D11Device> device;
  ASSERT_EQ(D3D11CreateDevice(0, nullptr, &device, nullptr), S_OK);
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = 1920;
  desc.Height = 1088;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_NV12;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  {
    rtc::scoped_refptr<ID3D11Texture2D> earlier;
    ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &earlier), S_OK);
  }
  std::vector<rtc::scoped_refptr<ID3D11Texture2D>> surfaces(16);
  for (auto& surface : surfaces) ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &surface), S_OK);
  const size_t bytes = size_t{surfaces[0]->rowPitch()} * surfaces[0]->sliceRows();
  const size_t pages = bytes / static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const auto& surface : surfaces) {
    EXPECT_EQ(residentPages(surface->sliceData(0), bytes), 0u) << "of " << pages << " pages, before any write";
  }
  EXPECT_EQ(surfaces[0]->sliceData(0)[bytes - 1], 0) << "a new texture reads as zero";
  std::memset(surfaces[3]->sliceData(0), 0x80, bytes);
  EXPECT_GE(residentPages(surfaces[3]->sliceData(0), bytes), pages);
  EXPECT_EQ(residentPages(surfaces[4]->sliceData(0), bytes), 0u);
}

}  // namespace
}  // namespace halvo::internal
