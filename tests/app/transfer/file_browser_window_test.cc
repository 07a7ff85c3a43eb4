// The file-transfer window's scene: its controls, their enabled state from the model, and lists
// that hold only their visible rows.
#include "app/transfer/file_browser_window.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/transfer/mime_icons.h"
#include "app/transfer/transfer_util.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/window/native_window.h"
#include "app/ui/window/virtual_keys.h"
#include "app/ui/window/window_system.h"
#include "tests/app/transfer/transfer_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"
#include "tests/support/x_settings.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace tvl_test {
namespace {

// The pointer leads into scene.buttons, so it holds only while that scene lives and is not
// rebuilt. The first match wins; rows of both lists share the action "row", so they are counted
// with rowsOf instead.
const tvl::UiButton* findButton(const tvl::UiScene& scene, const std::string& action) {
  for (const tvl::UiButton& button : scene.buttons) {
    if (button.action == action) return &button;
  }
  return nullptr;
}

// Compares the whole text of a draw operation, so a path that merely contains the word does not
// count.
bool hasText(const tvl::UiScene& scene, const std::string& text) {
  for (const tvl::UiDrawOp& op : scene.ops) {
    if (op.kind == tvl::UiDrawOp::kText && op.text.text == text) return true;
  }
  return false;
}

// Both panes give their rows the action "row"; the list name in the button's payload tells them
// apart.
size_t rowsOf(const tvl::UiScene& scene, const std::string& list) {
  size_t rows = 0;
  for (const tvl::UiButton& button : scene.buttons) {
    rows += button.action == "row" && button.payload.get("list").asString() == list;
  }
  return rows;
}

// Starts from a connected pair whose peer already answers browsing. Tests of the bare scene use
// model_; tests that open a window take the window's own model from tvl::fileBrowserModel().
class FileBrowserWindowTest : public TransferPairTest {
 protected:
  // The model is made last because it gets raw pointers to the controller and the loop. If the
  // wait for the peer fails, model_ stays null and GoogleTest skips the test body.
  void SetUp() override {
    TransferPairTest::SetUp();
    createManagers();
    startSession();
    ASSERT_TRUE(pumpUntil([&] { return controller_->peerCanBrowse(); }));
    model_ = std::make_unique<tvl::FileBrowserModel>(controller_.get(), tvl::FileBrowserCallbacks{}, loop_.get());
  }
  // The model goes before the base class tears down, since it holds pointers to the controller and
  // the loop.
  void TearDown() override {
    model_.reset();
    TransferPairTest::TearDown();
  }
  // Builds a new scene from the model's present state. A scene taken earlier does not follow the
  // model, so a test calls this again after a change. The offsets are scroll positions keyed by
  // list name.
  tvl::UiScene scene(const std::map<std::string, float>& offsets = {}) {
    tvl::SyncRow sync;
    sync.showSwitch = true;
    sync.showFolder = true;
    sync.folderLabel = "对方发来的文件存到：下载（默认）";
    return tvl::buildFileBrowserScene(*model_, 1000, 760, offsets, sync);
  }
  std::unique_ptr<tvl::FileBrowserModel> model_;
};

TEST_F(FileBrowserWindowTest, SceneHasTheControlsWithTheirRules) {
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(temp_.writeFile("source/f" + std::to_string(i), ""));
  ASSERT_TRUE(model_->openLocalFolder(sourceDir_));
  tvl::UiScene s = scene();
  for (const char* text : {"本机的文件", "对方的文件", "传输列表（本次连接）", "对方发来的文件存到：下载（默认）"}) {
    EXPECT_TRUE(hasText(s, text)) << text;
  }
  // Expected state with a local folder open, no remote folder shown, nothing selected and no
  // transfer made. That is why "local.up" is enabled while "remote.up", "send" and "download" are
  // not.
  const struct {
    const char* action;
    const char* label;
    bool enabled;
  } controls[] = {
      {"local.up", "上一级", true},        {"local.refresh", "刷新", true},    {"remote.up", "上一级", false},
      {"remote.refresh", "刷新", true},    {"send", "发送到对方  →", false},   {"download", "←  下载到本机", false},
      {"cancel", "取消传输", false},       {"open", "打开所在位置", false},    {"clear", "清除已完成", true},
      {"sync", "自动同步剪贴板", true},    {"change", "更改…", true},
  };
  for (const auto& c : controls) {
    const tvl::UiButton* button = findButton(s, c.action);
    // A fatal check, because the next lines dereference the pointer.
    ASSERT_NE(button, nullptr) << c.action;
    EXPECT_EQ(button->label, c.label);
    EXPECT_EQ(button->enabled, c.enabled) << c.action;
  }
  ASSERT_EQ(s.textFields.size(), 2u);
  EXPECT_EQ(s.textFields[0].text, sourceDir_);
  // 1000 entries, but only the rows in view are in the scene, at any offset.
  const size_t visible = rowsOf(s, "local.list");
  // A loose range rather than an exact count, so that small layout changes pass while a scene
  // holding all 1000 rows fails.
  EXPECT_GT(visible, 5u);
  EXPECT_LT(visible, 40u);
  // A whole multiple of the row height puts entry 500 at the top edge, so the number of rows in
  // view stays the same. The expected names are read from the model, so the test does not depend
  // on its sort order.
  tvl::UiScene scrolled = scene({{"local.list", 500 * tvl::kRowHeight}});
  EXPECT_EQ(rowsOf(scrolled, "local.list"), visible);
  EXPECT_TRUE(hasText(scrolled, model_->local().entries[500].name));
  EXPECT_FALSE(hasText(scrolled, model_->local().entries[0].name));

  // A file selected on the left with a remote folder shown: sending is possible.
  model_->browseRemoteFolder(temp_.path());
  // The listing arrives through the loop; the tests take generation 0 to mean that no request is
  // waiting for its answer.
  ASSERT_TRUE(pumpUntil([&] { return model_->remote().generation == 0; }));
  // Selections are indexes into entries, here written straight into the model without a click.
  model_->local().selected = {3};
  s = scene();
  EXPECT_TRUE(findButton(s, "send")->enabled);
  EXPECT_TRUE(findButton(s, "remote.up")->enabled);
  // The remote pane now lists the parent of sourceDir_, so "source" appears as an entry name of
  // its own.
  EXPECT_TRUE(hasText(s, "source"));
}

TEST_F(FileBrowserWindowTest, NarrowWindowsGiveNoNegativeSizes) {
  tvl::SyncRow sync;
  // Far below the 780 by 540 minimum the window asks for. Such hints are advisory in X11, so the
  // layout has to cope with less.
  const tvl::UiScene s = tvl::buildFileBrowserScene(*model_, 100, 100, {}, sync);
  for (const tvl::UiButton& button : s.buttons) {
    EXPECT_GE(button.rect.width, 1) << button.action;
    EXPECT_GE(button.rect.height, 1) << button.action;
  }
  for (const tvl::UiScrollArea& area : s.scrollAreas) EXPECT_GE(area.rect.height, 1);
}

TEST_F(FileBrowserWindowTest, OpensOnADisplayBrowsesAndCloses) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(1280, 900));
  std::unique_ptr<tvl::WindowSystem> system = tvl::WindowSystem::open(*loop_, display.name());
  ASSERT_TRUE(system);
  // The callbacks capture this by reference, so it has to outlive the window that calls them.
  bool syncOn = true;
  tvl::FileBrowserCallbacks callbacks;
  callbacks.clipboardSyncEnabled = [&] { return syncOn; };
  callbacks.setClipboardSyncEnabled = [&](bool on) { syncOn = on; };
  callbacks.receiveDirectoryLabel = [] { return std::string("下载（默认）"); };
  tvl::showFileBrowser(*system, nullptr, controller_.get(), callbacks);
  ASSERT_NE(tvl::fileBrowserWindow(), nullptr);
  XSizeHints hints = {};
  long supplied = 0;
  // Read over the window system's own connection, so the requests it queued earlier are handled by
  // the server first.
  ASSERT_TRUE(XGetWMNormalHints(system->display(), tvl::fileBrowserWindow()->id(), &hints, &supplied));
  // The flags tell which hint fields were set; min_width and min_height mean nothing without
  // PMinSize.
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_TRUE(hints.flags & PPosition);
  EXPECT_EQ(hints.min_width, 780);
  EXPECT_EQ(hints.min_height, 540);
  tvl::FileBrowserModel* model = tvl::fileBrowserModel();
  // The peer's default folder: the console user's home of the host.
  ASSERT_TRUE(pumpUntil([&] { return model->remote().generation == 0; }));
  EXPECT_EQ(model->remote().currentPath, temp_.path() + "/home");
  ASSERT_TRUE(temp_.writeFile("source/pick.txt", "x"));
  model->openLocalFolder(sourceDir_);
  ASSERT_TRUE(temp_.writeFile("source/quick.txt", "y"));
  // Opening the same folder again reads it anew: quick.txt was written after the first listing,
  // and the count of 2 shows it was picked up.
  model->openLocalFolder(sourceDir_);
  ASSERT_EQ(model->local().entries.size(), 2u);
  // Carries the same payload keys as a row's button: the list and the index of the entry. Row 0 is
  // pick.txt, row 1 quick.txt.
  tvl::runFileBrowserAction("row", tvl::Json{{"list", tvl::Json("local.list")}, {"row", tvl::Json(0)}});
  EXPECT_EQ(model->local().selected, (std::set<size_t>{0}));
  // Keys go to the pane clicked last: Ctrl+A selects all, a Shift click narrows to a range.
  auto send = [](tvl::MessageKind kind, uint16_t vk, uint32_t modifiers) {
    tvl::WindowMessage message;
    message.kind = kind;
    message.vk = vk;
    message.button = 1;
    message.x = message.y = 1;  // on no control
    message.modifiers = modifiers;
    return tvl::fileBrowserWindow()->send(message);
  };
  EXPECT_TRUE(send(tvl::MessageKind::kKeyDown, tvl::kVkA, tvl::kModControl));
  EXPECT_EQ(model->local().selected, (std::set<size_t>{0, 1}));
  // The row action carries no modifiers; the window message before it delivers Shift. The range
  // then runs from row 0, clicked earlier, to row 1.
  send(tvl::MessageKind::kButtonUp, 0, tvl::kModShift);
  tvl::runFileBrowserAction("row", tvl::Json{{"list", tvl::Json("local.list")}, {"row", tvl::Json(1)}});
  EXPECT_EQ(model->local().selected, (std::set<size_t>{0, 1}));
  // A message without modifiers ends the Shift state, so the next click selects row 0 alone.
  send(tvl::MessageKind::kButtonUp, 0, 0);
  tvl::runFileBrowserAction("row", tvl::Json{{"list", tvl::Json("local.list")}, {"row", tvl::Json(0)}});
  EXPECT_EQ(model->local().selected, (std::set<size_t>{0}));
  // Sends the selected pick.txt to the folder shown on the right, which is the peer's home.
  tvl::runFileBrowserAction("send", tvl::Json());
  ASSERT_TRUE(pumpUntil([&] { return tvl::pathExists(temp_.path() + "/home/pick.txt"); }));
  tvl::refreshTransferList();
  EXPECT_FALSE(model->snapshot().empty());
  tvl::runFileBrowserAction("sync", tvl::Json());
  EXPECT_FALSE(syncOn);
  tvl::closeFileBrowser();
  EXPECT_EQ(tvl::fileBrowserWindow(), nullptr);
  // One pass of the loop without waiting, while the window system and the display still exist;
  // both are destroyed when the test returns.
  loop_->runOnce(0);
}

