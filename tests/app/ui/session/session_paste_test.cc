#include "app/ui/session/session_paste.h"

#include <gtest/gtest.h>

#include "app/transfer/transfer_engine.h"
#include "app/transfer/transfer_manager.h"
#include "platform/clipboard.h"
#include "tests/app/ui/session/session_fixture.h"

// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>

namespace tvl {
namespace {

class SessionPasteTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    rec_ = std::make_unique<SessionRecorder>();
    TransferOptions options;
    options.loop = &loop_;
    options.useClipboard = false;
    ensureTransferManager(options);
    manager_ = transferManager();
    manager_->sendMessage = [this](std::string_view text) {
      transferTexts_.emplace_back(text);
      return 0;
    };
    manager_->showStatus = [this](const std::string& text) { statuses_.push_back(text); };
    manager_->onSessionStarted(true, "peer");
    PasteClipboard& c = pasteClipboard();
    c.hasFiles = [this] { return !files_.empty(); };
    c.hasText = [this] { return text_.has_value(); };
    c.hasImage = [] { return false; };
    c.readText = [this] { return text_; };
    c.fileList = [this] { return files_; };
    c.sequenceNumber = [this] { return sequence_; };
    platform_ = "windows";
    sessionHooks().peerPlatform = [this] { return platform_; };
  }
  void TearDown() override {
    rec_.reset();  // shuts the transfer service down and forgets it
    TempKnownFolders::TearDown();
  }

  UiLoop loop_;
  std::unique_ptr<SessionRecorder> rec_;
  TransferManager* manager_ = nullptr;
  std::vector<std::string> transferTexts_, statuses_;
  std::optional<std::string> text_;
  std::vector<std::string> files_;
  uint32_t sequence_ = 1;
  std::string platform_;
};

TEST_F(SessionPasteTest, TextLengthLimit) {
  text_ = std::string(349525, 'a');  // x 3 = 1,048,575
  pasteToPeer();
  ASSERT_EQ(rec_->clipboardTexts.size(), 1u);
  EXPECT_EQ(rec_->clipboardTexts[0].size(), 349525u);
  EXPECT_EQ(rec_->keys, (std::vector<KeySent>{{0x11, true, 2}, {0x56, true, 2}, {0x56, false, 2}, {0x11, false, 0}}));
  EXPECT_EQ(sessionOverlay().toastText, "粘贴指令已发送到远程电脑");

  rec_->clipboardTexts.clear();
  rec_->keys.clear();
  text_ = std::string(349526, 'a');
  pasteToPeer();
  EXPECT_TRUE(rec_->clipboardTexts.empty());
  EXPECT_TRUE(rec_->keys.empty());
  EXPECT_EQ(sessionOverlay().toastText, "文本过长，请分段粘贴");

  // Counted in UTF-16 units: a character outside the BMP counts twice.
  EXPECT_EQ(utf16Length("a字😀"), 4u);
}

TEST_F(SessionPasteTest, PlatformDecidesTheKeystroke) {
  struct Case {
    std::string platform;
    std::vector<KeySent> keys;
    std::string toast;
  } cases[] = {
      {"linux", {}, "已发送至远程剪贴板"},
      {"", {}, "已发送至远程剪贴板"},
      {"ma", {}, "已发送至远程剪贴板"},
      {"MacOS", {{0x56, true, 8}, {0x56, false, 8}}, "粘贴指令已发送到远程电脑"},
      {"win10", {{0x11, true, 2}, {0x56, true, 2}, {0x56, false, 2}, {0x11, false, 0}}, "粘贴指令已发送到远程电脑"},
  };
  text_ = "hello";
  for (const Case& c : cases) {
    rec_->keys.clear();
    rec_->clipboardTexts.clear();
    platform_ = c.platform;
    pasteToPeer();
    EXPECT_EQ(rec_->clipboardTexts, std::vector<std::string>{"hello"}) << c.platform;
    EXPECT_EQ(rec_->keys, c.keys) << c.platform;
    EXPECT_EQ(sessionOverlay().toastText, c.toast) << c.platform;
  }
}

TEST_F(SessionPasteTest, RefusalsAndFailures) {
  pasteToPeer();
  EXPECT_EQ(sessionOverlay().toastText, "剪贴板里没有可粘贴的内容");
  setClipboardSyncEnabled(false);
  text_ = "x";
  pasteToPeer();
  EXPECT_EQ(sessionOverlay().toastText, "粘贴需要开启剪贴板同步和键盘控制");
  setClipboardSyncEnabled(true);

  // A failed key-down skips the key-up, the modifier is still released.
  rec_->keyResult = 4;
  pasteToPeer();
  EXPECT_EQ(sessionOverlay().toastText, "粘贴指令发送失败");
  EXPECT_EQ(rec_->keys, (std::vector<KeySent>{{0x11, true, 2}}));
  rec_->keys.clear();
  rec_->keyResult = 0;
  int calls = 0;
  sessionLibrary().sendKeyboard = [&](uint64_t, const std::string&, uint16_t key, bool down, uint8_t mods) {
    rec_->keys.push_back({key, down, mods});
    return ++calls == 2 ? 4 : 0;
  };
  EXPECT_FALSE(sendKeyCombination(0x56, 2));
  EXPECT_EQ(rec_->keys, (std::vector<KeySent>{{0x11, true, 2}, {0x56, true, 2}, {0x11, false, 0}}));

  sessionSwitches().keyboardControl = false;
  EXPECT_FALSE(sendKeyCombination(0x56, 2));
}

