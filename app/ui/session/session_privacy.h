// The controller's picture of the host's privacy screen: the "prv:" replies and the once-a-second
// polling that confirms a change request or a query. UI thread only.
#ifndef APP_UI_SESSION_SESSION_PRIVACY_H_
#define APP_UI_SESSION_SESSION_PRIVACY_H_

#include <stdint.h>

#include <string_view>

namespace tvl {

void handlePrivacyReply(std::string_view text);
// Run once a second by the main window's housekeeping timer with the tick count.
void pollPrivacyState(uint64_t now);

}  // namespace tvl

#endif  // APP_UI_SESSION_SESSION_PRIVACY_H_
