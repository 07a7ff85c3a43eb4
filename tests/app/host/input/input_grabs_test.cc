// The controller's keyboard grabber and the host's local input blocker on Xvfb, whose own
// keyboard and mouse are the "physical" devices; XTEST plays the person at the keyboard.
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "app/host/input/controller_key_grabber.h"
#include "app/host/input/input_injector.h"
#include "app/host/input/local_input_blocker.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/app/host/input/x_input_client_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_display.h"

// After gtest: Xlib's macros clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tvl {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kGrabMessage = 52039;

class Posts {
 public:
  void add(unsigned long window, uint32_t message, intptr_t value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      posts_.push_back({window, message, value});
    }
    changed_.notify_all();
  }
  struct Post {
    unsigned long window;
    uint32_t message;
    intptr_t value;
  };
  std::optional<Post> next(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return !posts_.empty(); })) return std::nullopt;
    Post post = posts_.front();
    posts_.pop_front();
    return post;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Post> posts_;
};

// Watches the predicate's calls on the hook thread: how many came, and whether one came while the
// grab was let go.
class PredicateWatch {
 public:
  void called() {
    const bool held = ControllerKeyGrabber::waitForGrab(true, std::chrono::milliseconds(0));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      if (!held) saw_let_go_ = true;
    }
    changed_.notify_all();
  }
  void forgetLetGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    saw_let_go_ = false;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool waitForCallsBeyond(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_ > count; });
  }
  bool sawLetGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    return saw_let_go_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool saw_let_go_ = false;
};

void tap(uint16_t vk) {
  InputInjector::keyEvent(vk, true);
  InputInjector::keyEvent(vk, false);
  InputInjector::sync();
}

// Taps the key of `keysym` through XTEST on `display`. Unlike the injector's connection, which
// ignores server grabs, this one waits while the grabber holds the server to hand a key back, so
// the key cannot come in the moment the grab is let go.
void tapOn(Display* display, KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(display, keysym);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
}

class ControllerKeyGrabberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(1024, 768));
    InputInjector::setBackend(createXTestInputBackend(display_.name()));
    client_ = std::make_unique<XInputClient>(display_.name());
    ASSERT_TRUE(client_->ready());
    ControllerKeyGrabber::setDisplayName(display_.name());
    ControllerKeyGrabber::setPoster([this](unsigned long window, uint32_t message, intptr_t value) {
      posts_.add(window, message, value);
    });
    ControllerKeyGrabber::setCountXTestAsPhysical(true);
  }
  void TearDown() override {
    ControllerKeyGrabber::stop();
    ControllerKeyGrabber::setPoster(nullptr);
    ControllerKeyGrabber::setCountXTestAsPhysical(false);
    InputInjector::releaseHeldInput("cleanup");
    InputInjector::setBackend(nullptr);
    client_.reset();
  }
  unsigned long window() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(client_->display(), &focus, &revert);
    return focus;
  }
  void startGrabbing() {
    ASSERT_TRUE(ControllerKeyGrabber::start(target_, kGrabMessage, [this] {
      predicate_calls_.called();
      return allow_.load();
    }));
    ControllerKeyGrabber::setActive(true);
    ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(true, 20s));
  }

  test_support::XvfbDisplay display_;
  std::unique_ptr<XInputClient> client_;
  Posts posts_;
  PredicateWatch predicate_calls_;
  std::atomic<bool> allow_{true};
  unsigned long target_ = 0;
};

TEST_F(ControllerKeyGrabberTest, PostsKeysOnlyWhileActiveFocusedAndAllowed) {
  target_ = window();
  startGrabbing();

  tap('A');
  std::optional<Posts::Post> post = posts_.next();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->window, target_);
  EXPECT_EQ(post->message, kGrabMessage);
  EXPECT_EQ(post->value, intptr_t{'A'} | (1 << 16));
  post = posts_.next();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->value, intptr_t{'A'});

  // Caps Lock is never posted (nor replayed: the server has toggled the lock); the next post is B's.
  tap(0x14);
  tap(0x14);
  tap('B');
  post = posts_.next();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->value, intptr_t{'B'} | (1 << 16));
  posts_.next();

  // The predicate says no: the grab goes and the key reaches the focused window.
  allow_ = false;
  ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(false, 20s));
  tap('C');
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{'c'});
  allow_ = true;
  ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(true, 20s));

  // The session window in the background: keys are not posted even though grabbing is active.
  XSetInputFocus(client_->display(), PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(client_->display(), False);
  ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(false, 20s));
  tap('D');

  XSetInputFocus(client_->display(), target_, RevertToParent, CurrentTime);
  XSync(client_->display(), False);
  ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(true, 20s));
  tap('E');
  post = posts_.next();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->value, intptr_t{'E'} | (1 << 16));
  posts_.next();
}

