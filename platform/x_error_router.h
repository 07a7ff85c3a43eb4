#ifndef TOVRELA_PLATFORM_X_ERROR_ROUTER_H_
#define TOVRELA_PLATFORM_X_ERROR_ROUTER_H_

typedef struct _XDisplay Display;

namespace platform {

// Xlib has one error handler per process, and its default ends the process. A connection
// registered here has its errors dropped (a peer's window can vanish between its request and
// our answer); the errors of every other connection go to the handler installed before.
void dropXErrorsOf(Display* display);
void forgetXErrorsOf(Display* display);

}  // namespace platform

#endif  // TOVRELA_PLATFORM_X_ERROR_ROUTER_H_
