// Scenes of the controller's session chrome: the toolbar, the session panel, the toast and the
// move-window bar. Pure functions of the session view state (a Json object); they keep nothing.
#ifndef APP_UI_SESSION_SESSION_SCENES_H_
#define APP_UI_SESSION_SESSION_SCENES_H_

#include <string>

#include "app/core/json.h"
#include "app/ui/toolkit/ui_scene.h"

namespace tvl {

// `width`: the toolbar window's width in DIPs (706 at full width); x positions and widths scale
// with width / 706.
void buildSessionToolbarScene(UiScene& scene, const Json& state, float width);
void buildSessionPanelScene(UiScene& scene, const Json& state);
void buildToastScene(UiScene& scene, const std::string& text);
void buildMoveWindowBarScene(UiScene& scene, const std::string& label, bool can_move);
// A title and a row of option buttons ({"title", "value"} objects); the option equal to
// `current` is primary.
void buildChoiceRow(UiScene& scene, float y, const std::string& title, const Json& options,
                    const Json& current, const std::string& action, bool enabled);
// True for an empty array or object and for every value of another kind.
bool jsonIsEmpty(const Json& value);

}  // namespace tvl

#endif  // APP_UI_SESSION_SESSION_SCENES_H_
