#include "platform/linux/gpu/cpu_copy_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvo::internal {
namespace {

TEST(CpuCopyPoolTest, HandsABufferOutAgainOnlyOnceNoFrameHoldsIt) {
  CpuCopyPool pool;
  rtc::scoped_refptr<CpuBgraBytes> first = pool.take();
  first->assign(64, 0xAB);
  rtc::scoped_refptr<CpuBgraBytes> second = pool.take();
  EXPECT_NE(first.get(), second.get());

  // A frame holds its copy read-only; the pool gives it out again once the frame is gone.
  rtc::scoped_refptr<const CpuBgraBytes> frame = first;
  CpuBgraBytes* const copy = first.get();
  first = nullptr;
  EXPECT_NE(pool.take().get(), copy);
  frame = nullptr;
  rtc::scoped_refptr<CpuBgraBytes> again = pool.take();
  EXPECT_EQ(again.get(), copy);
  EXPECT_EQ(again->size(), 64u);  // kept its size: the next read-back does not grow it again
}

TEST(CpuCopyPoolTest, FramesHoardingCopiesGetFreshOnesThePoolDoesNotKeep) {
  CpuCopyPool pool;
  std::vector<rtc::scoped_refptr<CpuBgraBytes>> held;
  for (int i = 0; i < 10; ++i) held.push_back(pool.take());
  EXPECT_EQ(pool.size(), 6u);
  CpuBgraBytes* const fresh = held.back().get();
  held.pop_back();
  EXPECT_EQ(pool.size(), 6u);
  held.push_back(pool.take());
  EXPECT_EQ(pool.size(), 6u);
  held.erase(held.begin());  // a kept one comes free
  rtc::scoped_refptr<CpuBgraBytes> kept = pool.take();
  EXPECT_NE(kept.get(), fresh);
  EXPECT_EQ(pool.size(), 6u);
}

}  // namespace
}  // namespace halvo::internal
