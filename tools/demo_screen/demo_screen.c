/* demo_screen: covers the X screen with a window of four coloured quadrants, a title and a clock
 * that changes every second, so that the host of the demo has something visible (and moving) to
 * share. A click on it gives it the keyboard; what is then typed there shows under the clock and
 * goes to stdout as "demo_screen: typed <text>". Runs until the display goes away or SIGTERM. Uses
 * $DISPLAY. */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static unsigned long rgb(Display* display, int screen, unsigned red, unsigned green, unsigned blue) {
  XColor color;
  memset(&color, 0, sizeof(color));
  color.red = (unsigned short)(red * 257);
  color.green = (unsigned short)(green * 257);
  color.blue = (unsigned short)(blue * 257);
  color.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(display, DefaultColormap(display, screen), &color)) return BlackPixel(display, screen);
  return color.pixel;
}

static char typed[256];

/* One key press: printable characters are added, BackSpace takes one away. */
static void take_key(XKeyEvent* key) {
  char text[16];
  KeySym keysym = NoSymbol;
  const int length = XLookupString(key, text, (int)sizeof(text) - 1, &keysym, NULL);
  size_t used = strlen(typed);
  if (keysym == XK_BackSpace) {
    if (used > 0) typed[used - 1] = '\0';
  } else {
    for (int i = 0; i < length && used + 1 < sizeof(typed); ++i) {
      if ((unsigned char)text[i] >= 0x20 && (unsigned char)text[i] < 0x7F) typed[used++] = text[i];
    }
    typed[used] = '\0';
  }
  printf("demo_screen: typed %s\n", typed);
  fflush(stdout);
}

static void draw(Display* display, Window window, GC gc, XFontStruct* font, int width, int height) {
  const int screen = DefaultScreen(display);
  const struct {
    unsigned r, g, b;
  } quadrant[4] = {{200, 40, 40}, {40, 160, 60}, {40, 70, 200}, {235, 235, 235}};
  for (int i = 0; i < 4; ++i) {
    XSetForeground(display, gc, rgb(display, screen, quadrant[i].r, quadrant[i].g, quadrant[i].b));
    XFillRectangle(display, window, gc, (i % 2) * (width / 2), (i / 2) * (height / 2), (unsigned)(width / 2),
                   (unsigned)(height / 2));
  }
  /* A dark banner in the middle with the title, the time and what was typed. */
  const int banner_height = 180;
  XSetForeground(display, gc, rgb(display, screen, 20, 20, 30));
  XFillRectangle(display, window, gc, width / 6, height / 2 - banner_height / 2, (unsigned)(width * 2 / 3),
                 (unsigned)banner_height);
  XSetForeground(display, gc, rgb(display, screen, 255, 255, 255));
  if (font != NULL) XSetFont(display, gc, font->fid);
  const char* title = "Tovrela demo - the host's screen";
  char clock_text[64];
  const time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  strftime(clock_text, sizeof(clock_text), "%H:%M:%S", &local);
  const int title_width = font != NULL ? XTextWidth(font, title, (int)strlen(title)) : 0;
  const int clock_width = font != NULL ? XTextWidth(font, clock_text, (int)strlen(clock_text)) : 0;
  XDrawString(display, window, gc, (width - title_width) / 2, height / 2 - 40, title, (int)strlen(title));
  XDrawString(display, window, gc, (width - clock_width) / 2, height / 2, clock_text, (int)strlen(clock_text));
  if (typed[0] != '\0') {
    const int typed_width = font != NULL ? XTextWidth(font, typed, (int)strlen(typed)) : 0;
    XDrawString(display, window, gc, (width - typed_width) / 2, height / 2 + 50, typed, (int)strlen(typed));
  }
  XFlush(display);
}

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "demo_screen: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  XSetWindowAttributes attributes;
  memset(&attributes, 0, sizeof(attributes));
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, (unsigned)width, (unsigned)height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XSelectInput(display, window, ExposureMask | ButtonPressMask | KeyPressMask);
  XMapRaised(display, window);
  const GC gc = XCreateGC(display, window, 0, NULL);
  XFontStruct* font = XLoadQueryFont(display, "-*-helvetica-bold-r-*-*-34-*-*-*-*-*-*-*");
  if (font == NULL) font = XLoadQueryFont(display, "-*-*-bold-r-*-*-24-*-*-*-*-*-*-*");
  if (font == NULL) font = XLoadQueryFont(display, "fixed");
  printf("demo_screen: drawing on %dx%d\n", width, height);
  fflush(stdout);

  struct pollfd connection = {ConnectionNumber(display), POLLIN, 0};
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ButtonPress) XSetInputFocus(display, window, RevertToParent, CurrentTime);
      /* The host maps spare key codes for characters its keymap lacks. */
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type == KeyPress) take_key(&event.xkey);
    }
    draw(display, window, gc, font, width, height);
    if (poll(&connection, 1, 1000) < 0) break;
  }
  XCloseDisplay(display);
  return 0;
}
