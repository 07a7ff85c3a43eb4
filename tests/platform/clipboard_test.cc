#include "platform/clipboard.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_display.h"

// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(320, 240));
    first_ = Clipboard::open(display_.name());
    second_ = Clipboard::open(display_.name());
    ASSERT_TRUE(first_ && second_);
  }
  void TearDown() override {
    first_.reset();
    second_.reset();
  }

  test_support::XvfbDisplay display_;
  std::unique_ptr<Clipboard> first_;
  std::unique_ptr<Clipboard> second_;
};

TEST_F(ClipboardTest, OneMebibyteRoundTripsBetweenTwoClientsIncrementally) {
  std::string big;
  while (big.size() < (1u << 20)) big += "剪贴板 clipboard 0123456789\n";
  big.resize(1u << 20);
  const uint32_t before = second_->sequenceNumber();
  ASSERT_TRUE(first_->setText(big));
  EXPECT_TRUE(first_->owned());
  ASSERT_TRUE(eventually([&] { return second_->sequenceNumber() > before; }));
  const auto read = second_->readText(seconds(20));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), big.size());
  EXPECT_TRUE(*read == big);

  // And back: the first client loses the selection and reads the other's data.
  std::string other(1u << 20, 'x');
  other[12345] = 'y';
  ASSERT_TRUE(second_->setText(other));
  ASSERT_TRUE(eventually([&] { return !first_->owned(); }));
  const auto back = first_->readText(seconds(20));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == other);
}

// A caller that asks after another client's change already came (a busy UI thread) still learns
// which change was its own: the other one stays a change to look at.
TEST_F(ClipboardTest, TheOwnChangeStaysApartFromAChangeCountedAfterIt) {
  const uint32_t before = first_->sequenceNumber();
  ASSERT_TRUE(first_->setText("ours"));
  ASSERT_TRUE(second_->setText("theirs"));
  ASSERT_TRUE(eventually([&] { return first_->sequenceNumber() == before + 2; }));
  EXPECT_EQ(first_->ownChangeSequence(), before + 1);
  EXPECT_FALSE(first_->owned());

  first_->setText("ours again");
  first_->release();
  EXPECT_EQ(first_->ownChangeSequence(), first_->sequenceNumber());
  EXPECT_EQ(first_->ownChangeSequence(), before + 4);
}

TEST_F(ClipboardTest, TargetsFormatsAndNoOwner) {
  EXPECT_FALSE(second_->readText(milliseconds(500)).has_value());
  ASSERT_TRUE(first_->setFormats({{"UTF8_STRING", "你好"}, {"image/png", std::string("\x89PNG\0\1", 6)}}));
  const auto targets = second_->targets(seconds(5));
  auto has = [&](const char* name) {
    return std::find(targets.begin(), targets.end(), name) != targets.end();
  };
  EXPECT_TRUE(has("TARGETS"));
  EXPECT_TRUE(has("UTF8_STRING"));
  EXPECT_TRUE(has("STRING"));
  EXPECT_TRUE(has("image/png"));
  EXPECT_EQ(second_->read("image/png", seconds(5)), std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(second_->read("STRING", seconds(5)), std::string("你好"));
  EXPECT_FALSE(second_->read("application/x-none", seconds(5)).has_value());
  // The owner answers its own reads without a round trip.
  EXPECT_EQ(first_->readText(), std::string("你好"));
}

TEST_F(ClipboardTest, ARequestorWhoseWindowIsGoneDoesNotEndTheOwner) {
  ASSERT_TRUE(first_->setText("still here"));
  // A client asks for the text into a window it destroys at once, then leaves.
  Display* gone = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(gone, nullptr);
  for (const char* target : {"UTF8_STRING", "TARGETS"}) {
    const Window window = XCreateSimpleWindow(gone, DefaultRootWindow(gone), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(gone, XInternAtom(gone, "CLIPBOARD", False), XInternAtom(gone, target, False),
                      XInternAtom(gone, "OUT", False), window, CurrentTime);
    XDestroyWindow(gone, window);
  }
  XCloseDisplay(gone);
  const auto read = second_->readText(seconds(20));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "still here");
}

TEST_F(ClipboardTest, DeferredTargetsAreAnsweredWhenTheRendererReplies) {
  std::mutex mutex;
  std::vector<std::pair<std::string, Clipboard::Reply>> requests;  // guarded by mutex
  const uint32_t before = first_->sequenceNumber();
  ASSERT_TRUE(first_->setDeferredFormats(
      {{"UTF8_STRING", "names"}}, {"text/uri-list", "image/png"},
      [&](const std::string& target, Clipboard::Reply reply) {
        std::lock_guard<std::mutex> lock(mutex);
        requests.emplace_back(target, std::move(reply));
      }));
  // The own change is counted before the setter returns.
  EXPECT_EQ(first_->sequenceNumber(), before + 1);
  const auto targets = second_->targets(seconds(5));
  EXPECT_NE(std::find(targets.begin(), targets.end(), "text/uri-list"), targets.end());
  EXPECT_EQ(second_->readText(seconds(5)), std::string("names"));

  // The reader waits until the reply comes from another thread; large data goes through INCR.
  const std::string big(1u << 20, 'u');
  std::thread replier([&] {
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !requests.empty();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(requests[0].first, "text/uri-list");
    requests[0].second(big);
  });
  const auto read = second_->read("text/uri-list", seconds(20));
  replier.join();
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read == big);

  // A refusal answers at once with no data.
  std::thread refuser([&] {
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return requests.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    requests[1].second(std::nullopt);
  });
  EXPECT_FALSE(second_->read("image/png", seconds(20)).has_value());
  refuser.join();

  // Giving the selection up leaves no owner.
  first_->release();
  EXPECT_FALSE(first_->owned());
  EXPECT_FALSE(second_->readText(milliseconds(500)).has_value());
}

}  // namespace
}  // namespace platform
