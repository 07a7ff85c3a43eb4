// Clipboard sync between two X displays, one per side: text both ways at its limits and never
// echoed, copied files and images offered and fetched only when a program pastes, copied files
// and pasted ones that never answer or are mount points refused without waiting for them, and the
// paste that gives up at 8 s while the items keep arriving.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/transfer/bounded_look.h"
#include "app/transfer/clip_files.h"
#include "app/transfer/image_codec.h"
#include "app/transfer/transfer_util.h"
#include "tests/app/transfer/transfer_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/held_mount.h"
#include "tests/support/private_mounts.h"
#include "tests/support/scoped_env.h"
#include "tests/support/start_status.h"
#include "tests/support/test_display.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tvl_test {
namespace {

// Owns the CLIPBOARD of a display from a thread of its own and leaves every request unanswered
// until answer(): a program that is busy when the clipboard changes hands.
class LateClipboardOwner {
 public:
  LateClipboardOwner(const std::string& display, std::string text) : text_(std::move(text)) {
    x_ = XOpenDisplay(display.c_str());
    if (x_ == nullptr) return;
    window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(x_, "CLIPBOARD", False);
    targets_ = XInternAtom(x_, "TARGETS", False);
    utf8_ = XInternAtom(x_, "UTF8_STRING", False);
    XSetSelectionOwner(x_, clipboard_, window_, CurrentTime);
    XSync(x_, False);
    owned_ = XGetSelectionOwner(x_, clipboard_) == window_;
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~LateClipboardOwner() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      if (write(stop_, &one, sizeof(one)) == sizeof(one)) thread_.join();
    }
    if (stop_ >= 0) close(stop_);
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  bool owned() const { return owned_; }
  void answer() { answering_ = true; }

