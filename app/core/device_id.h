// This machine's device id: 16 random bytes as 32 lower-case hex characters, the identity this
// machine has for the account service, the peer server and pairing.
//
// Stored as the REG_SZ "DeviceId" of SOFTWARE\Halvo\Varnecto in the machine store when the process
// may write there (root), else in the account's own store. The host service uses the same routine,
// so both programs agree on the id. A damaged stored id is ignored and, when no other copy is
// valid, replaced by a new one; an id that cannot be stored anywhere still serves for the life of
// the process.
#ifndef APP_CORE_DEVICE_ID_H_
#define APP_CORE_DEVICE_ID_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

namespace tvl {

inline constexpr const char* kDeviceIdKey = "SOFTWARE\\Halvo\\Varnecto";
inline constexpr const char* kDeviceIdValue = "DeviceId";

// The id, read once and then kept for the life of the process. Any thread.
std::string deviceId();

// The steps of deviceId() without the memory: machine store, user store, else a new id written to
// the machine store or, when that fails, the user store.
std::string resolveDeviceId();

// The stored id when it is REG_SZ, fits 63 bytes, and is exactly 32 lower-case hex characters once
// trailing NUL, CR and LF bytes are dropped.
std::optional<std::string> readDeviceIdValue(platform::RegistryStore& store);
bool writeDeviceIdValue(platform::RegistryStore& store, std::string_view id);

// 16 bytes from the kernel's random generator; from the clock and the process id only when that
// fails.
std::string generateDeviceId();

}  // namespace tvl

#endif  // APP_CORE_DEVICE_ID_H_
