#include "app/host/input/controller_key_grabber.h"

#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/ui/window/virtual_keys.h"
#include "platform/xi_input_grabs.h"

namespace tvl {
namespace {

constexpr uint16_t kVkCapital = 20;
// While grabbing is active the conditions (focus, predicate) are looked at again this often, held
// or not: neither focus changes nor the predicate announce themselves, and a grab kept after they
// stopped holding takes keys that must then be handed back.
constexpr int kRecheckMs = 200;

std::mutex grabber_mutex;  // serialises start, stop and isRunning; guards hook_thread, wake_fd
std::thread hook_thread;
int wake_fd = -1;

std::atomic<bool> active{false};
std::atomic<bool> stopping{false};
std::atomic<bool> xtest_is_physical{false};
std::atomic<unsigned long> target_window{0};
std::atomic<unsigned long> root_window{0};
std::atomic<uint32_t> message_number{0};

std::mutex settings_mutex;  // guards predicate, poster, display_name
ControllerKeyGrabber::Predicate predicate;
ControllerKeyGrabber::Poster poster;
std::string display_name;

std::mutex state_mutex;  // guards grab_held
std::condition_variable state_changed;
bool grab_held = false;

void wakeHookThread() {
  if (wake_fd >= 0) {
    const uint64_t one = 1;
    ssize_t written = write(wake_fd, &one, sizeof(one));
    (void)written;
  }
}

void noteGrab(bool held) {
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    grab_held = held;
  }
  state_changed.notify_all();
}

// Owned by the hook thread.
class HookLoop {
 public:
  explicit HookLoop(std::unique_ptr<platform::XiKeyboardGrab> grab) : grab_(std::move(grab)) {}

  void run(int wake) {
    while (!stopping.load()) {
      const bool wanted = conditionsHold();
      if (wanted) {
        grab_->setGrabbed(true);
      } else {
        letGo();
      }
      noteGrab(grab_->grabbed());
      while (std::optional<platform::XiKeyboardGrab::KeyEvent> key = grab_->nextKeyEvent()) handle(*key);
      pollfd fds[2] = {{grab_->fd(), POLLIN, 0}, {wake, POLLIN, 0}};
      poll(fds, 2, active.load() ? kRecheckMs : -1);
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        ssize_t got = read(wake, &count, sizeof(count));
        (void)got;
      }
    }
    letGo();
    noteGrab(false);
    for (bool& mark : posted_down_) mark = false;
  }

 private:
  bool conditionsHold() {
    const unsigned long target = target_window.load();
    if (!active.load() || target == 0) return false;
    if (!grab_->focusInside(root_window.load())) return false;
    ControllerKeyGrabber::Predicate check;
    {
      std::lock_guard<std::mutex> lock(settings_mutex);
      check = predicate;
    }
    return !check || check();
  }

  void post(uint16_t vk, bool down) {
    ControllerKeyGrabber::Poster deliver;
    {
      std::lock_guard<std::mutex> lock(settings_mutex);
      deliver = poster;
    }
    if (deliver) deliver(target_window.load(), message_number.load(), vk | (down ? 1 << 16 : 0));
  }

  // Gives a key the grab took back to the focused window. While grabbing holds, the grab is
  // taken again at once: a key typed in a gap until the next round would reach the window, which
  // ignores its keys while the grabber runs. Once it no longer holds, the keys the grab took
  // after this one go back too before it lets go, so the window gets them in their order.
  void handBack(const platform::XiKeyboardGrab::KeyEvent& key, bool grabbing) {
    grab_->handBack(key.keycode, key.down, true);
    if (!grabbing) letGo();
    noteGrab(grab_->grabbed());
  }

  // Lets the grab go, handing back every key it took that is still to be handled, as handle()
  // does once grabbing no longer holds.
  void letGo() {
    grab_->letGo([this](const platform::XiKeyboardGrab::KeyEvent& key) {
      const VirtualKey* entry = virtualKeyForXkbName(key.xkbName);
      const uint16_t vk = entry ? entry->vk : 0;
      if (vk == kVkCapital) return false;
      if (!key.down) posted_down_[vk & 0xFF] = false;
      return true;
    });
  }

