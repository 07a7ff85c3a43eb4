#include "tests/support/headless_chromium.h"

#include <map>

namespace test_support {
namespace {

// Debian's launcher script first (it applies the distribution's flags and execs the browser in
// place), then the binary itself.
std::string findChromium() {
  for (const char* candidate : {"chromium", "/usr/lib/chromium/chromium", "chromium-browser"}) {
    std::string path = findProgram(candidate);
    if (!path.empty()) return path;
  }
  return "";
}

// WebRTC in the browser offers every interface, loopback included, only to pages that hold the
// microphone or camera permission; other pages get just the default route, which a machine with
// loopback only does not have. The fresh profile grants both to pages of local test servers.
constexpr char kProfilePreferences[] = R"({"profile":{"content_settings":{"exceptions":{
"media_stream_mic":{"http://127.0.0.1:*,*":{"setting":1},"http://localhost:*,*":{"setting":1}},
"media_stream_camera":{"http://127.0.0.1:*,*":{"setting":1},"http://localhost:*,*":{"setting":1}}
}}}})";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

HeadlessChromium::HeadlessChromium() : temp_("tovrela-chromium") {}

HeadlessChromium::~HeadlessChromium() { stop(); }

std::vector<std::string> HeadlessChromium::defaultFlags() {
  return {
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--password-store=basic",
      "--mute-audio",
      // WebRTC leaves loopback interfaces out of ICE unless told, and hides host addresses
      // behind mDNS names that nothing resolves here.
      "--allow-loopback-in-peer-connection",
      "--disable-features=WebRtcHideLocalIpsWithMdns",
  };
}

StartStatus HeadlessChromium::start(const std::string& url,
                                    const std::vector<std::string>& extra_flags) {
  stop();
  const std::string program = findChromium();
  if (program.empty()) {
    return StartStatus::ToolMissing("chromium is not installed (scripts/setup installs it)");
  }
  // A fresh profile per start: nothing of an earlier run (or of the user's own) leaks in.
  const std::string profile = "profile-" + std::to_string(++starts_);
  profile_dir_ = temp_.makeSubdir(profile);
  const std::string home = temp_.makeSubdir("home");
  if (profile_dir_.empty() || home.empty() ||
      temp_.makeSubdir(profile + "/Default").empty() ||
      !temp_.writeFile(profile + "/Default/Preferences", kProfilePreferences)) {
    return StartStatus::Failed("cannot prepare the profile in " + temp_.path());
  }

  std::map<std::string, std::string> merged_features;  // flag name -> comma list
  std::vector<std::string> flags;
  auto add = [&](const std::string& flag) {
    for (const char* name : {"--enable-features=", "--disable-features="}) {
      if (startsWith(flag, name)) {
        std::string& list = merged_features[name];
        list += (list.empty() ? "" : ",") + flag.substr(std::string(name).size());
        return;
      }
    }
    flags.push_back(flag);
  };
  for (const std::string& flag : defaultFlags()) add(flag);
  for (const std::string& flag : extra_flags) add(flag);

  ChildOptions options;
  options.argv = launcher_;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), flags.begin(), flags.end());
  for (const auto& [name, list] : merged_features) options.argv.push_back(name + list);
  options.argv.push_back("--user-data-dir=" + profile_dir_);
  options.argv.push_back(url);
  options.env = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_CACHE_HOME", home + "/.cache"},
      // The browser keeps its singleton socket folder there; it goes with our temp folder.
      {"TMPDIR", temp_.path()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
  };
  options.log_path = temp_.file("chromium.log");
  options.working_dir = temp_.path();
  std::string error;
  if (!browser_.start(options, &error)) return StartStatus::Failed("chromium: " + error);
  last_group_ = browser_.processGroup();
  return StartStatus::Ok();
}

void HeadlessChromium::stop() { browser_.stop(); }

std::string HeadlessChromium::logTail() const { return fileTail(temp_.file("chromium.log")); }

}  // namespace test_support
