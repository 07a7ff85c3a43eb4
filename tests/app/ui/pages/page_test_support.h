// Reading built scenes and painting them offscreen for the page tests.
#ifndef TESTS_APP_UI_PAGES_PAGE_TEST_SUPPORT_H_
#define TESTS_APP_UI_PAGES_PAGE_TEST_SUPPORT_H_

#include <string>
#include <vector>

#include "app/ui/toolkit/ui_scene.h"

typedef struct _cairo_surface cairo_surface_t;

namespace tvl_test {

std::vector<std::string> sceneTexts(const tvl::UiScene& scene);
bool hasText(const tvl::UiScene& scene, const std::string& text);
const tvl::UiDrawOp* textOp(const tvl::UiScene& scene, const std::string& text);
// The first button with that label, or null.
const tvl::UiButton* buttonLabelled(const tvl::UiScene& scene, const std::string& label);
const tvl::UiButton* buttonWithAction(const tvl::UiScene& scene, const std::string& action);
int countButtons(const tvl::UiScene& scene, const std::string& action);
// The main window's 1120 x 760 picture at 96 DPI; the caller destroys it.
cairo_surface_t* paintScene(const tvl::UiScene& scene, int width = 1120, int height = 760);

}  // namespace tvl_test

#endif  // TESTS_APP_UI_PAGES_PAGE_TEST_SUPPORT_H_
