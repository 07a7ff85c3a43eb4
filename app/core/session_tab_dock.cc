#include "app/core/session_tab_dock.h"

#include <algorithm>
#include <locale>
#include <sstream>

namespace tvl {

void SessionTabDockState::reset() {
  *this = SessionTabDockState();
}

SessionTabDockState::Rect SessionTabDockState::tabRect() const {
  Rect rect;
  if (edge == kFloating) {
    rect.width = std::min(kBallSize, width);
    rect.height = std::min(kBallSize, height);
  } else if (edge == kLeft || edge == kRight) {
    rect.width = std::min(kThickness, width);
    rect.height = std::min(kSideLength, height);
  } else {
    rect.width = std::min(tabLength, width);
    rect.height = std::min(kThickness, height);
  }
  rect.x = std::clamp(width * fracX - rect.width / 2, 0.0, std::max(0.0, width - rect.width));
  rect.y = std::clamp(height * fracY - rect.height / 2, 0.0, std::max(0.0, height - rect.height));
  return rect;
}

void SessionTabDockState::finishDrag(double now) {
  pressed = 0;
  if (!dragging) return;
  dragging = 0;

  const double distances[] = {posY, width - posX, height - posY, posX};
  uint32_t nearest = kTop;
  for (uint32_t candidate = kRight; candidate <= kLeft; ++candidate) {
    if (distances[candidate] < distances[nearest]) nearest = candidate;
  }
  edge = distances[nearest] > kSnapDistance ? kFloating : nearest;

  double x = posX;
  double y = posY;
  switch (edge) {
    case kLeft: x = 0; break;
    case kRight: x = width; break;
    case kTop: y = 0; break;
    case kBottom: y = height; break;
    default: break;
  }
  fracX = x / std::max(width, 1.0);
  fracY = y / std::max(height, 1.0);

  dockedTime = (edge == kFloating || noAnimation) ? -1 : now;

  if (tearOffTime < 0) {
    // Snapping straight to another edge animates from the old one, as a tear-off would.
    if (fromEdge != 4 && static_cast<uint32_t>(fromEdge) != edge && !noAnimation) tearOffTime = now;
    if (tearOffTime < 0) fromEdge = 4;
  }
}

bool SessionTabDockState::applyPlacementSetting(std::string_view text) {
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  int stored_edge = -1;
  double x = -1;
  double y = -1;
  if (!(in >> stored_edge >> x >> y)) return false;
  if (stored_edge < 0 || stored_edge > 4 || !(x >= 0 && x <= 1) || !(y >= 0 && y <= 1)) return false;
  edge = static_cast<uint32_t>(stored_edge);
  fracX = x;
  fracY = y;
  return true;
}

std::string SessionTabDockState::placementSettingText() const {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << edge << ' ' << fracX << ' ' << fracY;
  return out.str();
}

}  // namespace tvl
