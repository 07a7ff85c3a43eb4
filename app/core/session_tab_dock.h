// Placement of the session tab dock: the small tab on an edge of the session window (or floating
// as a ball) that the user can drag to another edge.
//
// Lengths are DIPs of the session window's client area, times seconds of the performance counter.
// The overlay window that carries the tab presses, moves and releases through this record; the
// dock renderer animates between edges from it. UI thread only.
#ifndef APP_CORE_SESSION_TAB_DOCK_H_
#define APP_CORE_SESSION_TAB_DOCK_H_

#include <stdint.h>

#include <string>
#include <string_view>

namespace tvl {

struct SessionTabDockState {
  static constexpr uint32_t kTop = 0;
  static constexpr uint32_t kRight = 1;
  static constexpr uint32_t kBottom = 2;
  static constexpr uint32_t kLeft = 3;
  static constexpr uint32_t kFloating = 4;

  static constexpr double kThickness = 28;       // of a docked tab
  static constexpr double kSideLength = 98;      // of a tab on the left or right edge
  static constexpr double kBallSize = 46;        // the floating ball, square
  static constexpr double kSnapDistance = 46;    // farther from every edge leaves the tab floating
  static constexpr double kDragThreshold = 4;    // movement that turns a press into a drag
  static constexpr double kTearOffDistance = 118;
  static constexpr double kDefaultTabLength = 168;

  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  };

  uint32_t edge = kTop;
  int32_t fromEdge = 4;  // edge at the start of the current drag; 4 when no transition runs
  double fracX = 0.5;    // the tab's anchor as fractions of the window's width and height
  double fracY = 0;
  double pressX = 0;  // pointer at the press
  double pressY = 0;
  double startX = 0;  // centre of the tab at the press
  double startY = 0;
  double posX = 0;  // current centre while dragging
  double posY = 0;
  double anchorX = 0;  // point on the old edge where the tab sat at the press
  double anchorY = 0;
  double width = 1;  // client size of the session window
  double height = 1;
  double tabLength = kDefaultTabLength;  // on the top and bottom edges
  double tearOffTime = -1;  // the drag pulled the tab off its edge, or snapped it to another; < 0 none
  double dockedTime = -1;   // last snap to an edge; < 0 when floating or animations are off
  uint8_t pressed = 0;
  uint8_t dragging = 0;
  uint8_t noAnimation = 0;

  // The values of a newly created session window.
  void reset();

  // The tab's rectangle for drawing and hit-testing, clamped into the client area.
  Rect tabRect() const;

  // Ends a press: after a real drag, snaps the tab to the nearest edge (top, right, bottom, left
  // win ties in that order) or leaves it floating when that edge is farther than kSnapDistance.
  void finishDrag(double now);

  // Applies the stored "SessionTabDock" setting, "edge fracX fracY": an integer 0 to 4 and two
  // numbers within [0, 1]. Anything else changes nothing and gives false.
  bool applyPlacementSetting(std::string_view text);
  // The setting text of the current placement, numbers with six significant digits.
  std::string placementSettingText() const;
};

}  // namespace tvl

#endif  // APP_CORE_SESSION_TAB_DOCK_H_
