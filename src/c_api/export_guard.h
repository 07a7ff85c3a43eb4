#ifndef TOVRELA_SRC_C_API_EXPORT_GUARD_H_
#define TOVRELA_SRC_C_API_EXPORT_GUARD_H_

#include <utility>

namespace halvo::capi {

// Runs an export's body so that no exception crosses the C interface: one that escapes gives
// `onException` instead.
template <typename Result, typename Body>
Result guarded(Result onException, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return onException;
  }
}

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_EXPORT_GUARD_H_
