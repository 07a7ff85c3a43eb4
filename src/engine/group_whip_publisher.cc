#include "engine/group_media_links.h"

namespace halvo {

// This build has no WHIP pusher: group publishing reports that its publisher cannot start.
std::unique_ptr<GroupPublisher> createWhipGroupPublisher() { return nullptr; }

}  // namespace halvo