 private:
  void run() {
    while (true) {
      while (XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type == SelectionRequest && answering_) reply(event.xselectionrequest);
      }
      pollfd fds[2] = {{ConnectionNumber(x_), POLLIN, 0}, {stop_, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) return;
    }
  }
  void reply(const XSelectionRequestEvent& request) {
    XSelectionEvent notify = {};
    notify.type = SelectionNotify;
    notify.display = request.display;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.time = request.time;
    notify.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    if (request.target == targets_) {
      const Atom list[] = {targets_, utf8_};
      XChangeProperty(x_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 2);
      notify.property = property;
    } else if (request.target == utf8_) {
      XChangeProperty(x_, request.requestor, property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      notify.property = property;
    }
    XSendEvent(x_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
    XFlush(x_);
  }

  const std::string text_;
  Display* x_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0;
  bool owned_ = false;
  int stop_ = -1;
  std::atomic<bool> answering_{false};
  std::thread thread_;
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class ClipboardSyncTest : public TransferPairTest {
 protected:
  void SetUp() override {
    TransferPairTest::SetUp();
    if (test_support::findProgram("xclip").empty()) GTEST_SKIP() << "xclip is not installed";
    TOVRELA_START_OR_SKIP(controllerScreen_.start(320, 240));
    TOVRELA_START_OR_SKIP(hostScreen_.start(320, 240));
    dataEnv_.set("XDG_DATA_HOME", temp_.makeSubdir("data"));
    // The program's own limit for its reader assumes a quick start, which an instrumented
    // build of the program on a busy machine does not make.
    hostClipFilesReader_ = [](std::string* error) {
      std::vector<std::string> files;
      tvl::readCopiedFilesAsSessionUser(&files, error, TOVRELA_PROGRAM, std::chrono::seconds(60));
      return files;
    };
    controllerDisplay_ = controllerScreen_.name();
    hostDisplay_ = hostScreen_.name();
    createManagers();
    ASSERT_NE(controller_->engineForTesting()->clipboard(), nullptr);
    startSession();
    ASSERT_TRUE(pumpUntil([&] { return controller_->peerFetchesOnPaste() && host_->peerFetchesOnPaste(); }));
  }

  void TearDown() override {
    for (auto& owner : owners_) owner->stop();
    TransferPairTest::TearDown();
  }

  // Makes xclip own the clipboard of `display` with `file` as `type`, until the test ends.
  void copy(const std::string& display, const std::string& type, const std::string& file) {
    auto owner = std::make_unique<test_support::ChildProcess>();
    test_support::ChildOptions options;
    options.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file};
    options.env = {{"DISPLAY", display}};
    options.log_path = temp_.file("xclip-owner.log");
    std::string error;
    ASSERT_TRUE(owner->start(options, &error)) << error;
    owners_.push_back(std::move(owner));
    // Owned once the display's clipboard answers with the type.
    ASSERT_TRUE(pumpUntil([&] {
      return test_support::runTool({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}, {{"DISPLAY", display}})
                 .output.find(type) != std::string::npos;
    }));
  }

  void copyText(const std::string& display, const std::string& text) {
    const std::string file = temp_.file("copied-" + std::to_string(++copies_) + ".txt");
    ASSERT_TRUE(writeAll(file, text));
    copy(display, "UTF8_STRING", file);
  }

  static bool writeAll(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
  }

  // Pastes `type` on `display` with xclip while the loop runs; nullopt when xclip fails.
  std::optional<std::string> paste(const std::string& display, const std::string& type,
                                   const std::function<void()>& meanwhile = nullptr) {
    test_support::ChildProcess reader;
    test_support::ChildOptions options;
    const std::string out = temp_.file("paste-" + std::to_string(++copies_));
    options.argv = {"sh", "-c", "exec xclip -selection clipboard -t \"$0\" -o > \"$1\" 2>/dev/null", type, out};
    options.env = {{"DISPLAY", display}};
    std::string error;
    if (!reader.start(options, &error)) return std::nullopt;
    bool once = false;
    if (!pumpUntil([&] {
          if (!once && meanwhile) {
            once = true;
            meanwhile();
          }
          return !reader.running();
        })) {
      return std::nullopt;
    }
    reader.waitForExit(std::chrono::seconds(5));
    if (!reader.waitStatus() || !WIFEXITED(*reader.waitStatus()) || WEXITSTATUS(*reader.waitStatus()) != 0) {
      return std::nullopt;
    }
    return test_support::readFile(out);
  }

  std::string current(const std::string& display, const std::string& type = "UTF8_STRING") {
    return test_support::runTool({"xclip", "-selection", "clipboard", "-t", type, "-o"}, {{"DISPLAY", display}}).output;
  }

  test_support::XvfbDisplay controllerScreen_, hostScreen_;
  test_support::ScopedEnv dataEnv_;
  std::vector<std::unique_ptr<test_support::ChildProcess>> owners_;
  int copies_ = 0;
};

TEST_F(ClipboardSyncTest, TextTravelsBothWaysAtItsLimitsAndIsNeverEchoed) {
  // Controller: up to 1 MiB through the input channel's clipboard event.
  const std::string limit(1048576, 'c');
  copyText(controllerDisplay_, limit);
  ASSERT_TRUE(pumpUntil([&] {
    controller_->onTick();
    return current(hostDisplay_).size() == limit.size();
  }));
  EXPECT_EQ(current(hostDisplay_), limit);
  copyText(controllerDisplay_, limit + "x");
  // The owner change reaches the clipboard's thread on its own time; tick until it is seen.
  EXPECT_TRUE(pumpUntil([&] {
    controller_->onTick();
    return logged("controller", "[clip] text over 1 MB, not synced");
  }));

  // Host: up to 61,440 characters of base64 (46,080 bytes) in one "clip:text=".
  const std::string hostLimit(46080, 'h');
  copyText(hostDisplay_, hostLimit);
  ASSERT_TRUE(pumpUntil([&] { return current(controllerDisplay_) == hostLimit; }));
  copyText(hostDisplay_, hostLimit + "y");
  ASSERT_TRUE(pumpUntil([&] { return logged("host", "[clip] text too long for one message, not synced"); }));
  EXPECT_EQ(current(controllerDisplay_), hostLimit);

  // What arrived from the peer is not sent back by the next ticks.
  const size_t sentBefore = toHost_.texts().size();
  for (int i = 0; i < 3; ++i) {
    controller_->onTick();
    host_->onTick();
    deliverAll();
  }
  for (size_t i = sentBefore; i < toHost_.texts().size(); ++i) {
    EXPECT_NE(toHost_.texts()[i].rfind("clip:text=", 0), 0u) << toHost_.texts()[i];
  }
  EXPECT_EQ(current(controllerDisplay_), hostLimit);
}

// A change whose owner did not answer in time is looked at again on the next tick, and the
// failure is logged once.
TEST_F(ClipboardSyncTest, AnOwnerThatAnswersLateIsAskedAgain) {
  LateClipboardOwner owner(hostDisplay_, "late text");
  ASSERT_TRUE(owner.owned());
  const std::string failure = "[clip] local clipboard changed but cannot open it";
  ASSERT_TRUE(pumpUntil([&] { return logged("host", failure); }));
  host_->onTick();
  owner.answer();
  ASSERT_TRUE(pumpUntil([&] {
    host_->onTick();
    return current(controllerDisplay_) == "late text";
  }));
  const std::string log = hostLogText();
  EXPECT_EQ(log.find(failure), log.rfind(failure)) << log;
}

TEST_F(ClipboardSyncTest, CopiedFilesArePastedAsLocalPaths) {
  const std::string a = makeFile("alpha.bin", 200000, 21);
  const std::string b = makeFile("beta one.txt", 5, 22);
  const std::string list = temp_.file("copied.uri");
  ASSERT_TRUE(writeAll(list, tvl::fileUriOf(a) + "\r\n" + tvl::fileUriOf(b) + "\r\n"));
  copy(hostDisplay_, "text/uri-list", list);
  ASSERT_TRUE(pumpUntil([&] { return logged("controller", "registered on the local clipboard"); }));
  // The names are there at once as text; nothing was fetched yet.
  EXPECT_EQ(current(controllerDisplay_), "alpha.bin\r\nbeta one.txt");
  EXPECT_TRUE(controller_->transfers().empty());

  const std::optional<std::string> pasted = paste(controllerDisplay_, "text/uri-list");
  ASSERT_TRUE(pasted);
  const std::vector<std::string> paths = tvl::parseUriList(*pasted);
  ASSERT_EQ(paths.size(), 2u) << *pasted;
  EXPECT_EQ(tvl::lastPathComponent(paths[0]), "alpha.bin");
  EXPECT_EQ(tvl::lastPathComponent(paths[1]), "beta one.txt");
  EXPECT_EQ(sha256OfFile(paths[0]), sha256OfFile(a));
  EXPECT_EQ(sha256OfFile(paths[1]), sha256OfFile(b));
  // A second paste is served from the files already there.
  const size_t asked = toHost_.texts().size();
  ASSERT_EQ(paste(controllerDisplay_, "text/uri-list"), pasted);
  for (size_t i = asked; i < toHost_.texts().size(); ++i) EXPECT_NE(toHost_.texts()[i].rfind("clip:get=", 0), 0u);
}

// A copied file on a mount whose server went away never answers a look. The host's offer, made
// on its UI thread, leaves it out after the bound and offers the others; the copied files are
// not looked at on that thread, so the offer goes out while the mount still holds the look.
TEST_F(ClipboardSyncTest, ACopiedFileThatNeverAnswersIsLeftOutOfTheOffer) {
  const std::string dead = temp_.makeSubdir("dead");
  test_support::HeldMount held;
  TOVRELA_START_OR_SKIP(held.start(dead, 15 * tvl::kLookBound));
  const std::string kept = makeFile("kept.txt", 10, 31);
  const std::string list = temp_.file("held.uri");
  ASSERT_TRUE(writeAll(list, tvl::fileUriOf(held.path() + "/lost.txt") + "\r\n" + tvl::fileUriOf(kept) + "\r\n"));
  copy(hostDisplay_, "text/uri-list", list);
  ASSERT_TRUE(pumpUntil([&] { return logged("controller", "peer copied 1 file(s), registered"); })) << hostLogText();
  EXPECT_TRUE(held.holding()) << "the offer waited for the mount";
  EXPECT_FALSE(held.requests().empty()) << "the lost file was never looked at";
  EXPECT_TRUE(logged("host", "[clip] skipping a file that does not answer: lost.txt")) << hostLogText();
  EXPECT_EQ(current(controllerDisplay_), "kept.txt");
  held.stop();
}

// Copied mount points, a volume's folder and a file bound from a share, are left out of the
// offer without a look at them, as the folder panes list them.
TEST_F(ClipboardSyncTest, CopiedMountPointsAreLeftOutOfTheOfferUnlookedAt) {
  const std::string volume = temp_.makeSubdir("volume");
  const std::string bound = makeFile("bound.conf", 7, 32);
  const std::string kept = makeFile("kept.txt", 10, 33);
  const std::string list = temp_.file("mounts.uri");
  ASSERT_TRUE(writeAll(list, tvl::fileUriOf(volume) + "\r\n" + tvl::fileUriOf(bound) + "\r\n" +
                                 tvl::fileUriOf(kept) + "\r\n"));
  test_support::PrivateMounts mounts;
  TOVRELA_START_OR_SKIP(mounts.start());
  TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(volume));
  TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(bound));
  copy(hostDisplay_, "text/uri-list", list);
  const bool offered = pumpUntil([&] { return logged("controller", "registered on the local clipboard"); });
  const std::vector<std::string> requests = mounts.fuseRequests();
  mounts.stop();
  EXPECT_EQ(requests, std::vector<std::string>{}) << "requests that reached the mounts";
  ASSERT_TRUE(offered) << hostLogText();
  EXPECT_TRUE(logged("controller", "peer copied 1 file(s)")) << hostLogText();
  EXPECT_EQ(current(controllerDisplay_), "kept.txt");
}

// The peer pastes a file offered earlier that no longer answers a look (the folder on its way is
// now a mount whose server went away) or that has become a mount point. The host, whose UI thread
// also serves the session, answers the file gone without waiting for the mount: after the bound,
// or for a mount point without a look.
TEST_F(ClipboardSyncTest, APasteOfAFileThatNoLongerAnswersIsAnsweredGone) {
  const std::string dead = temp_.makeSubdir("dead");
  temp_.makeSubdir("source/live");
  ASSERT_TRUE(writeAll(sourceDir_ + "/live/pasted.txt", "pasted"));
  const std::string via = sourceDir_ + "/via";
  ASSERT_EQ(symlink((sourceDir_ + "/live").c_str(), via.c_str()), 0);
  const std::string later = makeFile("later.txt", 10, 34);
  const struct {
    const char* name;
    std::string copied;
  } cases[] = {
      {"the folder on its way no longer answers", via + "/pasted.txt"},
      {"it has become a mount point", later},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = temp_.file("paste-" + std::to_string(++copies_) + ".uri");
    ASSERT_TRUE(writeAll(list, tvl::fileUriOf(c.copied) + "\r\n"));
    copy(hostDisplay_, "text/uri-list", list);
    ASSERT_TRUE(pumpUntil([&] { return current(controllerDisplay_) == tvl::lastPathComponent(c.copied); }));
    const size_t gone = occurrences(hostLogText(), "but it is gone");
    test_support::HeldMount held;
    test_support::PrivateMounts mounts;
    if (c.copied == later) {
      TOVRELA_START_OR_SKIP(mounts.start());
      TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(later));
    } else {
      TOVRELA_START_OR_SKIP(held.start(dead, 15 * tvl::kLookBound));
      ASSERT_EQ(unlink(via.c_str()), 0);
      ASSERT_EQ(symlink(held.path().c_str(), via.c_str()), 0);
    }
    const std::optional<std::string> pasted = paste(controllerDisplay_, "text/uri-list");
    const bool stillHeld = held.holding();
    const std::vector<std::string> requests = mounts.fuseRequests();
    mounts.stop();
    held.stop();
    EXPECT_FALSE(pasted && !pasted->empty()) << pasted.value_or("");
    EXPECT_EQ(occurrences(hostLogText(), "but it is gone"), gone + 1) << hostLogText();
    EXPECT_TRUE(host_->transfers().empty()) << "the host sent the file";
    if (c.copied == later) {
      EXPECT_EQ(requests, std::vector<std::string>{}) << "requests that reached the mount";
    } else {
      EXPECT_TRUE(stillHeld) << "the host waited for the mount";
    }
  }
}

