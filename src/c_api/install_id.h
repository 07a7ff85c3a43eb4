#ifndef TOVRELA_SRC_C_API_INSTALL_ID_H_
#define TOVRELA_SRC_C_API_INSTALL_ID_H_

#include <string>

namespace halvo::capi {

// The install id the library reports: the id in use by the telemetry, else the one set through the
// interface, else the stored one (made and stored when there is none). Any thread.
std::string currentInstallId();

// Sets the install id: 0 stored (or unchanged), 1 malformed, 2 another id already in use, 3 not stored. `reason` gets the refusal text. Any thread.
int setInstallId(const std::string& id, std::string* reason);

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_INSTALL_ID_H_
