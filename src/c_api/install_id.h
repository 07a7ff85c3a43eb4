#ifndef TOVRELA_SRC_C_API_INSTALL_ID_H_
#define TOVRELA_SRC_C_API_INSTALL_ID_H_

#include <string>

namespace halvo::capi {

// The install id the library reports: the id set through the interface, else the stored one (made
// and stored when there is none). Sessions start using it with the telemetry; until then no id is
// ever in use, so setting one is never refused for that. Any thread.
std::string currentInstallId();

// Sets the install id: 0 stored (or unchanged), 1 malformed, 3 not stored. `reason` gets the refusal text. Any thread.
int setInstallId(const std::string& id, std::string* reason);

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_INSTALL_ID_H_
