#include "app/transfer/show_location.h"

#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <thread>

#include "app/transfer/transfer_util.h"

extern char** environ;

namespace tvl {

bool showFolderOf(const std::string& path) {
  sd_bus* bus = nullptr;
  bool shown = false;
  if (sd_bus_open_user(&bus) >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const std::string uri = fileUriOf(path);
    shown = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems", &error, nullptr, "ass", 1, uri.c_str(),
                               "") >= 0;
    sd_bus_error_free(&error);
    sd_bus_unref(bus);
  }
  if (shown) return true;
  return openWithDefaultProgram(parentFolderOf(path));
}

bool openWithDefaultProgram(const std::string& path) {
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  // xdg-open hands the path to the desktop and returns; reap it off the UI thread.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace tvl
