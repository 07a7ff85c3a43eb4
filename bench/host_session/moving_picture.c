/* moving_picture: covers the X screen with a window whose whole picture moves, FPS times a second
 * (default 30): a wide colourful pattern scrolled sideways and a band scrolled the other way, so
 * that every frame changes every row. Prints "drawing on <display>" once the first frame is up and
 * runs until SIGTERM or the display goes away. Uses $DISPLAY; usage: moving_picture [FPS]. */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop_requested = 0;
static void on_term(int sig) {
  (void)sig;
  stop_requested = 1;
}

/* A pattern twice the screen's width: diagonal colour bands, a grid and blocks, so that every
 * region has detail an encoder must spend bits on as it moves. */
static Pixmap make_pattern(Display* display, Window window, int width, int height) {
  const int screen = DefaultScreen(display);
  const int depth = DefaultDepth(display, screen);
  Pixmap pattern = XCreatePixmap(display, window, (unsigned)(2 * width), (unsigned)height, (unsigned)depth);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), (unsigned)depth, ZPixmap, 0, NULL,
                               (unsigned)(2 * width), (unsigned)height, 32, 0);
  if (!image) return pattern;
  image->data = malloc((size_t)image->bytes_per_line * (size_t)height);
  if (!image->data) {
    XDestroyImage(image);
    return pattern;
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < 2 * width; ++x) {
      const int band = ((x + y) / 48) % 6;
      unsigned r = (unsigned)((x * 255) / (2 * width));
      unsigned g = (unsigned)((y * 255) / height);
      unsigned b = (unsigned)(band * 40 + 30);
      if (x % 96 < 3 || y % 96 < 3) r = g = b = 250;
      if (((x / 160) + (y / 120)) % 7 == 0) {
        r = 255 - r;
        g = 255 - g;
      }
      XPutPixel(image, x, y, (unsigned long)(r << 16 | g << 8 | b));
    }
  }
  GC gc = XCreateGC(display, pattern, 0, NULL);
  XPutImage(display, pattern, gc, image, 0, 0, 0, 0, (unsigned)(2 * width), (unsigned)height);
  XFreeGC(display, gc);
  XDestroyImage(image);
  return pattern;
}

int main(int argc, char** argv) {
  const int fps = argc > 1 ? atoi(argv[1]) : 30;
  if (fps < 1 || fps > 240) {
    fprintf(stderr, "moving_picture: a frame rate of 1 to 240\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "moving_picture: cannot open the display\n");
    return 1;
  }
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);

  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  XSetWindowAttributes attributes;
  memset(&attributes, 0, sizeof(attributes));
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, (unsigned)width, (unsigned)height, 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
                                &attributes);
  Pixmap pattern = make_pattern(display, window, width, height);
  GC gc = XCreateGC(display, window, 0, NULL);
  XMapRaised(display, window);
  XSync(display, False);

  const long step_ns = 1000000000L / fps;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  const int band_top = height / 3;
  const int band_height = height / 3;
  for (long frame = 0; !stop_requested; ++frame) {
    const int shift = (int)((frame * 16) % width);
    /* The whole picture slides left; the middle band slides right at twice the speed. */
    XCopyArea(display, pattern, window, gc, shift, 0, (unsigned)width, (unsigned)band_top, 0, 0);
    XCopyArea(display, pattern, window, gc, width - (int)((frame * 32) % width), band_top, (unsigned)width,
              (unsigned)band_height, 0, band_top);
    XCopyArea(display, pattern, window, gc, shift, band_top + band_height, (unsigned)width,
              (unsigned)(height - band_top - band_height), 0, band_top + band_height);
    XSync(display, False);
    if (frame == 0) {
      printf("drawing on %s at %d fps\n", DisplayString(display), fps);
      fflush(stdout);
    }
    next.tv_nsec += step_ns;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) != 0 && !stop_requested) {
    }
  }
  XFreeGC(display, gc);
  XFreePixmap(display, pattern);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}
