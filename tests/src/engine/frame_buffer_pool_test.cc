/*
 * Checks by address that a released I420 buffer is reused, a held one is not, and two sizes stay
 * pooled side by side; a threaded test then looks for pixels shared between holders.
 */
#include "engine/frame_buffer_pool.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace halvo::internal {
namespace {

TEST(FrameBufferPoolTest, HandsABufferOutAgainOnlyOnceNobodyHoldsIt) {
  FrameBufferPool pool;
  rtc::scoped_refptr<webrtc::I420Buffer> first = pool.createI420(64, 48);
  rtc::scoped_refptr<webrtc::I420Buffer> second = pool.createI420(64, 48);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->width(), 64);
  EXPECT_EQ(first->height(), 48);

  webrtc::I420Buffer* const freed = first.get();
  first = nullptr;
  // The returned temporary dies with this statement, so the next call may get the same buffer
  // again, but not `second`, which is still held.
  EXPECT_EQ(pool.createI420(64, 48).get(), freed);
  EXPECT_NE(pool.createI420(64, 48).get(), second.get());
}

TEST(FrameBufferPoolTest, KeepsTheBuffersOfTwoSizesTakenInTurn) {
  FrameBufferPool pool;
  webrtc::I420Buffer* full = pool.createI420(64, 48).get();
  webrtc::I420Buffer* scaled = pool.createI420(32, 24).get();
  EXPECT_EQ(pool.createI420(64, 48).get(), full);
  EXPECT_EQ(pool.createI420(32, 24).get(), scaled);
  // A third size drops the least recently used one's buffers.
  pool.createI420(16, 12);
  EXPECT_EQ(pool.createI420(32, 24).get(), scaled);
  // 64x48 was the least recently used size. Only the width is checked, as a new allocation may
  // land on the old address.
  rtc::scoped_refptr<webrtc::I420Buffer> again = pool.createI420(64, 48);
  EXPECT_EQ(again->width(), 64);
}

// Threads take, fill, hold and give back buffers at once; none finds its pixels changed by another.
TEST(FrameBufferPoolTest, BuffersTakenOnSeveralThreadsAtOnceStayTheirs) {
  FrameBufferPool pool;
  std::atomic<int> overwritten{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        rtc::scoped_refptr<webrtc::I420Buffer> buffer = pool.createI420(32, 16);
        // Each thread has 50 values of its own: thread 2 in round 73 writes 2 * 50 + 23 = 123, and
        // the highest, 199, fits a byte.
        const uint8_t stamp = static_cast<uint8_t>(t * 50 + round % 50);
        std::memset(buffer->MutableDataY(), stamp, static_cast<size_t>(buffer->StrideY()) * 16);
        std::this_thread::yield();
        for (int i = 0; i < buffer->StrideY() * 16; ++i) {
          if (buffer->DataY()[i] != stamp) {
            ++overwritten;
            break;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overwritten.load(), 0);
}

}  // namespace
}  // namespace halvo::internal
