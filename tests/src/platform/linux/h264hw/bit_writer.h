#ifndef TOVRELA_TESTS_SRC_PLATFORM_LINUX_H264HW_BIT_WRITER_H_
#define TOVRELA_TESTS_SRC_PLATFORM_LINUX_H264HW_BIT_WRITER_H_

#include <cstdint>
#include <vector>

namespace h264_test {

// Writes RBSP bits MSB first and turns them into a NAL payload with emulation prevention.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i)
      bit((value >> i) & 1);
  }
  void ue(uint32_t value) {
    const uint64_t v = uint64_t{value} + 1;
    int length = 0;
    while ((v >> length) > 1)
      ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i)
      bit(static_cast<int>((v >> i) & 1));
  }
  void se(int32_t value) { ue(value > 0 ? 2 * value - 1 : -2 * value); }
  void trailing() {
    bit(1);
    while (count_ % 8)
      bit(0);
  }
  // Header byte, then the escaped RBSP, behind a 4-byte start code.
  std::vector<uint8_t> nal(uint8_t header) const {
    std::vector<uint8_t> out = {0, 0, 0, 1, header};
    int zeros = 0;
    for (uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void bit(int b) {
    if (count_ % 8 == 0)
      bytes_.push_back(0);
    if (b)
      bytes_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
    ++count_;
  }
  std::vector<uint8_t> bytes_;
  int count_ = 0;
};

}  // namespace h264_test

#endif  // TOVRELA_TESTS_SRC_PLATFORM_LINUX_H264HW_BIT_WRITER_H_
