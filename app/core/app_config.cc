#include "app/core/app_config.h"

namespace tvl {

AppConfig& appConfig() {
  static AppConfig* const config = new AppConfig();
  return *config;
}

}  // namespace tvl