// A key code with no keysym, mapped to `keysym` for the test; 0 when the server has none spare.
KeyCode spareKeycodeFor(Display* display, KeySym keysym) {
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  for (int code = max_code; code >= min_code; --code) {
    if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0) != NoSymbol) continue;
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(display, code, 2, syms, 1);
    XSync(display, False);
    return static_cast<KeyCode>(code);
  }
  return 0;
}

// Keys the grab takes and does not post go on to the focused window: a key without a virtual key
// (a code remapped for one character, as the on-screen keyboards do) and an injected key.
TEST_F(ControllerKeyGrabberTest, KeysItDoesNotPostReachTheFocusedWindow) {
  target_ = window();
  Display* x = client_->display();
  const KeySym character = 0x01000000 | 0x53D1;  // U+53D1
  const KeyCode spare = spareKeycodeFor(x, character);
  ASSERT_NE(spare, 0);
  startGrabbing();

  XTestFakeKeyEvent(x, spare, True, CurrentTime);
  XTestFakeKeyEvent(x, spare, False, CurrentTime);
  XSync(x, False);
  EXPECT_EQ(client_->nextKeyPress(), uint32_t(character));

  ControllerKeyGrabber::setCountXTestAsPhysical(false);
  tap('A');
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{'a'});
  ControllerKeyGrabber::setCountXTestAsPhysical(true);

  // The grab came back for the session's keys: B is the first post.
  ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(true, 20s));
  tapOn(x, XK_b);
  std::optional<Posts::Post> post = posts_.next();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->value, intptr_t{'B'} | (1 << 16));
}

// A key handed back while it is still held (an on-screen keyboard's press, a finger on a key
// without a virtual key) reaches the focused window at once, and its release after it; the
// server then holds no stale state for the key, so its next press is posted.
TEST_F(ControllerKeyGrabberTest, AKeyHandedBackWhileHeldReachesTheFocusedWindow) {
  target_ = window();
  Display* x = client_->display();
  const KeySym character = 0x01000000 | 0x53D1;  // U+53D1
  const KeyCode spare = spareKeycodeFor(x, character);
  ASSERT_NE(spare, 0);
  const KeyCode a = XKeysymToKeycode(x, XK_a);
  struct Case {
    const char* name;
    KeyCode code;
    bool injected;
    uint32_t keysym;
  };
  const Case cases[] = {
      {"injected key", a, true, 'a'},
      {"key without a virtual key", spare, false, uint32_t(character)},
  };
  startGrabbing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerKeyGrabber::setCountXTestAsPhysical(!c.injected);
    ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(true, 20s));
    XTestFakeKeyEvent(x, c.code, True, CurrentTime);
    XSync(x, False);
    std::optional<XInputClient::Event> press = client_->next();
    ASSERT_TRUE(press);
    EXPECT_EQ(press->type, KeyPress);
    EXPECT_EQ(press->keysym, c.keysym);
    XTestFakeKeyEvent(x, c.code, False, CurrentTime);
    XSync(x, False);
    std::optional<XInputClient::Event> release = client_->next();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->type, KeyRelease);
    EXPECT_EQ(release->keycode, c.code);
  }

  ControllerKeyGrabber::setCountXTestAsPhysical(true);
  ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(true, 20s));
  tapOn(x, XK_a);
  std::optional<Posts::Post> post = posts_.next();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->value, intptr_t{'A'} | (1 << 16));
}

// A key held down when grabbing starts was pressed in the focused window; its release, which
// the grab takes, goes there too (or the window keeps the key held: Alt of an Alt+Tab into the
// session window).
TEST_F(ControllerKeyGrabberTest, AKeyHeldWhenGrabbingStartsIsReleasedInTheFocusedWindow) {
  target_ = window();
  InputInjector::keyEvent('G', true);
  InputInjector::sync();
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{'g'});
  startGrabbing();
  InputInjector::keyEvent('G', false);
  InputInjector::sync();
  std::optional<XInputClient::Event> release = client_->next();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->type, KeyRelease);
  EXPECT_EQ(release->keysym, uint32_t{'g'});

  ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(true, 20s));
  tapOn(client_->display(), XK_h);
  std::optional<Posts::Post> post = posts_.next();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->value, intptr_t{'H'} | (1 << 16));
}

