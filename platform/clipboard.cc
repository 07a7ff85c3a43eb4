#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/x_error_router.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Owned by its thread: every Xlib call happens there; the public methods queue commands.
class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(Display* display) : display_(display) {
    reply_sink_->owner = this;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const Window root = DefaultRootWindow(display_);
    XSetWindowAttributes attributes = {};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(display_, root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                            CWEventMask, &attributes);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    incr_ = atom("INCR");
    utf8_ = atom("UTF8_STRING");
    transfer_property_ = atom("TOVRELA_CLIPBOARD");
    int error_base = 0;
    if (XFixesQueryExtension(display_, &fixes_event_base_, &error_base)) {
      XFixesSelectSelectionInput(display_, window_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    } else {
      fixes_event_base_ = -1;
    }
    // Requests up to the server's limit, with room for the request header.
    long max_request = XExtendedMaxRequestSize(display_);
    if (max_request == 0) max_request = XMaxRequestSize(display_);
    chunk_ = std::clamp<size_t>(static_cast<size_t>(max_request) * 4 - 1024, 4096, 256 * 1024);
    XFlush(display_);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard<std::mutex> lock(reply_sink_->mutex);
      reply_sink_->owner = nullptr;
    }
    stop_ = true;
    wake();
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
    forgetXErrorsOf(display_);
    close(wake_fd_);
  }

  bool setFormats(std::map<std::string, std::string> formats) override {
    return setDeferredFormats(std::move(formats), {}, nullptr);
  }

  bool setDeferredFormats(std::map<std::string, std::string> formats, std::vector<std::string> deferred,
                          Renderer render) override {
    return call<bool>([this, formats = std::move(formats), deferred = std::move(deferred),
                       render = std::move(render)]() mutable {
      refusePending();
      offered_.clear();
      deferred_.clear();
      for (auto& [name, data] : formats) offered_[atom(name.c_str())] = std::move(data);
      const auto text = offered_.find(utf8_);
      if (text != offered_.end()) {
        for (const char* alias : {"STRING", "TEXT", "text/plain;charset=utf-8"}) {
          offered_.emplace(atom(alias), text->second);
        }
      }
      if (render) {
        for (const std::string& name : deferred) deferred_[atom(name.c_str())] = name;
      }
      render_ = std::move(render);
      owner_time_ = serverTime();
      XSetSelectionOwner(display_, clipboard_, window_, owner_time_);
      owned_ = XGetSelectionOwner(display_, clipboard_) == window_;
      if (!owned_) {
        offered_.clear();
        deferred_.clear();
        render_ = nullptr;
      }
      // The server has sent the owner-change notice of our own change by now: count it before
      // returning, so that the caller can recognise the change as its own.
      XSync(display_, False);
      drainEvents();
      own_change_sequence_ = sequence_.load();
      return owned_.load();
    });
  }

  void release() override {
    call<bool>([this] {
      if (owned_) {
        XSetSelectionOwner(display_, clipboard_, None, serverTime());
        owned_ = false;
        refusePending();
        offered_.clear();
        deferred_.clear();
        render_ = nullptr;
        XSync(display_, False);
        drainEvents();
        own_change_sequence_ = sequence_.load();
      }
      return true;
    });
  }

  void setChangeListener(std::function<void()> listener) override {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_ = std::move(listener);
  }

  std::optional<std::string> read(const std::string& target,
                                  std::chrono::milliseconds timeout) override {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = done->get_future();
    post([this, target, timeout, done] { startRead(atom(target.c_str()), timeout, std::move(*done)); });
    return result.get();
  }

  std::optional<std::vector<std::string>> ownerTargets(std::chrono::milliseconds timeout) override {
    const auto raw = read("TARGETS", timeout);
    if (!raw) {
      const bool owner = call<bool>([this] { return XGetSelectionOwner(display_, clipboard_) != None; });
      if (owner) return std::nullopt;
      return std::vector<std::string>();
    }
    std::vector<Atom> atoms;
    for (size_t i = 0; i + sizeof(long) <= raw->size(); i += sizeof(long)) {
      atoms.push_back(static_cast<Atom>(*reinterpret_cast<const long*>(raw->data() + i)));
    }
    return call<std::vector<std::string>>([this, atoms] {
      std::vector<std::string> result;
      for (Atom a : atoms) {
        char* name = XGetAtomName(display_, a);
        if (name) {
          result.push_back(name);
          XFree(name);
        }
      }
      return result;
    });
  }

  uint32_t sequenceNumber() const override { return sequence_.load(); }
  uint32_t ownChangeSequence() const override { return own_change_sequence_.load(); }
  bool owned() const override { return owned_.load(); }

 private:
  struct Outgoing {
    std::string data;
    size_t offset = 0;
    Atom type = None;
  };
  struct ReplySink {
    std::mutex mutex;
    X11Clipboard* owner = nullptr;  // guarded by mutex; null once the clipboard closes
  };
  struct PendingRequest {
    XSelectionRequestEvent request;
    Clock::time_point deadline;
  };
  struct Reading {
    Atom target = None;
    Clock::time_point deadline;
    bool incremental = false;
    std::string data;
    std::promise<std::optional<std::string>> done;
  };

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void wake() {
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof(one)) < 0) {
      // The counter is only full after 2^64 - 1 wakes; nothing to do.
    }
  }

  void post(std::function<void()> command) {
    {
      std::lock_guard<std::mutex> lock(commands_mutex_);
      commands_.push_back(std::move(command));
    }
    wake();
  }

  template <typename T, typename F>
  T call(F&& function) {
    std::promise<T> done;
    auto result = done.get_future();
    post([&function, &done] { done.set_value(function()); });
    return result.get();
  }

  // The server's time, from the PropertyNotify of an empty append to our own window.
  Time serverTime() {
    const Atom property = atom("TOVRELA_CLIPBOARD_TIME");
    XChangeProperty(display_, window_, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XIfEvent(
        display_, &event,
        [](Display*, XEvent* candidate, XPointer arg) -> Bool {
          return candidate->type == PropertyNotify &&
                 candidate->xproperty.atom == *reinterpret_cast<Atom*>(arg);
        },
        reinterpret_cast<XPointer>(const_cast<Atom*>(&property)));
    return event.xproperty.time;
  }

  void startRead(Atom target, std::chrono::milliseconds timeout,
                 std::promise<std::optional<std::string>> done) {
    // The SelectionClear of a new owner may still be on its way: ask the server.
    if (owned_ && XGetSelectionOwner(display_, clipboard_) != window_) loseOwnership();
    if (owned_) {
      auto it = offered_.find(target);
      if (target == targets_) {
        done.set_value(targetList());
      } else {
        done.set_value(it == offered_.end() ? std::nullopt : std::optional<std::string>(it->second));
      }
      return;
    }
    if (reading_) {
      queued_reads_.push_back([this, target, timeout, d = std::make_shared<decltype(done)>(
                                                             std::move(done))]() mutable {
        startRead(target, timeout, std::move(*d));
      });
      return;
    }
    if (XGetSelectionOwner(display_, clipboard_) == None) {
      done.set_value(std::nullopt);
      return;
    }
    reading_ = std::make_unique<Reading>();
    reading_->target = target;
    reading_->deadline = Clock::now() + timeout;
    reading_->done = std::move(done);
    XDeleteProperty(display_, window_, transfer_property_);
    XConvertSelection(display_, clipboard_, target, transfer_property_, window_, CurrentTime);
    XFlush(display_);
  }

  void finishRead(std::optional<std::string> value) {
    if (!reading_) return;
    reading_->done.set_value(std::move(value));
    reading_.reset();
    XDeleteProperty(display_, window_, transfer_property_);
    if (!queued_reads_.empty()) {
      auto next = std::move(queued_reads_.front());
      queued_reads_.pop_front();
      next();
    }
  }

  // Reads and deletes our transfer property; false when it cannot be read.
  bool takeProperty(std::string* data, Atom* type) {
    data->clear();
    long offset = 0;
    while (true) {
      Atom actual = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long remaining = 0;
      unsigned char* bytes = nullptr;
      if (XGetWindowProperty(display_, window_, transfer_property_, offset, 1 << 16, False,
                             AnyPropertyType, &actual, &format, &items, &remaining,
                             &bytes) != Success) {
        return false;
      }
      *type = actual;
      const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      if (bytes) {
        data->append(reinterpret_cast<const char*>(bytes), items * unit);
        XFree(bytes);
      }
      // Offsets count 32-bit units of the server's copy.
      offset += static_cast<long>(items * (format == 0 ? 1 : format) / 32);
      if (remaining == 0 || actual == None) break;
    }
    XDeleteProperty(display_, window_, transfer_property_);
    return *type != None;
  }

  std::string targetList() {
    std::vector<long> list = {static_cast<long>(targets_), static_cast<long>(timestamp_)};
    for (const auto& entry : offered_) list.push_back(static_cast<long>(entry.first));
    for (const auto& entry : deferred_) list.push_back(static_cast<long>(entry.first));
    return std::string(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(long));
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply = {};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    if (owned_ && request.selection == clipboard_) {
      if (request.target == targets_) {
        std::vector<Atom> list = {targets_, timestamp_};
        for (const auto& entry : offered_) list.push_back(entry.first);
        for (const auto& entry : deferred_) list.push_back(entry.first);
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        reply.property = property;
      } else if (request.target == timestamp_) {
        const long time = static_cast<long>(owner_time_);
        XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&time), 1);
        reply.property = property;
      } else if (auto it = offered_.find(request.target); it != offered_.end()) {
        putData(request.requestor, property, request.target, it->second);
        reply.property = property;
      } else if (auto wanted = deferred_.find(request.target); wanted != deferred_.end() && render_) {
        // Answered when the renderer replies, or refused at the deadline.
        const uint64_t serial = ++pending_serial_;
        pending_[serial] = {request, Clock::now() + std::chrono::seconds(8)};
        Renderer render = render_;
        std::weak_ptr<ReplySink> sink = reply_sink_;
        render(wanted->second, [sink, serial](std::optional<std::string> data) {
          // A reply that comes after the clipboard closed has nobody to answer.
          if (std::shared_ptr<ReplySink> live = sink.lock()) {
            std::lock_guard<std::mutex> lock(live->mutex);
            if (live->owner != nullptr) {
              X11Clipboard* owner = live->owner;
              owner->post([owner, serial, data = std::move(data)] { owner->completePending(serial, data); });
            }
          }
        });
        return;
      }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  // Writes `data` for `target` to the requestor's property, through INCR when it is large.
  void putData(Window requestor, Atom property, Atom target, const std::string& data) {
    const Atom type = target == atom("STRING") || target == atom("TEXT")       ? XA_STRING
                      : target == atom("text/plain;charset=utf-8") ? utf8_
                                                                   : target;
    if (data.size() > chunk_) {
      XSelectInput(display_, requestor, PropertyChangeMask);
      const long size = static_cast<long>(data.size());
      XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      Outgoing& outgoing = outgoing_[{requestor, property}];
      outgoing.data = data;
      outgoing.offset = 0;
      outgoing.type = type;
    } else {
      XChangeProperty(display_, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    }
  }

  void completePending(uint64_t serial, const std::optional<std::string>& data) {
    auto it = pending_.find(serial);
    if (it == pending_.end()) return;
    const XSelectionRequestEvent request = it->second.request;
    pending_.erase(it);
    XSelectionEvent reply = {};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    if (data) {
      const Atom property = request.property == None ? request.target : request.property;
      putData(request.requestor, property, request.target, *data);
      reply.property = property;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  void refusePending() {
    while (!pending_.empty()) completePending(pending_.begin()->first, std::nullopt);
  }

  void refuseExpired() {
    const auto now = Clock::now();
    std::vector<uint64_t> expired;
    for (const auto& [serial, pending] : pending_) {
      if (pending.deadline <= now) expired.push_back(serial);
    }
    for (uint64_t serial : expired) completePending(serial, std::nullopt);
  }

  void drainEvents() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
  }

  void continueOutgoing(Window requestor, Atom property) {
    auto it = outgoing_.find({requestor, property});
    if (it == outgoing_.end()) return;
    Outgoing& outgoing = it->second;
    const size_t size = std::min(chunk_, outgoing.data.size() - outgoing.offset);
    XChangeProperty(display_, requestor, property, outgoing.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(outgoing.data.data() + outgoing.offset),
                    static_cast<int>(size));
    outgoing.offset += size;
    // The empty chunk after the last one ends the transfer.
    if (size == 0) {
      outgoing_.erase(it);
      XSelectInput(display_, requestor, NoEventMask);
    }
    XFlush(display_);
  }

  void loseOwnership() {
    owned_ = false;
    refusePending();
    offered_.clear();
    deferred_.clear();
    render_ = nullptr;
  }

  void handle(XEvent& event) {
    if (fixes_event_base_ >= 0 && event.type == fixes_event_base_ + XFixesSelectionNotify) {
      ++sequence_;
      std::function<void()> listener;
      {
        std::lock_guard<std::mutex> lock(listener_mutex_);
        listener = listener_;
      }
      if (listener) listener();
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        answer(event.xselectionrequest);
        return;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) loseOwnership();
        return;
      case SelectionNotify: {
        if (!reading_ || event.xselection.selection != clipboard_) return;
        if (event.xselection.property == None) {
          finishRead(std::nullopt);
          return;
        }
        std::string data;
        Atom type = None;
        if (!takeProperty(&data, &type)) {
          finishRead(std::nullopt);
        } else if (type == incr_) {
          reading_->incremental = true;  // the chunks follow as new values
        } else {
          finishRead(std::move(data));
        }
        return;
      }
      case PropertyNotify: {
        const XPropertyEvent& property = event.xproperty;
        if (property.window == window_) {
          if (reading_ && reading_->incremental && property.atom == transfer_property_ &&
              property.state == PropertyNewValue) {
            std::string chunk;
            Atom type = None;
            takeProperty(&chunk, &type);
            if (chunk.empty()) {
              std::string data = std::move(reading_->data);
              finishRead(std::move(data));
            } else {
              reading_->data += chunk;
            }
          }
          return;
        }
        if (property.state == PropertyDelete) continueOutgoing(property.window, property.atom);
        return;
      }
      case DestroyNotify:
        return;
      default:
        return;
    }
  }

  void run() {
    while (!stop_) {
      std::deque<std::function<void()>> commands;
      {
        std::lock_guard<std::mutex> lock(commands_mutex_);
        commands.swap(commands_);
      }
      for (auto& command : commands) command();
      drainEvents();
      XFlush(display_);
      if (reading_ && Clock::now() >= reading_->deadline) finishRead(std::nullopt);
      refuseExpired();
      int timeout = -1;
      auto untilDeadline = [](Clock::time_point deadline) {
        return static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1));
      };
      if (reading_) timeout = untilDeadline(reading_->deadline);
      for (const auto& [serial, pending] : pending_) {
        const int left = untilDeadline(pending.deadline);
        if (timeout < 0 || left < timeout) timeout = left;
      }
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {ConnectionNumber(display_), POLLIN, 0}};
      if (XPending(display_) > 0) timeout = 0;
      poll(fds, 2, timeout);
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        while (::read(wake_fd_, &count, sizeof(count)) > 0) {
        }
      }
    }
    // Readers still waiting get no answer rather than a broken promise.
    if (reading_) finishRead(std::nullopt);
    refusePending();
    while (!queued_reads_.empty()) queued_reads_.pop_front();
    std::deque<std::function<void()>> left;
    {
      std::lock_guard<std::mutex> lock(commands_mutex_);
      left.swap(commands_);
    }
    for (auto& command : left) command();
  }

  Display* display_;
  Window window_ = None;
  int wake_fd_ = -1;
  int fixes_event_base_ = -1;
  size_t chunk_ = 65536;
  Atom clipboard_, targets_, timestamp_, incr_, utf8_, transfer_property_;
  Time owner_time_ = CurrentTime;
  std::map<Atom, std::string> offered_;                              // clipboard thread
  std::map<Atom, std::string> deferred_;                             // clipboard thread
  Renderer render_;                                                  // clipboard thread
  std::map<uint64_t, PendingRequest> pending_;                       // clipboard thread
  uint64_t pending_serial_ = 0;                                      // clipboard thread
  std::shared_ptr<ReplySink> reply_sink_ = std::make_shared<ReplySink>();
  std::mutex listener_mutex_;
  std::function<void()> listener_;  // guarded by listener_mutex_
  std::map<std::pair<Window, Atom>, Outgoing> outgoing_;             // clipboard thread
  std::unique_ptr<Reading> reading_;                                 // clipboard thread
  std::deque<std::function<void()>> queued_reads_;                   // clipboard thread
  std::atomic<bool> owned_{false};
  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint32_t> own_change_sequence_{0};  // sequence_ right after our last set or release
  std::atomic<bool> stop_{false};
  std::mutex commands_mutex_;
  std::deque<std::function<void()>> commands_;  // guarded by commands_mutex_
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Clipboard> Clipboard::open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  // Requestors are other clients' windows and may be gone by the time we answer.
  dropXErrorsOf(display);
  return std::make_unique<X11Clipboard>(display);
}

}  // namespace platform
