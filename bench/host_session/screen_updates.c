/* screen_updates: counts how often the picture on an X screen changes during SECONDS seconds
 * (damage on the root window, which covers every window on it) and prints "updates <n> seconds <s>
 * per_second <rate>". Damage that follows the last counted damage within 5 ms belongs to the same
 * picture, drawn in several requests. Uses $DISPLAY; usage: screen_updates SECONDS. */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 0;
  if (seconds <= 0) {
    fprintf(stderr, "usage: screen_updates SECONDS\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  int event_base = 0;
  int error_base = 0;
  if (!display || !XDamageQueryExtension(display, &event_base, &error_base)) {
    fprintf(stderr, "screen_updates: no display with the DAMAGE extension\n");
    return 1;
  }
  /* Non-empty reports: one event, then none until the damage is taken away, so a frame drawn in
   * several requests counts once when it is taken away after each event. */
  Damage damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
  XSync(display, False);
  long updates = 0;
  double last_counted = -1;
  const double start = now_seconds();
  const double end = start + seconds;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == event_base + XDamageNotify) {
        const double at = now_seconds();
        if (last_counted < 0 || at - last_counted > 0.005) {
          ++updates;
          last_counted = at;
        }
        XDamageSubtract(display, damage, None, None);
        XSync(display, False);
      }
    }
    const double left = end - now_seconds();
    if (left <= 0) break;
    struct pollfd entry = {ConnectionNumber(display), POLLIN, 0};
    poll(&entry, 1, (int)(left * 1000) + 1);
  }
  printf("updates %ld seconds %.3f per_second %.2f\n", updates, seconds, (double)updates / seconds);
  XDamageDestroy(display, damage);
  XCloseDisplay(display);
  return 0;
}
