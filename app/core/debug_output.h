// The debugger output of the application: lines meant for a developer watching the process, not
// for app.log. On Linux that is standard error.
#ifndef APP_CORE_DEBUG_OUTPUT_H_
#define APP_CORE_DEBUG_OUTPUT_H_

#include <string_view>

namespace tvl {

// Writes `text` as it is in one write; any thread.
void debuggerOutput(std::string_view text);

}  // namespace tvl

#endif  // APP_CORE_DEBUG_OUTPUT_H_
