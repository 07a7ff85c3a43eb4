// The receive folder setting and its picker: default folder, label, stored folders that went
// away, clearing to the default, and a folder that cannot be written.
#include "app/transfer/receive_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include "app/core/app_settings.h"
#include "app/transfer/receive_folder_picker.h"
#include "app/transfer/transfer_util.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/window/native_window.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/window_system.h"
#include "tests/app/transfer/transfer_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/start_status.h"
#include "tests/support/test_display.h"

namespace tvl_test {
namespace {

class ReceiveDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.valid());
    home_ = temp_.makeSubdir("home");
    env_.set("HOME", home_);
    env_.set("XDG_CONFIG_HOME", temp_.makeSubdir("config"));
    env_.set("XDG_DATA_HOME", std::nullopt);
    platform::setUserContext(&context_);
  }
  void TearDown() override { platform::setUserContext(nullptr); }

  test_support::TempDir temp_{"tovrela-receive-dir"};
  test_support::ScopedEnv env_;
  FakeUserContext context_;
  std::string home_;
};

// A window on a display of its own for the picker to draw into.
struct PickerWindow {
  bool open() {
    system = tvl::WindowSystem::open(loop, display.name());
    if (!system) return false;
    tvl::WindowOptions options;
    options.width = 520;
    options.height = 460;
    window = std::make_unique<tvl::NativeWindow>(*system, options);
    host.attach(window.get());
    return true;
  }
  ~PickerWindow() { host.detach(); }

  test_support::XvfbDisplay display;
  tvl::UiLoop loop;
  std::unique_ptr<tvl::WindowSystem> system;
  std::unique_ptr<tvl::NativeWindow> window;
  tvl::UiHost host;
};

TEST_F(ReceiveDirectoryTest, DefaultStoredAndLabel) {
  EXPECT_EQ(tvl::effectiveReceiveDirectory(), home_ + "/Downloads");
  EXPECT_TRUE(tvl::isDirectory(home_ + "/Downloads"));
  EXPECT_EQ(tvl::receiveDirectoryLabel(), "下载（默认）");

  const std::string chosen = temp_.makeSubdir("incoming");
  ASSERT_TRUE(tvl::storeReceiveDirectory(chosen + "/"));
  EXPECT_EQ(tvl::effectiveReceiveDirectory(), chosen + "/");
  EXPECT_EQ(tvl::receiveDirectoryLabel(), "incoming");

  // Deleted later: the default again, the stored text stays.
  rmdir(chosen.c_str());
  EXPECT_EQ(tvl::effectiveReceiveDirectory(), home_ + "/Downloads");
  EXPECT_EQ(tvl::receiveDirectoryLabel(), "下载（默认）");
  EXPECT_EQ(tvl::readSettingString("ReceiveDirectory"), chosen + "/");

  ASSERT_TRUE(tvl::storeReceiveDirectory("/"));
  EXPECT_EQ(tvl::receiveDirectoryLabel(), "/");
}