// A local row opens on a double click within the desktop's double-click time, or on Enter; a
// slower second click on the selected row only selects it (it may be a file the peer just sent).
TEST_F(FileBrowserWindowTest, RowsOpenOnADoubleClickOrEnterOnly) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(1280, 900));
  // The desktop's double-click time, below the 400 ms a desktop without settings has.
  Display* x = display.openConnection();
  ASSERT_NE(x, nullptr);
  // With 250 ms set, the 300 ms gap used below is too slow for a double click, yet it would pass
  // under the 400 ms default. The test therefore fails if the setting is ignored.
  test_support::publishXSettings(x, test_support::xsettingsBlob("Net/DoubleClickTime", 250));
  // A stand-in for xdg-open that notes what it was asked to open.
  const std::string bin = temp_.makeSubdir("bin");
  const std::string opened = temp_.path() + "/opened";
  // Each launch appends one line with its first argument, so the line count is the number of
  // launches.
  ASSERT_TRUE(temp_.writeFile("bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n"));
  ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
  test_support::ScopedEnv path("PATH", bin + ":" + getenv("PATH"));
  for (const char* name : {"source/a-slow.txt", "source/b-double.txt", "source/c-enter.txt"}) {
    ASSERT_TRUE(temp_.writeFile(name, "x"));
  }
  ASSERT_FALSE(temp_.makeSubdir("source/inner").empty());

  std::unique_ptr<tvl::WindowSystem> system = tvl::WindowSystem::open(*loop_, display.name());
  ASSERT_TRUE(system);
  tvl::showFileBrowser(*system, nullptr, controller_.get(), tvl::FileBrowserCallbacks{});
  tvl::FileBrowserModel* model = tvl::fileBrowserModel();
  ASSERT_TRUE(model->openLocalFolder(sourceDir_));
  // The row numbers below are indexes into this list, so its size is checked first.
  ASSERT_EQ(model->local().entries.size(), 4u);  // inner, a-slow, b-double, c-enter
  // A press on the window (on no control), then the row's click, `after` ms after the last.
  auto click = [&](int row, uint64_t after) {
    // The test moves the clock by hand before the press, so the gaps are exact and no real time
    // passes.
    clockMs_ += after;
    tvl::WindowMessage press;
    press.kind = tvl::MessageKind::kButtonDown;
    press.button = 1;
    press.x = press.y = 1;
    tvl::fileBrowserWindow()->send(press);
    tvl::runFileBrowserAction("row", tvl::Json{{"list", tvl::Json("local.list")}, {"row", tvl::Json(row)}});
  };
  click(1, 1000);
  // 300 ms is over the 250 ms limit, so this selects row 1 again and opens nothing.
  click(1, 300);
  EXPECT_EQ(model->local().selected, (std::set<size_t>{1}));
  click(2, 1000);
  // 200 ms is within the limit, so b-double.txt opens.
  click(2, 200);
  // A single click selects c-enter.txt, which gives the Enter key its target.
  click(3, 1000);
  tvl::WindowMessage enter;
  enter.kind = tvl::MessageKind::kKeyDown;
  enter.vk = tvl::kVkReturn;
  EXPECT_TRUE(tvl::fileBrowserWindow()->send(enter));
  // The launched scripts are separate processes and may finish in either order, so the wait looks
  // for both names wherever they stand.
  ASSERT_TRUE(pumpUntil([&] {
    const std::string text = test_support::readFile(opened);
    return text.find("c-enter.txt") != std::string::npos && text.find("b-double.txt") != std::string::npos;
  }));
  // A folder opens in its pane.
  click(0, 1000);
  click(0, 100);
  EXPECT_EQ(model->local().currentPath, sourceDir_ + "/inner");
  const std::string text = test_support::readFile(opened);
  EXPECT_EQ(text.find("a-slow.txt"), std::string::npos) << text;
  // Two lines, for b-double.txt and c-enter.txt: neither was opened twice, and the folder did not
  // go to xdg-open.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  XCloseDisplay(x);
  tvl::closeFileBrowser();
  loop_->runOnce(0);
}

