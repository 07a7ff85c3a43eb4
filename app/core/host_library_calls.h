// Points the host side and the transfer bindings's library calls (screen capture,
// screen list, encoder, messages, data, clipboard) at the C interface.
#ifndef APP_CORE_HOST_LIBRARY_CALLS_H_
#define APP_CORE_HOST_LIBRARY_CALLS_H_

namespace tvl {

// Start-up, UI thread; resetHostSide() takes them away again.
void installLibraryHostCalls();
// The same for the transfer bindings' sends.
void installLibraryBindingCalls();

}  // namespace tvl

#endif  // APP_CORE_HOST_LIBRARY_CALLS_H_
