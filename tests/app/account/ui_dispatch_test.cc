/*
 * Checks that tasks posted to the UI run on the loop registered at the time, and are dropped when
 * there is none.
 */
#include "app/account/ui_dispatch.h"

#include <memory>
#include <thread>

#include "app/ui/window/ui_loop.h"
#include "gtest/gtest.h"

namespace tvl {
namespace {

// Counts its destruction, so that a dropped task shows it was freed.
struct Token {
  explicit Token(int* destroyed) : destroyed(destroyed) {}
  ~Token() { ++*destroyed; }
  int* destroyed;
};

TEST(UiDispatchTest, RunsPostsFromAnyThreadOnTheLoopAndDropsThemWithoutOne) {
  int destroyed = 0;
  bool ran = false;
  auto token = std::make_shared<Token>(&destroyed);
  postToUi([token, &ran] { ran = true; });
  // Releases the test's own reference; the count reaches 1 only if the dropped task has released
  // its copy too.
  token.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(ran);

  UiLoop loop;
  initUiDispatch(&loop);
  // join() makes sure the task is queued before the loop runs once without waiting.
  std::thread([&] { postToUi([&] { ran = true; }); }).join();
  loop.runOnce(0);
  EXPECT_TRUE(ran);

  initUiDispatch(nullptr);
  ran = false;
  postToUi([&] { ran = true; });
  loop.runOnce(0);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tvl
