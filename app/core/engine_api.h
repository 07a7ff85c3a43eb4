// The library calls that the application core makes, behind one interface.
//
// The application reaches the library only through its C interface; this interface names the
// calls the core needs so that they can be faked in tests. The implementation over the C
// interface is installed at start-up; without one there is no engine to call.
#ifndef APP_CORE_ENGINE_API_H_
#define APP_CORE_ENGINE_API_H_

#include <stdint.h>

#include <string_view>

namespace tvl {

// Called on the UI thread.
class EngineApi {
 public:
  virtual ~EngineApi() = default;
  // tovrela_engine_send_message: one text to the peer on the control channel; 0 on success, else
  // the library's result code.
  virtual int sendMessage(uint64_t engine, std::string_view text, std::string_view peer_id) = 0;
};

// Null when none is installed.
EngineApi* engineApi();
// Not owned; it must outlive its use. Null removes it.
void setEngineApi(EngineApi* api);

}  // namespace tvl

#endif  // APP_CORE_ENGINE_API_H_