TEST_F(ClipboardSyncTest, APasteThatWaitsOver8SecondsFinishesInTheBackground) {
  const std::string big = makeFile("slow.bin", 2 * 1048576, 23);
  const std::string list = temp_.file("slow.uri");
  ASSERT_TRUE(writeAll(list, tvl::fileUriOf(big) + "\r\n"));
  copy(hostDisplay_, "text/uri-list", list);
  ASSERT_TRUE(pumpUntil([&] { return logged("controller", "registered on the local clipboard"); }));
  toController_.stallAfter = 65536;
  const std::optional<std::string> pasted = paste(controllerDisplay_, "text/uri-list", [&] {
    // Once the request is out, 8 s pass on the loop's clock.
    ASSERT_TRUE(pumpUntil([&] { return toController_.dataBytes >= 65536; }));
    clockMs_ += 8001;
    loop_->wake();
  });
  EXPECT_FALSE(pasted && !pasted->empty());
  EXPECT_TRUE(logged("controller", "[clip] fetching took over 8s, returning empty, still receiving"));
  toController_.stallAfter = 0;
  ASSERT_TRUE(pumpUntil([&] {
    const auto texts = statuses("controller");
    return std::find(texts.begin(), texts.end(), "已从对方取到文件，请再粘贴一次") != texts.end();
  }));
  const std::vector<std::string> paths = tvl::parseUriList(current(controllerDisplay_, "text/uri-list"));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(sha256OfFile(paths[0]), sha256OfFile(big));
}