// While grabbing holds, handing a key back does not let the grab go until the hook thread comes
// round again: a key typed in that gap would reach the focused window, which ignores its keys
// while the grabber runs, instead of the session.
TEST_F(ControllerKeyGrabberTest, HandingAKeyBackKeepsTheGrabWhileGrabbingHolds) {
  target_ = window();
  Display* x = client_->display();
  const KeySym character = 0x01000000 | 0x53D1;  // U+53D1
  const KeyCode spare = spareKeycodeFor(x, character);
  ASSERT_NE(spare, 0);
  startGrabbing();
  predicate_calls_.forgetLetGo();

  XTestFakeKeyEvent(x, spare, True, CurrentTime);
  XTestFakeKeyEvent(x, spare, False, CurrentTime);
  XSync(x, False);
  EXPECT_EQ(client_->nextKeyPress(), uint32_t(character));
  // The round after the hand-back asks the predicate again.
  ASSERT_TRUE(predicate_calls_.waitForCallsBeyond(predicate_calls_.calls(), 20s));
  EXPECT_FALSE(predicate_calls_.sawLetGo());

  tapOn(x, XK_b);
  std::optional<Posts::Post> post = posts_.next();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->value, intptr_t{'B'} | (1 << 16));
}

// Keys typed as grabbing stops (the focus went to another window, which the grab notices only at
// its next key or round) all reach that window, in the order they were typed: those the grab took
// before it let go are handed back before any key typed after.
TEST_F(ControllerKeyGrabberTest, KeysTypedAsGrabbingStopsReachTheFocusedWindowInOrder) {
  Display* x = client_->display();
  const unsigned long typing = window();
  const Window session = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 100, 100, 0, 0, 0);
  XMapWindow(x, session);
  XSync(x, False);
  XSetInputFocus(x, session, RevertToParent, CurrentTime);
  XSync(x, False);
  target_ = session;
  startGrabbing();

  XSetInputFocus(x, typing, RevertToParent, CurrentTime);
  XSync(x, False);
  const std::string typed = "thequickbrownfoxjumpsoverthelazydog";
  for (char c : typed) tapOn(x, XStringToKeysym(std::string(1, c).c_str()));
  std::string received;
  while (received.size() < typed.size()) {
    const std::optional<uint32_t> key = client_->nextKeyPress(5s);
    if (!key) break;
    received.push_back(static_cast<char>(*key));
  }
  EXPECT_EQ(received, typed);
  XDestroyWindow(x, session);
  XSync(x, False);
}

TEST_F(ControllerKeyGrabberTest, ReleaseAfterGrabbingStoppedIsNotPosted) {
  target_ = window();
  startGrabbing();
  InputInjector::keyEvent('G', true);
  InputInjector::sync();
  std::optional<Posts::Post> post = posts_.next();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->value, intptr_t{'G'} | (1 << 16));

  ControllerKeyGrabber::setActive(false);
  ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(false, 20s));
  InputInjector::keyEvent('G', false);
  InputInjector::sync();
  std::optional<XInputClient::Event> release = client_->next();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->type, KeyRelease);

  ControllerKeyGrabber::setActive(true);
  ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(true, 20s));
  tap('H');
  post = posts_.next();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->value, intptr_t{'H'} | (1 << 16));
}

TEST_F(ControllerKeyGrabberTest, StartTwiceKeepsOneThreadAndStopAlwaysEndsStopped) {
  ControllerKeyGrabber::stop();
  EXPECT_FALSE(ControllerKeyGrabber::isRunning());
  target_ = window();
  EXPECT_TRUE(ControllerKeyGrabber::start(target_, kGrabMessage, nullptr));
  EXPECT_TRUE(ControllerKeyGrabber::start(target_, kGrabMessage + 1, nullptr));
  EXPECT_TRUE(ControllerKeyGrabber::isRunning());
  ControllerKeyGrabber::setActive(true);
  ASSERT_TRUE(ControllerKeyGrabber::waitForGrab(true, 20s));
  tap('A');
  std::optional<Posts::Post> post = posts_.next();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->message, kGrabMessage + 1);
  ControllerKeyGrabber::stop();
  EXPECT_FALSE(ControllerKeyGrabber::isRunning());
  // Not grabbing any more: the window gets its keys.
  tap('Z');
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{'z'});
}

// Non-XTEST slave keyboards and pointers of the display.
std::vector<int> physicalSlaves(Display* display) {
  std::vector<int> ids;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if ((devices[i].use == XISlaveKeyboard || devices[i].use == XISlavePointer) &&
        !strstr(devices[i].name, "XTEST")) {
      ids.push_back(devices[i].deviceid);
    }
  }
  XIFreeDeviceInfo(devices);
  return ids;
}

// Whether this connection can grab `device` (and lets it go again at once).
bool canGrab(Display* display, int device) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask = {device, sizeof(bits), bits};
  const int status = XIGrabDevice(display, device, DefaultRootWindow(display), CurrentTime, None,
                                  XIGrabModeAsync, XIGrabModeAsync, False, &mask);
  if (status == GrabSuccess) XIUngrabDevice(display, device, CurrentTime);
  XSync(display, False);
  return status == GrabSuccess;
}

