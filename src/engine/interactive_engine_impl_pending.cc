// Operations of features this build does not offer yet: channels and rooms. Each keeps the
// argument checks its callers rely on and otherwise answers ERR_NOT_SUPPORTED, logging once per
// operation that it is not available.
#include <mutex>
#include <set>
#include <string>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"

namespace halvo {

int InteractiveEngineImpl::notAvailable(const char* operation) {
  static std::mutex mutex;
  static std::set<std::string>* logged = new std::set<std::string>();
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex);
    first = logged->insert(operation).second;
  }
  if (first) RTC_LOG(LS_WARNING) << operation << ": not available in this build";
  return ERR_NOT_SUPPORTED;
}

// ---- Channels and rooms. ----

int InteractiveEngineImpl::joinChannel(const std::string& token, const std::string& channelId,
                                       const std::string& userId, int callType,
                                       const ChannelMediaOptions& options) {
  return joinChannelEx(defaultConnectionId_, token, channelId, userId, callType, options, nullptr);
}

int InteractiveEngineImpl::joinChannelEx(const std::string& connectionId, const std::string& token,
                                         const std::string& channelId, const std::string& userId,
                                         int callType, const ChannelMediaOptions& options,
                                         IEngineEventHandler* handler) {
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << "Engine not initialized";
    return ERR_NOT_INITIALIZED;
  }
  if (options.separateScreenTrack != 0 && callType != CALL_TYPE_MESH) {
    RTC_LOG(LS_WARNING) << "joinChannel: separateScreenTrack 只支持 MESH,callType=" << callType;
    return ERR_NOT_SUPPORTED;
  }
  const ConnectionRef connection = ensureChannel(connectionId);
  if (handler != nullptr) HandlerSlot::setHandler(*connection->handlerSlot, handler);
  postToControlQueue([this, connection, token, channelId, userId, callType, options] {
    joinTask(connection, token, channelId, userId, callType, options);
  });
  return ERR_OK;
}

void InteractiveEngineImpl::joinTask(const ConnectionRef& connection, const std::string& /*token*/,
                                     const std::string& /*channelId*/, const std::string& /*userId*/,
                                     int /*callType*/, const ChannelMediaOptions& /*options*/) {
  notAvailable("joinChannel");
  reportConnectionError(connection, ERR_NOT_SUPPORTED, "Channels are not available in this build");
}

int InteractiveEngineImpl::leaveChannel() { return leaveChannelEx(defaultConnectionId_); }

int InteractiveEngineImpl::leaveChannelEx(const std::string& connectionId) {
  if (!findChannel(connectionId)) {
    RTC_LOG(LS_WARNING) << "leaveChannelEx: no such connection: " << connectionId;
    return ERR_INVALID_ARGUMENT;
  }
  return notAvailable("leaveChannel");
}

int InteractiveEngineImpl::renewToken(const std::string& /*token*/, int /*reserved*/,
                                      const std::string& connectionId) {
  if (!findChannel(connectionId)) {
    RTC_LOG(LS_WARNING) << "renewToken: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  return notAvailable("renewToken");
}

void InteractiveEngineImpl::applyTurnCredentials(const nlohmann::json& /*payload*/) {
  notAvailable("applyTurnCredentials");
}

}  // namespace halvo