TEST_F(SessionPasteTest, OlderPeerGetsCopiedFilesOncePerCopy) {
  files_ = {"/nonexistent/report.pdf"};
  sendKeyToPeer(0xA2, true);
  sendKeyToPeer(0x56, true);
  sendKeyToPeer(0x56, false);
  sendKeyToPeer(0x56, true);  // same copy: a normal keystroke
  sendKeyToPeer(0x56, false);
  sendKeyToPeer(0xA2, false);
  EXPECT_EQ(statuses_.size(), 1u);
  EXPECT_EQ(rec_->keys, (std::vector<KeySent>{{0xA2, true, 2},
                                              {0x56, false, 2},
                                              {0x56, true, 2},
                                              {0x56, false, 2},
                                              {0xA2, false, 0}}));
  sequence_ = 2;  // copied again
  sendKeyToPeer(0xA2, true);
  sendKeyToPeer(0x56, true);
  EXPECT_EQ(statuses_.size(), 2u);

  // Text: sent to the peer's clipboard, then the keystroke follows.
  files_.clear();
  text_ = "abc";
  rec_->keys.clear();
  sendKeyToPeer(0x56, false);
  sendKeyToPeer(0x56, true);
  EXPECT_EQ(rec_->clipboardTexts, std::vector<std::string>{"abc"});
  EXPECT_EQ(rec_->keys.back(), (KeySent{0x56, true, 2}));
}

TEST_F(SessionPasteTest, TypingText) {
  EXPECT_TRUE(typeTextToPeer("a\r\nb"));
  EXPECT_EQ(rec_->messages, std::vector<std::string>{"kbd:text=a\nb"});
  EXPECT_EQ(sessionOverlay().latestAppLine, "已把 3 个字符打到对方");
  EXPECT_FALSE(typeTextToPeer("\r\r"));
  rec_->sendResult = false;
  EXPECT_TRUE(typeTextToPeer("x"));  // refused sends still count as typed
  sessionState().isController = false;
  EXPECT_FALSE(typeTextToPeer("x"));
  EXPECT_EQ(rec_->messages.size(), 2u);
}

TEST_F(SessionPasteTest, FileWindowNeedsAnAuthorisedSession) {
  sessionState().authorised = false;
  openFileTransferWindow();
  EXPECT_EQ(sessionOverlay().toastText, "连接就绪后才能传文件");
}

TEST_F(SessionPasteTest, ClipboardTextBounds) {
  sendClipboardText("");
  sendClipboardText(std::string(kMaxClipboardTextBytes + 1, 'x'));
  EXPECT_TRUE(rec_->clipboardTexts.empty());
  sendClipboardText(std::string(kMaxClipboardTextBytes, 'x'));
  EXPECT_EQ(rec_->clipboardTexts.size(), 1u);
}

}  // namespace
}  // namespace tvl

namespace tvl {
namespace {

// A peer that fetches clipboard content on paste: the keystroke waits for the deferred-paste timer.
class DeferredPasteTest : public SessionWindowFixture {};

TEST_F(DeferredPasteTest, ImageOfferDelaysTheKeystroke) {
  TransferOptions options;
  options.loop = &loop_;
  options.clipboardDisplay = display_.name();
  ensureTransferManager(options);
  TransferManager& manager = *transferManager();
  std::vector<std::string> sent;
  manager.sendMessage = [&sent](std::string_view text) {
    sent.emplace_back(text);
    return 0;
  };
  manager.onSessionStarted(true, "peer");
  ASSERT_TRUE(manager.handleMessage("clip:hello=1"));
  ASSERT_TRUE(manager.peerFetchesOnPaste());
  sessionHooks().peerPlatform = [] { return std::string("Windows"); };

  // Activation syncs the clipboard on its own: let it happen before the copy, or it may offer the
  // image ahead of the paste.
  NativeWindow& window = *sessionOverlay().window;
  ASSERT_TRUE(pump([&] { return window.holdsFocusNow(); }));
  Display* x = window.system().display();
  XSync(x, False);  // the focus events are in the queue now
  ASSERT_TRUE(pump([&] { return XEventsQueued(x, QueuedAlready) == 0; }));
  platform::Clipboard* seen = manager.engineForTesting()->clipboard();
  ASSERT_NE(seen, nullptr);
  const uint32_t before = seen->sequenceNumber();
  std::unique_ptr<platform::Clipboard> source = platform::Clipboard::open(display_.name());
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->setFormats({{"image/png", std::string("\x89PNG\r\n\x1a\n", 8)}}));
  ASSERT_TRUE(pump([&] { return seen->sequenceNumber() != before; }));

  PasteClipboard& c = pasteClipboard();
  c.hasImage = [] { return true; };
  pasteToPeer();
  EXPECT_TRUE(rec_->keys.empty());
  EXPECT_TRUE(loop_.hasTimer(sessionOverlay().window->id(), kDeferredPasteTimerId));
  ASSERT_TRUE(pump([&] { return rec_->keys.size() == 4; }));
  EXPECT_EQ(rec_->keys[1], (KeySent{0x56, true, 2}));
  EXPECT_EQ(sessionOverlay().toastText, "粘贴指令已发送到远程电脑");
  EXPECT_FALSE(loop_.hasTimer(sessionOverlay().window->id(), kDeferredPasteTimerId));
  bool offered = false;
  for (const std::string& text : sent) offered = offered || text.rfind("clip:", 0) == 0;
  EXPECT_TRUE(offered);

  // The session ended before the timer fired: no keystroke.
  rec_->keys.clear();
  sessionOverlay().window->setTimer(kDeferredPasteTimerId, 1);
  sessionState().inCall = false;
  WindowMessage timer;
  timer.kind = MessageKind::kTimer;
  timer.timerId = kDeferredPasteTimerId;
  sessionOverlay().window->send(timer);
  EXPECT_TRUE(rec_->keys.empty());

  manager.shutdown();
  source.reset();
}

}  // namespace
}  // namespace tvl
