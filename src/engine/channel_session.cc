#include "engine/channel_session.h"

#include <utility>

namespace halvo {

ChannelSession::ChannelSession(std::string id)
    : connectionId(std::move(id)),
      mediaOptions(std::make_shared<const ChannelMediaOptions>()),
      roomSync(connectionId),
      callState(std::make_unique<ChannelCallState>()),
      identity(std::make_shared<const Identity>()),
      handlerSlot(internal::CallbackSlot<IEngineEventHandler>::makeState()),
      statsSnapshot(std::make_shared<const CallStatsSnapshot>()) {}

}  // namespace halvo
