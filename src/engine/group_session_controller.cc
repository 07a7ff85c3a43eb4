#include "engine/group_session_controller.h"

namespace halvo {

void GroupSessionController::dispose() { disposed_.store(true); }

GroupSessionController::Stats GroupSessionController::collectStats() { return Stats(); }

std::vector<GroupSessionController::Participant> GroupSessionController::getParticipants() {
  return {};
}

void GroupSessionController::setPublishBitrateKbps(int kbps) {
  if (kbps > 0) publishBitrateKbps_.store(kbps);
}

void GroupSessionController::setSendGateOpen(bool open) { sendGateOpen_.store(open); }

}  // namespace halvo
