#ifndef TOVRELA_SRC_QOE_QOE_RECORD_H_
#define TOVRELA_SRC_QOE_QOE_RECORD_H_

#include <cstddef>
#include <string>

#include "internal/device_info.h"

namespace halvo::qoe {

// The custom QoE fields the service accepts: a process-wide set, absent until the remote
// configuration delivers one. Any thread may call these.
//
// Replaces the set with the comma-separated names of `text` (each trimmed of blanks, tabs, CR
// and LF; empty pieces skipped). An empty text gives an empty set, which allows no custom field.
void setQoeCustomFieldAllowList(const std::string& text);
// True only while a set exists and holds `key` exactly.
bool isQoeCustomFieldAllowed(const std::string& key);
// Names in the current set, 0 when there is none; creates the set's storage on first use.
size_t qoeCustomFieldAllowListSize();

// The install id in use for `app`: the id stored in the install id file, or a new one written
// there. Under the process-wide install-id lock, so concurrent callers agree on one id.
std::string currentInstallId(const internal::HostAppInfo& app);

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_RECORD_H_
