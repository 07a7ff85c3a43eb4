/*
 * Turns a reply body into typed optional values, field by field, and applies nothing itself. A
 * field that is missing or of the wrong JSON type is skipped without rejecting the rest; only a
 * body that is not a JSON object fails as a whole.
 */
#include "runtime/remote_config_reply.h"

#include <cmath>

#include "rtc_base/logging.h"

namespace halvo::internal {

using nlohmann::json;

std::optional<RemoteConfigReply> readRemoteConfigReply(const std::string& body, int64_t unixSeconds) {
  // With exceptions off, malformed text yields a discarded value, which the object test below
  // rejects.
  const json root = json::parse(body, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (!root.is_object()) return std::nullopt;
  RemoteConfigReply reply;
  if (const auto it = root.find("version"); it != root.end()) {
    // Tested first because the library's integer test also accepts unsigned numbers. Large values
    // keep their low 32 bits, so 4294967297 becomes 1; fractions and strings leave 0.
    if (it->is_number_unsigned()) {
      reply.version = static_cast<int32_t>(static_cast<uint32_t>(it->get<uint64_t>()));
    } else if (it->is_number_integer()) {
      reply.version = static_cast<int32_t>(static_cast<uint32_t>(it->get<int64_t>()));
    }
  }

  if (const auto runtime = root.find("runtime"); runtime != root.end() && runtime->is_object()) {
    if (const auto it = runtime->find("force_software_decoder"); it != runtime->end() && it->is_boolean()) {
      reply.forceSoftwareDecoder = it->get<bool>();
    }
    if (const auto persist = runtime->find("log_persist"); persist != runtime->end() && persist->is_boolean()) {
      bool enabled = persist->get<bool>();
      const auto expire = runtime->find("log_persist_expire_at");
      if (enabled && expire != runtime->end() && expire->is_number()) {
        // Compared as a double so that no value (huge, fractional, NaN) overflows a conversion.
        const double expire_at = std::trunc(expire->get<double>());
        // The expiry second itself still counts as valid: at 1000, an expiry of 1000 stays
        // enabled, while 999.9 is cut to 999 and switches persistence off.
        if (expire_at < static_cast<double>(unixSeconds)) {
          enabled = false;
          RTC_LOG(LS_INFO) << "[RemoteConfig] log_persist 已过期，关闭落盘";
        }
      }
      const auto level = runtime->find("log_persist_level");
      // Set even when expired, so that the caller receives an explicit "off".
      reply.logPersistence = RemoteConfigReply::LogPersistence{
          enabled, level != runtime->end() && level->is_string() ? level->get<std::string>() : std::string()};
    }
    reply.runtime = *runtime;
  }

  if (const auto sample = root.find("qoeSample"); sample != root.end() && sample->is_object()) {
    if (const auto fields = sample->find("qoe_custom_fields"); fields != sample->end() && fields->is_string()) {
      reply.qoeCustomFields = fields->get<std::string>();
    }
    // A copy, since root ends with this function.
    reply.qoePolicy = std::make_shared<const json>(*sample);
  }
  return reply;
}

}  // namespace halvo::internal
