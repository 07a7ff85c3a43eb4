/*
 * Builds and takes down the surroundings of an account test, pumps its UI loop, and holds back a
 * scripted answer. SetUp hands process-wide pointers to the fixture's user context and loop, and
 * TearDown clears them again. A HeldAnswer's handler blocks on shared state until release() sets
 * the flag and wakes it.
 */
#include "tests/app/account/account_test_support.h"

#include <sys/stat.h>

#include "app/account/ui_dispatch.h"

namespace tvl_test {

void AccountTest::SetUp() {
  TempKnownFolders::SetUp();
  pki_ = root_ + "/pki";
  // Readable by the ordinary account that some tests run a child under.
  ASSERT_EQ(mkdir(pki_.c_str(), 0755), 0);
  std::string error;
  auto authority = tovrela_tools::makeTestAuthority(pki_, "test-authority", &error);
  ASSERT_TRUE(authority) << error;
  authority_ = *authority;
  auto cert = tovrela_tools::issueCertificate(authority_, pki_, {}, &error);
  ASSERT_TRUE(cert) << error;
  serverCert_ = *cert;
  setEnv("TOVRELA_EXTRA_CA_FILE", authority_.certificatePemPath);
  platform::setUserContext(&user_);
  loop_ = std::make_unique<tvl::UiLoop>();
  tvl::initUiDispatch(loop_.get());
}

void AccountTest::TearDown() {
  // Must come before the loop is destroyed, or the dispatcher would be left pointing at a dead
  // loop.
  tvl::initUiDispatch(nullptr);
  loop_.reset();
  platform::setUserContext(nullptr);
  TempKnownFolders::TearDown();
}

bool AccountTest::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Tested before the deadline, so a condition that already holds succeeds even with a zero
  // timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop_->runOnce(50);
  }
  return true;
}

HeldAnswer::HeldAnswer(tovrela_tools::ScriptedAnswer answer) { state_->answer = std::move(answer); }

tovrela_tools::AccountServiceFixture::Handler HeldAnswer::handler() const {
  return [state = state_](const tovrela_tools::ScriptedRequest&) {
    std::unique_lock<std::mutex> lock(state->mutex);
    // The flag stays set, so requests that arrive after release() are answered at once.
    state->released_cv.wait(lock, [&] { return state->released; });
    return state->answer;
  };
}

void HeldAnswer::release() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
  }
  state_->released_cv.notify_all();
}

}  // namespace tvl_test