TEST_F(ClipboardSyncTest, RootHostReadsCopiedFilesThroughTheReaderProcess) {
  const std::string home = temp_.makeSubdir("console");
  temp_.makeSubdir("console/.config");
  ASSERT_EQ(chown(home.c_str(), 4242, 4242), 0);
  chmod(temp_.path().c_str(), 0755);
  chmod(sourceDir_.c_str(), 0755);
  const std::string file = makeFile("copied by the user.txt", 1234, 41);
  chmod(file.c_str(), 0644);
  const std::string list = temp_.file("user.uri");
  ASSERT_TRUE(writeAll(list, tvl::fileUriOf(file) + "\n"));
  userContext_.configFolder = home + "/.config";
  userContext_.system = true;
  // The reader inherits the host's environment: the console's display.
  test_support::ScopedEnv display("DISPLAY", hostDisplay_);
  copy(hostDisplay_, "text/uri-list", list);
  ASSERT_TRUE(pumpUntil([&] { return logged("host", "[clip] read the copied files as the session user: 1 file(s)"); }))
      << hostLogText();
  ASSERT_TRUE(pumpUntil([&] { return logged("controller", "peer copied 1 file(s)"); }));
  const std::optional<std::string> pasted = paste(controllerDisplay_, "text/uri-list");
  userContext_.system = false;
  ASSERT_TRUE(pasted);
  const std::vector<std::string> paths = tvl::parseUriList(*pasted);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(sha256OfFile(paths[0]), sha256OfFile(file));
}