  // A key the grab took and does not post goes back, as the system's own keys pass a hook: injected
  // keys, keys without a virtual key (a code remapped for one character), keys once grabbing no
  // longer holds, and releases whose press was not posted. Caps Lock alone is kept: the server has
  // toggled the lock already, and a replayed press would toggle it again.
  void handle(const platform::XiKeyboardGrab::KeyEvent& key) {
    const VirtualKey* entry = virtualKeyForXkbName(key.xkbName);
    const uint16_t vk = entry ? entry->vk : 0;
    if (vk == kVkCapital) return;
    const bool grabbing = conditionsHold();
    if ((key.fromXTest && !xtest_is_physical.load()) || vk == 0) {
      handBack(key, grabbing);
      return;
    }
    if (key.down) {
      if (!grabbing) {
        handBack(key, false);
        return;
      }
      posted_down_[vk & 0xFF] = true;
      post(vk, true);
      return;
    }
    if (!posted_down_[vk & 0xFF]) {
      handBack(key, grabbing);
      return;
    }
    posted_down_[vk & 0xFF] = false;
    if (grabbing) {
      post(vk, false);
    } else {
      handBack(key, false);
    }
  }

  std::unique_ptr<platform::XiKeyboardGrab> grab_;
  bool posted_down_[256] = {};
};

}  // namespace

bool ControllerKeyGrabber::start(unsigned long target, uint32_t message, Predicate check) {
  std::lock_guard<std::mutex> lock(grabber_mutex);
  std::string name;
  {
    std::lock_guard<std::mutex> settings_lock(settings_mutex);
    predicate = std::move(check);
    name = display_name;
  }
  message_number.store(message);
  target_window.store(target);
  root_window.store(0);
  if (hook_thread.joinable()) {
    // Only the stored values change; the thread looks at them again.
    if (target != 0) {
      if (std::unique_ptr<platform::XiKeyboardGrab> probe = platform::XiKeyboardGrab::open(name)) {
        root_window.store(probe->toplevelOf(target));
      }
    }
    wakeHookThread();
    return true;
  }
  std::unique_ptr<platform::XiKeyboardGrab> grab = platform::XiKeyboardGrab::open(name);
  if (!grab) {
    fprintf(stderr, "[input] ControllerKeyGrabber: SetWindowsHookEx failed\n");
    target_window.store(0);
    root_window.store(0);
    return false;
  }
  if (target != 0) root_window.store(grab->toplevelOf(target));
  stopping.store(false);
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int wake = wake_fd;
  hook_thread = std::thread([loop = std::make_shared<HookLoop>(std::move(grab)), wake] { loop->run(wake); });
  return true;
}

void ControllerKeyGrabber::stop() {
  std::lock_guard<std::mutex> lock(grabber_mutex);
  active.store(false);
  target_window.store(0);
  root_window.store(0);
  if (!hook_thread.joinable()) return;
  stopping.store(true);
  wakeHookThread();
  hook_thread.join();
  close(wake_fd);
  wake_fd = -1;
}

bool ControllerKeyGrabber::isRunning() {
  std::lock_guard<std::mutex> lock(grabber_mutex);
  return hook_thread.joinable();
}

void ControllerKeyGrabber::setActive(bool on) {
  active.store(on);
  std::lock_guard<std::mutex> lock(grabber_mutex);
  wakeHookThread();
}

void ControllerKeyGrabber::setPoster(Poster deliver) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  poster = std::move(deliver);
}

void ControllerKeyGrabber::setDisplayName(const std::string& name) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  display_name = name;
}

void ControllerKeyGrabber::setCountXTestAsPhysical(bool physical) { xtest_is_physical.store(physical); }

bool ControllerKeyGrabber::waitForGrab(bool grabbed, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_mutex);
  return state_changed.wait_for(lock, timeout, [grabbed] { return grab_held == grabbed; });
}

}  // namespace tvl
