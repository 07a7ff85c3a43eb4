// The transfer service's and the file-transfer window's callbacks: where data may go.
#include "app/core/callback_bindings.h"

#include <thread>

#include "app/transfer/transfer_manager.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tvl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CallbackBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetCallbackBindings();
    CallbackBindingHooks& hooks = callbackBindingHooks();
    hooks.isControllerInCall = [this] { return controller_in_call; };
    hooks.sessionWindowExists = [this] { return session_window; };
    hooks.sessionWindowForeground = [this] { return foreground; };
    hooks.showSessionToast = [this](const std::string& text, uint32_t ms) {
      toasts.push_back(text + "@" + std::to_string(ms));
    };
    hooks.setStatusText = [this](const std::string& text) { status.push_back(text); };
    hooks.log = [this](const std::string& line) { logs.push_back(line); };
    hooks.sendMessage = [this](uint64_t engine, std::string_view text, const std::string& peer) {
      messages.push_back(std::to_string(engine) + ">" + peer + ":" + std::string(text));
      return 0;
    };
    hooks.sendData = [this](uint64_t, const void*, size_t size, const std::string& peer) {
      data.push_back(peer + ":" + std::to_string(size));
      return 105;
    };
    hooks.sendClipboard = [this](uint64_t, const std::string& peer, const std::string& text) {
      clipboard.push_back(peer + ":" + std::to_string(text.size()));
      return 0;
    };
    TransferOptions options;
    options.useClipboard = false;
    ensureTransferManager(options);
    manager = transferManager();
  }

  void TearDown() override {
    manager->shutdown();
    destroyTransferManager();
    resetCallbackBindings();
  }

  bool controller_in_call = false;
  bool session_window = false;
  bool foreground = false;
  std::vector<std::string> toasts, status, logs, messages, data, clipboard;
  TransferManager* manager = nullptr;
};

TEST_F(CallbackBindingsTest, SendsGoOnlyToThePeerOfTheCurrentCall) {
  const char bytes[] = "abc";
  EXPECT_EQ(manager->sendMessage("file:begin=1"), kNotInChannel);
  EXPECT_EQ(manager->sendData(bytes, 3), kNotInChannel);
  setTransferPeer(9, "");
  EXPECT_EQ(manager->sendMessage("file:begin=1"), kNotInChannel);
  setTransferPeer(0, "17");
  EXPECT_EQ(manager->sendData(bytes, 3), kNotInChannel);
  EXPECT_THAT(messages, IsEmpty());
  EXPECT_THAT(data, IsEmpty());

  setTransferPeer(9, "17");
  EXPECT_EQ(manager->sendMessage("file:begin=1"), 0);
  EXPECT_EQ(manager->sendData(bytes, 3), 105);  // the library's answer comes back
  EXPECT_THAT(messages, ElementsAre("9>17:file:begin=1"));
  EXPECT_THAT(data, ElementsAre("17:3"));

  // From the transfer worker's thread as well.
  std::thread worker([&] { EXPECT_EQ(manager->sendMessage("fs:list=/"), 0); });
  worker.join();
  EXPECT_EQ(messages.back(), "9>17:fs:list=/");

  setTransferPeer(0, "");
  EXPECT_EQ(manager->sendMessage("file:end=1"), kNotInChannel);
}

TEST_F(CallbackBindingsTest, ClipboardTextRules) {
  struct Case {
    const char* name;
    uint64_t engine;
    const char* peer;
    bool sync;
    size_t size;
    bool sent;
  };
  const Case cases[] = {
      {"exactly 1 MiB", 9, "17", true, 1048576, true},
      {"one byte more", 9, "17", true, 1048577, false},
      {"sync off", 9, "17", false, 10, false},
      {"no peer", 9, "", true, 10, false},
      {"no engine", 0, "17", true, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard.clear();
    setTransferPeer(c.engine, c.peer);
    setClipboardSyncEnabled(c.sync);
    manager->sendClipboardText(std::string(c.size, 'x'));
    EXPECT_EQ(clipboard.size(), c.sent ? 1u : 0u);
  }
}

TEST_F(CallbackBindingsTest, SessionForegroundNeedsClipboardSync) {
  struct Case {
    bool sync;
    bool window;
    bool front;
    bool expected;
  };
  const Case cases[] = {
      {true, true, true, true}, {false, true, true, false}, {true, true, false, false}, {true, false, true, false}};
  for (const Case& c : cases) {
    setClipboardSyncEnabled(c.sync);
    session_window = c.window;
    foreground = c.front;
    EXPECT_EQ(manager->isSessionForeground(), c.expected) << c.sync << c.window << c.front;
  }
}

TEST_F(CallbackBindingsTest, StatusGoesToTheSessionToastOnlyForAControllerWithItsWindow) {
  manager->showStatus("已发送");
  controller_in_call = true;
  manager->showStatus("已接收");
  session_window = true;
  manager->showStatus("传输完成");
  controller_in_call = false;
  manager->showStatus("已取消");
  EXPECT_THAT(status, ElementsAre("已发送", "已接收", "已取消"));
  EXPECT_THAT(toasts, ElementsAre("传输完成@3000"));
}

TEST_F(CallbackBindingsTest, LogLinesAndTheFileWindowsSwitch) {
  manager->log("offer 3 files");
  EXPECT_THAT(logs, ElementsAre("[transfer] offer 3 files"));

  const FileBrowserCallbacks callbacks = fileBrowserCallbacks();
  EXPECT_TRUE(callbacks.clipboardSyncEnabled());
  callbacks.setClipboardSyncEnabled(false);
  EXPECT_FALSE(callbacks.clipboardSyncEnabled());
  EXPECT_FALSE(clipboardSyncEnabled());
  callbacks.setClipboardSyncEnabled(true);
  EXPECT_THAT(toasts, ElementsAre("已关闭剪贴板同步@3000", "已开启剪贴板同步@3000"));
  EXPECT_FALSE(callbacks.receiveDirectoryLabel().empty());
}

}  // namespace
}  // namespace tvl
