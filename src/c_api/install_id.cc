#include "c_api/install_id.h"

#include "internal/device_info.h"
#include "qoe/qoe_record.h"

namespace halvo::capi {

std::string currentInstallId() { return qoe::currentInstallId(internal::queryHostAppInfo()); }

int setInstallId(const std::string& id, std::string* reason) { return qoe::setInstallId(id, reason); }

}  // namespace halvo::capi