TEST_F(FileBrowserWindowTest, PathBoxesFollowNavigationAndTheWindowFollowsDpi) {
  test_support::XvfbDisplay display;
  // Large enough for the window once it has grown to 2000 by 1520 pixels.
  TOVRELA_START_OR_SKIP(display.start(2400, 1800));
  std::unique_ptr<tvl::WindowSystem> system = tvl::WindowSystem::open(*loop_, display.name());
  ASSERT_TRUE(system);
  tvl::showFileBrowser(*system, nullptr, controller_.get(), tvl::FileBrowserCallbacks{});
  tvl::FileBrowserModel* model = tvl::fileBrowserModel();
  tvl::UiHost* host = tvl::fileBrowserUiHost();
  ASSERT_TRUE(model && host);
  ASSERT_TRUE(pumpUntil([&] { return model->remote().generation == 0; }));
  EXPECT_EQ(host->textFieldValue("remote.path"), temp_.path() + "/home");

  // A navigation shows its folder, so that Enter in the box opens that folder again.
  ASSERT_TRUE(model->openLocalFolder(sourceDir_));
  EXPECT_EQ(host->textFieldValue("local.path"), sourceDir_);
  tvl::runFileBrowserAction("local.go", tvl::Json());
  EXPECT_EQ(model->local().currentPath, sourceDir_);
  // A typed path that is no folder: the box goes back to the folder shown.
  host->setTextFieldValue("local.path", sourceDir_ + "/missing");
  tvl::runFileBrowserAction("local.go", tvl::Json());
  EXPECT_EQ(model->local().currentPath, sourceDir_);
  EXPECT_EQ(host->textFieldValue("local.path"), sourceDir_);

  model->browseRemoteFolder(temp_.path());
  ASSERT_TRUE(pumpUntil([&] { return model->remote().generation == 0; }));
  EXPECT_EQ(host->textFieldValue("remote.path"), temp_.path());
  host->setTextFieldValue("remote.path", temp_.path() + "/missing");
  tvl::runFileBrowserAction("remote.go", tvl::Json());
  // A remote failure is known only when the peer answers, so the box is checked after the wait.
  // The status then holds the error while the box returns to the last folder shown.
  ASSERT_TRUE(pumpUntil([&] { return model->remote().generation == 0; }));
  EXPECT_EQ(model->remote().status, tvl::listingErrorText("notfound"));
  EXPECT_EQ(host->textFieldValue("remote.path"), temp_.path());

  // Twice the DPI: twice the pixels, the same layout in DIPs.
  tvl::NativeWindow* window = tvl::fileBrowserWindow();
  ASSERT_EQ(window->width(), 1000);
  const tvl::UiButton* clear = findButton(host->scene(), "clear");
  ASSERT_NE(clear, nullptr);
  // Copied by value, because the rescaled window may rebuild its scene and leave the old button
  // pointer dangling; the button is looked up again afterwards.
  const tvl::UiRect before = clear->rect;
  Display* x = display.openConnection();
  ASSERT_NE(x, nullptr);
  // 192 is twice the usual 96 DPI, hence the doubled sizes below.
  const std::string resources = "Xft.dpi:\t192\n";
  XChangeProperty(x, DefaultRootWindow(x), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
  // Xlib buffers requests, and the loop does not serve this second connection. Without the flush
  // the change could stay in the buffer and the window would never hear of it.
  XFlush(x);
  EXPECT_TRUE(pumpUntil([&] { return window->width() == 2000; }));
  EXPECT_EQ(window->height(), 1520);
  XSizeHints hints = {};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x, window->id(), &hints, &supplied));
  // The minimum size is in pixels and scales too: 780 becomes 1560 and 540 becomes 1080.
  EXPECT_EQ(hints.min_width, 1560);
  EXPECT_EQ(hints.min_height, 1080);
  clear = findButton(host->scene(), "clear");
  ASSERT_NE(clear, nullptr);
  // Scene rectangles are in DIPs, so the button's position does not change with the scale.
  EXPECT_EQ(clear->rect.x, before.x);
  EXPECT_EQ(clear->rect.y, before.y);
  XCloseDisplay(x);
  tvl::closeFileBrowser();
  loop_->runOnce(0);
}