// Switches `device` off or on as the server's own hot-plug does: a keyboard plugged in is a slave
// that the server adds and then enables.
void setDeviceEnabled(Display* display, int device, bool enabled) {
  unsigned char value = enabled ? 1 : 0;
  XIChangeProperty(display, device, XInternAtom(display, "Device Enabled", False), XA_INTEGER, 8,
                   PropModeReplace, &value, 1);
  XSync(display, False);
}

// Makes eventfd() fail with EMFILE in this process from now on.
bool denyEventfd() {
#if defined(__x86_64__)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_eventfd2, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_eventfd, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
#else
  return false;
#endif
}

class LocalInputBlockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(1024, 768));
    control_ = display_.openConnection();
    ASSERT_NE(control_, nullptr);
    slaves_ = physicalSlaves(control_);
    if (slaves_.empty()) GTEST_SKIP() << "the display has no non-XTEST input devices";
    LocalInputBlocker::setDisplayName(display_.name());
  }
  void TearDown() override {
    LocalInputBlocker::stop();
    InputInjector::setBackend(nullptr);
    client_.reset();
    if (control_) XCloseDisplay(control_);
  }

  test_support::XvfbDisplay display_;
  Display* control_ = nullptr;
  std::vector<int> slaves_;
  std::unique_ptr<XInputClient> client_;
};

TEST_F(LocalInputBlockerTest, HoldsEveryPhysicalDeviceWhileInjectedInputStillWorks) {
  EXPECT_EQ(LocalInputBlocker::stop(), 0u);
  ASSERT_TRUE(LocalInputBlocker::start());
  EXPECT_TRUE(LocalInputBlocker::start());
  for (int id : slaves_) EXPECT_FALSE(canGrab(control_, id)) << "device " << id;

  client_ = std::make_unique<XInputClient>(display_.name());
  ASSERT_TRUE(client_->ready());
  InputInjector::setBackend(createXTestInputBackend(display_.name()));
  tap('Q');
  EXPECT_EQ(client_->nextKeyPress(), uint32_t{'q'});
  InputInjector::mouseButton(1, true);
  InputInjector::mouseButton(1, false);
  EXPECT_EQ(client_->nextButtonPress(), 1u);

  EXPECT_EQ(LocalInputBlocker::stop(), 0u);  // nobody touched the real devices
  for (int id : slaves_) EXPECT_TRUE(canGrab(control_, id)) << "device " << id;
}

TEST_F(LocalInputBlockerTest, ADevicePluggedInWhileBlockingIsHeldToo) {
  // The display's own keyboard plays the new device: off before the start, switched on after it.
  const int late = slaves_.back();
  setDeviceEnabled(control_, late, false);
  ASSERT_TRUE(LocalInputBlocker::start());
  setDeviceEnabled(control_, late, true);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (canGrab(control_, late) && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_FALSE(canGrab(control_, late));
  for (int id : slaves_) EXPECT_FALSE(canGrab(control_, id)) << "device " << id;

  // The device changes are no input of the person at the host.
  EXPECT_EQ(LocalInputBlocker::stop(), 0u);
  for (int id : slaves_) EXPECT_TRUE(canGrab(control_, id)) << "device " << id;
}

TEST_F(LocalInputBlockerTest, AStartThatCannotMakeItsWakeUpFailsInsteadOfHangingTheStop) {
  const pid_t child = test_support::forkChild([] {
    alarm(60);  // a stop that hangs ends the child with SIGALRM
    if (!denyEventfd()) return 3;
    const bool started = LocalInputBlocker::start();
    LocalInputBlocker::stop();
    return started ? 1 : 0;
  });
  const int code = test_support::waitChild(child);
  if (code == 3) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(code, 0);
}

TEST_F(LocalInputBlockerTest, AKilledBlockerFreesTheDevices) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = test_support::forkChild([&] {
    close(ready[0]);
    const char result = LocalInputBlocker::start() ? '1' : '0';
    if (write(ready[1], &result, 1) != 1) return 2;
    pause();
    return 0;
  });
  close(ready[1]);
  char result = 0;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  close(ready[0]);
  ASSERT_EQ(result, '1');
  for (int id : slaves_) EXPECT_FALSE(canGrab(control_, id)) << "device " << id;

  kill(child, SIGKILL);
  EXPECT_EQ(test_support::waitChild(child), 128 + SIGKILL);
  // The server lets go once it has seen the connection close.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool freed = false;
  while (!freed && std::chrono::steady_clock::now() < deadline) {
    freed = true;
    for (int id : slaves_) freed = freed && canGrab(control_, id);
  }
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace tvl
