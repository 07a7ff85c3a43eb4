#ifndef TOVRELA_SRC_RUNTIME_REMOTE_CONFIG_REPLY_H_
#define TOVRELA_SRC_RUNTIME_REMOTE_CONFIG_REPLY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halvo::internal {

// What an accepted configuration reply asks for, in the terms of the environment's effects.
struct RemoteConfigReply {
  struct LogPersistence {
    bool enabled = false;  // false too once "log_persist_expire_at" has passed
    std::string level;
  };
  int version = 0;
  std::optional<bool> forceSoftwareDecoder;
  std::optional<LogPersistence> logPersistence;  // only with a runtime object
  std::optional<nlohmann::json> runtime;         // the "runtime" object, when the reply has one
  std::optional<std::string> qoeCustomFields;
  std::shared_ptr<const nlohmann::json> qoePolicy;  // the "qoeSample" object; null: none
};

// Reads a configuration reply's body; nothing when it is not a JSON object. `unixSeconds` is the
// wall clock the expiry of remote log persistence is judged by.
std::optional<RemoteConfigReply> readRemoteConfigReply(const std::string& body, int64_t unixSeconds);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_RUNTIME_REMOTE_CONFIG_REPLY_H_