TEST(MimeIconsTest, TypesAndIconsFromTheSystemDatabase) {
  if (!tvl::pathExists("/usr/share/mime/globs2")) GTEST_SKIP() << "no shared MIME database";
  EXPECT_EQ(tvl::mimeTypeForName("a.PNG", false), "image/png");
  // The longer pattern for .tar.gz has to win over the one for .gz.
  EXPECT_EQ(tvl::mimeTypeForName("a.tar.gz", false), "application/x-compressed-tar");
  EXPECT_EQ(tvl::mimeTypeForName("noextension", false), "application/octet-stream");
  // The directory flag decides here, whatever the name.
  EXPECT_EQ(tvl::mimeTypeForName("x", true), "inode/directory");
  // The type checks above have already run; only the icon checks need a theme.
  if (!tvl::pathExists("/usr/share/icons/Adwaita")) GTEST_SKIP() << "no icon theme";
  EXPECT_NE(tvl::iconSourceForEntry("d", true).find("/folder.png"), std::string::npos);
  EXPECT_EQ(tvl::iconSourceForEntry("a.txt", false).rfind("file:/", 0), 0u);
  // Two names of the same type share one icon source.
  EXPECT_EQ(tvl::iconSourceForEntry("b.txt", false), tvl::iconSourceForEntry("a.txt", false));
}

}  // namespace
}  // namespace tvl_test