// A root host serves the console user: that user's chosen folder, else the Downloads folder that
// user configured, made as that user.
TEST_F(ReceiveDirectoryTest, RootHostTakesTheConsoleUsersFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string user = temp_.makeSubdir("user");
  temp_.makeSubdir("user/.config");
  ASSERT_TRUE(temp_.writeFile("user/.config/user-dirs.dirs",
                              "XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"));
  for (const std::string& path : {user, user + "/.config", user + "/.config/user-dirs.dirs"}) {
    ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0) << path;
  }
  chmod(temp_.path().c_str(), 0755);
  context_.configFolder = user + "/.config";
  context_.system = true;
  EXPECT_EQ(tvl::effectiveReceiveDirectory(), user + "/Fetched");
  struct stat st;
  ASSERT_EQ(stat((user + "/Fetched").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_FALSE(tvl::pathExists(home_ + "/Downloads"));

  const std::string chosen = temp_.makeSubdir("chosen");
  ASSERT_TRUE(tvl::storeReceiveDirectory(chosen));
  EXPECT_EQ(tvl::effectiveReceiveDirectory(), chosen);
  EXPECT_EQ(tvl::receiveDirectoryLabel(), "chosen");
  context_.system = false;
  // The process's own user has no folder chosen.
  EXPECT_EQ(tvl::receiveDirectoryLabel(), "下载（默认）");
}

TEST_F(ReceiveDirectoryTest, PickerChoosesResetsAndRefusesUnwritableFolders) {
  const std::string a = temp_.makeSubdir("home/Downloads");
  temp_.makeSubdir("home/Downloads/inbox");
  {
    tvl::ReceiveFolderPicker picker;
    EXPECT_EQ(picker.model().local().currentPath, a);
    ASSERT_EQ(picker.model().local().entries.size(), 1u);
    EXPECT_FALSE(picker.action("row", tvl::Json{{"row", tvl::Json(0)}}, ""));
    EXPECT_EQ(picker.chosenFolder(), a + "/inbox");
    EXPECT_TRUE(picker.action("choose", tvl::Json(), ""));
    EXPECT_TRUE(picker.result());
  }
  EXPECT_EQ(tvl::effectiveReceiveDirectory(), a + "/inbox");
  {
    // Ticking the reset box and cancelling still clears the setting.
    tvl::ReceiveFolderPicker picker;
    picker.action("reset", tvl::Json(), "");
    EXPECT_TRUE(picker.action("cancel", tvl::Json(), ""));
    EXPECT_TRUE(picker.result());
  }
  EXPECT_EQ(tvl::receiveDirectoryLabel(), "下载（默认）");
  {
    // A folder the user may not write: refused, the setting kept.
    ASSERT_TRUE(tvl::storeReceiveDirectory(a + "/inbox"));
    const std::string locked = temp_.makeSubdir("locked");
    const std::string user = temp_.makeSubdir("user");
    temp_.makeSubdir("user/.config");
    ASSERT_EQ(chown(user.c_str(), 4242, 4242), 0);
    chmod(temp_.path().c_str(), 0755);
    chmod(locked.c_str(), 0755);
    context_.configFolder = user + "/.config";
    context_.system = true;
    tvl::AsSessionUser asUser(tvl::sessionUser());
    EXPECT_FALSE(tvl::isFolderWritable(locked));
  }
  context_.system = false;
  // The folder shown is one where nobody may create a file, root included: "选择" refuses it with
  // a word and the dialog stays open.
  tvl::ReceiveFolderPicker picker;
  EXPECT_FALSE(picker.action("local.go", tvl::Json(), "/proc/self"));
  picker.action("local.go", tvl::Json(), "/proc");
  ASSERT_EQ(picker.model().local().currentPath, "/proc");
  EXPECT_FALSE(picker.action("choose", tvl::Json(), ""));
  EXPECT_EQ(picker.notice(), "这个文件夹不可写");
  EXPECT_EQ(tvl::effectiveReceiveDirectory(), a + "/inbox");
  EXPECT_TRUE(picker.action("cancel", tvl::Json(), ""));
  EXPECT_FALSE(picker.result());
  EXPECT_EQ(tvl::effectiveReceiveDirectory(), a + "/inbox");
}

// The picker's path box shows the folder listed after each navigation: Enter there opens that
// folder again, and "选择" takes the folder the box shows.
TEST_F(ReceiveDirectoryTest, PickerPathBoxFollowsNavigation) {
  const std::string downloads = temp_.makeSubdir("home/Downloads");
  const std::string inbox = temp_.makeSubdir("home/Downloads/inbox");
  PickerWindow window;
  TOVRELA_START_OR_SKIP(window.display.start(800, 600));
  ASSERT_TRUE(window.open());
  tvl::UiHost& host = window.host;
  tvl::ReceiveFolderPicker picker;
  picker.present(host, 520, 460);
  EXPECT_EQ(host.textFieldValue("local.path"), downloads);

  // Into "inbox" (its row clicked twice), Enter in the box, then up and Enter again.
  picker.action("row", tvl::Json{{"row", tvl::Json(0)}}, host.textFieldValue("local.path"));
  picker.action("row", tvl::Json{{"row", tvl::Json(0)}}, host.textFieldValue("local.path"));
  picker.present(host, 520, 460);
  ASSERT_EQ(picker.model().local().currentPath, inbox);
  EXPECT_EQ(host.textFieldValue("local.path"), inbox);
  picker.action("local.go", tvl::Json(), host.textFieldValue("local.path"));
  picker.present(host, 520, 460);
  EXPECT_EQ(picker.model().local().currentPath, inbox);
  picker.action("local.up", tvl::Json(), host.textFieldValue("local.path"));
  picker.present(host, 520, 460);
  EXPECT_EQ(host.textFieldValue("local.path"), downloads);
  picker.action("row", tvl::Json{{"row", tvl::Json(0)}}, host.textFieldValue("local.path"));
  picker.action("row", tvl::Json{{"row", tvl::Json(0)}}, host.textFieldValue("local.path"));
  picker.present(host, 520, 460);
  EXPECT_TRUE(picker.action("choose", tvl::Json(), host.textFieldValue("local.path")));
  EXPECT_TRUE(picker.result());
  EXPECT_EQ(tvl::effectiveReceiveDirectory(), host.textFieldValue("local.path"));
  EXPECT_EQ(tvl::effectiveReceiveDirectory(), inbox);
}

// "选择" takes a folder typed into the path box and not yet entered; a typed path that names no
// folder, or a folder that cannot be written, is refused with a word beside the buttons, the
// dialog stays open and the stored folder stays what it was.
TEST_F(ReceiveDirectoryTest, PickerChoiceTakesTheTypedPathOrRefusesIt) {
  const std::string downloads = temp_.makeSubdir("home/Downloads");
  temp_.makeSubdir("home/Downloads/inbox");
  const std::string typed = temp_.makeSubdir("typed");
  const std::string backslash = temp_.makeSubdir("back\\slash");
  const std::string old = temp_.makeSubdir("old");
  ASSERT_TRUE(temp_.writeFile("plain.txt", "p"));
  PickerWindow window;
  TOVRELA_START_OR_SKIP(window.display.start(800, 600));
  ASSERT_TRUE(window.open());
  tvl::UiHost& host = window.host;
  auto notice = [&] {
    for (const tvl::UiDrawOp& op : host.scene().ops) {
      if (op.kind == tvl::UiDrawOp::kText && (op.text.text == "这不是文件夹" || op.text.text == "没有这个文件夹" ||
                                               op.text.text == "这个文件夹不可写")) {
        return op.text.text;
      }
    }
    return std::string();
  };
  auto boxMarked = [&] {
    for (const tvl::UiTextField& field : host.scene().textFields) {
      if (field.id == "local.path") return field.invalid;
    }
    return false;
  };

  const struct {
    const char* what;
    std::string box;  // the box's text when "选择" is clicked
    std::string refusal;
    std::string stored;
  } cases[] = {
      {"a folder typed while a row is selected", typed, "", typed},
      {"a folder typed with a trailing slash", typed + "/", "", typed},
      {"a folder whose name holds a backslash", backslash, "", backslash},
      {"a file", temp_.file("plain.txt"), "这不是文件夹", old},
      {"a path that does not exist", temp_.file("missing"), "没有这个文件夹", old},
      // No file may be created in /proc, not even by root, whom mode bits do not stop.
      {"a folder that cannot be written", "/proc", "这个文件夹不可写", old},
      {"the folder shown, untouched, with a row selected", downloads, "", downloads + "/inbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(tvl::storeReceiveDirectory(old));
    tvl::ReceiveFolderPicker picker;
    picker.model().openLocalFolder(downloads);
    picker.present(host, 520, 460);
    picker.action("row", tvl::Json{{"row", tvl::Json(0)}}, host.textFieldValue("local.path"));
    picker.present(host, 520, 460);
    host.setTextFieldValue("local.path", c.box);
    const bool done = picker.action("choose", tvl::Json(), host.textFieldValue("local.path"));
    picker.present(host, 520, 460);
    EXPECT_EQ(done, c.refusal.empty());
    EXPECT_EQ(picker.notice(), c.refusal);
    EXPECT_EQ(notice(), c.refusal) << "the word shown";
    EXPECT_EQ(boxMarked(), !c.refusal.empty());
    EXPECT_EQ(tvl::effectiveReceiveDirectory(), c.stored);
    if (done) {
      EXPECT_TRUE(picker.result());
      continue;
    }
    // The refused text stays to be mended; a folder typed over it is taken.
    EXPECT_EQ(host.textFieldValue("local.path"), c.box);
    host.setTextFieldValue("local.path", typed);
    EXPECT_TRUE(picker.action("choose", tvl::Json(), host.textFieldValue("local.path")));
    EXPECT_TRUE(picker.result());
    EXPECT_EQ(tvl::effectiveReceiveDirectory(), typed);
  }
}

}  // namespace
}  // namespace tvl_test
