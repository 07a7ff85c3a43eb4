// The socket's logging and thread naming, built with the rest of the library (the socket's own
// file is C++17 and keeps away from the stack's headers).
#include "internal/thread_name.h"
#include "rtc_base/logging.h"
#include "signaling/message_codec.h"
#include "signaling/signaling_socket.h"

namespace halvo::signaling_socket_internal {

void log(Severity severity, const std::string& raw) {
  const std::string text = maskSecrets(raw);
  switch (severity) {
    case Severity::kInfo:
      RTC_LOG(LS_INFO) << text;
      break;
    case Severity::kWarning:
      RTC_LOG(LS_WARNING) << text;
      break;
    case Severity::kError:
      RTC_LOG(LS_ERROR) << text;
      break;
  }
}

void nameIoThread() { internal::setCurrentThreadName("halvo-sig-io"); }

}  // namespace halvo::signaling_socket_internal
