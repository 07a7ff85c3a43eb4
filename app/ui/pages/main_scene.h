// The main window's scene: the frame every page shares (background, caption, the back button of
// the screens that have one, the message banner) around the page that the view state's "screen"
// names.
#ifndef APP_UI_PAGES_MAIN_SCENE_H_
#define APP_UI_PAGES_MAIN_SCENE_H_

#include <string>

#include "app/core/json.h"
#include "app/ui/toolkit/ui_scene.h"

namespace tvl {

// Appends the frame and the page of `view` to a freshly made scene.
void buildMainScene(UiScene& scene, const Json& view);

// The back button of a screen; false for screens without one.
bool backButtonForScreen(const std::string& screen, std::string* label, std::string* action,
                         std::string* payload);

}  // namespace tvl

#endif  // APP_UI_PAGES_MAIN_SCENE_H_