TEST(ClipFilesOutputTest, LinesWithOrWithoutCarriageReturns) {
  EXPECT_EQ(tvl::parseClipFilesOutput("/a\r\n\n/b ü\n/c"), (std::vector<std::string>{"/a", "/b ü", "/c"}));
  EXPECT_TRUE(tvl::parseClipFilesOutput("").empty());
  std::vector<std::string> files;
  std::string error;
  EXPECT_FALSE(tvl::readCopiedFilesAsSessionUser(&files, &error, TOVRELA_PROGRAM));
  EXPECT_EQ(error, "no session user");
}

TEST_F(ClipboardSyncTest, ImagesArriveAsPngAndBmp) {
  // A 3 x 2 PNG made by the codec from a BMP.
  std::string bmp = std::string("BM") + std::string(4, '\0') + std::string(4, '\0') + std::string("\x36\0\0\0", 4);
  std::string info(40, '\0');
  info[0] = 40;
  info[4] = 3;
  info[8] = 2;
  info[12] = 1;
  info[14] = 24;
  std::string pixels;
  for (int row = 0; row < 2; ++row) pixels += std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90\0\0\0", 12);
  bmp += info + pixels;
  const uint32_t total = static_cast<uint32_t>(bmp.size());
  memcpy(&bmp[2], &total, 4);
  const std::optional<std::string> png = tvl::convertImage(bmp, "png");
  ASSERT_TRUE(png);
  const std::string file = temp_.file("picture.png");
  ASSERT_TRUE(writeAll(file, *png));
  copy(controllerDisplay_, "image/png", file);
  ASSERT_TRUE(pumpUntil([&] {
    controller_->onTick();
    return logged("host", "peer copied an image");
  }));
  const std::optional<std::string> pasted = paste(hostDisplay_, "image/png");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, *png);
  const std::optional<std::string> asBmp = paste(hostDisplay_, "image/bmp");
  ASSERT_TRUE(asBmp);
  EXPECT_EQ(asBmp->substr(0, 2), "BM");
  EXPECT_EQ(tvl::convertImage(*asBmp, "png").has_value(), true);
}

}  // namespace
}  // namespace tvl_test
