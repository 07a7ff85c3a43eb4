// A stand-in for "Tovrela --host" that the service tests start through the service. It reports
// to the test over the unix socket named by TOVRELA_FAKE_HOST_SOCKET and does what the test
// says: "exit N", "quit" (signal the quit event), "ignore" (ignore the close message). With a
// reachable display it shows a top-level window with its _NET_WM_PID and, unless told to
// ignore it, exits 0 on the ExitCloseCode message. It exits when the test's end of the socket
// closes, so nothing outlives a test.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/host_exit.h"
#include "platform/named_event.h"

namespace {

int g_socket = -1;

void say(const std::string& line) {
  std::string text = line + "\n";
  ssize_t ignored = write(g_socket, text.data(), text.size());
  (void)ignored;
}

std::string env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = env("TOVRELA_FAKE_HOST_SOCKET");
  g_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (path.empty() || connect(g_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 120;
  say("hello pid=" + std::to_string(getpid()) + " uid=" + std::to_string(getuid()) + " display=" + env("DISPLAY") +
      " xauthority=" + env("XAUTHORITY") + " runtime=" + env("XDG_RUNTIME_DIR") +
      " arg=" + (argc > 1 ? argv[1] : ""));

  Display* display = env("DISPLAY").empty() ? nullptr : XOpenDisplay(nullptr);
  // Closed on every way out of main.
  const std::unique_ptr<Display, int (*)(Display*)> display_closer(display, XCloseDisplay);
  Atom close_atom = None;
  if (display) {
    close_atom = XInternAtom(display, platform::kExitCloseAtom, False);
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
    long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(display, window);
    XSync(display, False);
    say("window");
  } else {
    say("nowindow");
  }

  bool ignore_close = false;
  std::string pending;
  while (true) {
    pollfd fds[2] = {{g_socket, POLLIN, 0}, {display ? ConnectionNumber(display) : -1, POLLIN, 0}};
    while (display && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != ClientMessage || event.xclient.message_type != close_atom ||
          static_cast<uint32_t>(event.xclient.data.l[0]) != platform::ExitCloseCode) {
        continue;
      }
      if (ignore_close) {
        say("close-ignored");
        continue;
      }
      say("closed");
      return 0;
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents == 0) continue;
    char buffer[256];
    const ssize_t got = read(g_socket, buffer, sizeof(buffer));
    if (got <= 0) return 0;
    pending.append(buffer, static_cast<size_t>(got));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (command.rfind("exit ", 0) == 0) return atoi(command.c_str() + 5);
      if (command == "quit") {
        say("quit rc=" + std::to_string(platform::NamedEvent::signal(platform::kUserQuitEventName)));
      }
      if (command == "ignore") {
        ignore_close = true;
        say("ignoring");
      }
    }
  }
}
