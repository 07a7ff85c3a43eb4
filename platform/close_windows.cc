/*
 * Finds the windows of a process on the X server and sends each main one a ClientMessage that
 * carries ExitCloseCode. Candidates come from two walks, the window tree two levels deep and the
 * manager's client list, and are merged before they are filtered by _NET_WM_PID and
 * WM_TRANSIENT_FOR. The error handler swap brackets all of this, so a window destroyed halfway
 * costs one failed call and not the process.
 */
#include "platform/close_windows.h"

#include <errno.h>

#include <algorithm>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/host_exit.h"

namespace platform {
namespace {

// Xlib's default handler ends the process on a protocol error such as BadWindow. With this one the
// failing call just reports failure and the loops go on.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

std::vector<Window> childrenOf(Display* display, Window window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> result;
  if (XQueryTree(display, window, &root, &parent, &children, &count) && children) {
    result.assign(children, children + count);
  }
  if (children) XFree(children);
  return result;
}

// Asks for zero bytes of any type: no value is transferred, and the type comes back as None
// exactly when the property does not exist.
bool hasProperty(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type,
                                        &format, &items, &after, &data) == Success &&
                     type != None;
  if (data) XFree(data);
  return found;
}

// Xlib hands format 32 items over as an array of long, 8 bytes each on 64-bit Linux, hence the
// cast to unsigned long. Reads up to 4096 items; a missing property or another type gives an empty
// list.
std::vector<unsigned long> cardinals(Display* display, Window window, Atom property, Atom wanted_type) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, property, 0, 4096, False, wanted_type, &type, &format, &items,
                         &after, &data) == Success &&
      type == wanted_type && format == 32 && data) {
    const unsigned long* list = reinterpret_cast<const unsigned long*>(data);
    values.assign(list, list + items);
  }
  if (data) XFree(data);
  return values;
}

}  // namespace

int postExitCloseToProcess(pid_t pid, const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return ENOENT;
  XErrorHandler previous = XSetErrorHandler(ignoreErrors);
  const Window root = DefaultRootWindow(display);
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  const Atom message = XInternAtom(display, kExitCloseAtom, False);

  std::vector<Window> candidates;
  for (Window child : childrenOf(display, root)) {
    candidates.push_back(child);
    // A reparenting manager's frame holds the client, which carries WM_STATE.
    for (Window inner : childrenOf(display, child)) {
      if (hasProperty(display, inner, wm_state)) candidates.push_back(inner);
    }
  }
  for (unsigned long client : cardinals(display, root, client_list, XA_WINDOW)) candidates.push_back(client);
  // The same client can turn up in the tree and in _NET_CLIENT_LIST; without this it would get the
  // message twice.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  bool found = false;
  for (Window window : candidates) {
    std::vector<unsigned long> owner = cardinals(display, window, wm_pid, XA_CARDINAL);
    if (owner.empty() || static_cast<pid_t>(owner[0]) != pid) continue;
    Window transient_for = 0;
    if (XGetTransientForHint(display, window, &transient_for)) continue;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = message;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ExitCloseCode);
    if (XSendEvent(display, window, False, NoEventMask, &event)) found = true;
  }
  // Waits until the server has handled the sends, so that their errors arrive while ignoreErrors
  // is still installed.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return found ? 0 : ENOENT;
}

}  // namespace platform
