// Points the host side's library calls (screen capture, screen list, encoder) at the C interface.
#ifndef APP_CORE_HOST_LIBRARY_CALLS_H_
#define APP_CORE_HOST_LIBRARY_CALLS_H_

namespace tvl {

// Start-up, UI thread; resetHostSide() takes them away again.
void installLibraryHostCalls();

}  // namespace tvl

#endif  // APP_CORE_HOST_LIBRARY_CALLS_H_
