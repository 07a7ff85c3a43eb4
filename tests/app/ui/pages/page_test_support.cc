/*
 * Lets page tests ask what a built scene contains and turn it into pixels without a window.
 * Lookups scan the draw ops or buttons in scene order, match whole strings exactly, and return the
 * first hit or null. Painting sends the scene through the real surface class into an image in
 * memory.
 */
#include "tests/app/ui/pages/page_test_support.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/toolkit/ui_surface.h"

namespace tvl_test {

std::vector<std::string> sceneTexts(const tvl::UiScene& scene) {
  std::vector<std::string> texts;
  for (const tvl::UiDrawOp& op : scene.ops) {
    if (op.kind == tvl::UiDrawOp::kText) texts.push_back(op.text.text);
  }
  return texts;
}

// The pointer leads into the scene's own list, so it is good only while that scene lives and is
// not rebuilt.
const tvl::UiDrawOp* textOp(const tvl::UiScene& scene, const std::string& text) {
  for (const tvl::UiDrawOp& op : scene.ops) {
    if (op.kind == tvl::UiDrawOp::kText && op.text.text == text) return &op;
  }
  return nullptr;
}

bool hasText(const tvl::UiScene& scene, const std::string& text) {
  return textOp(scene, text) != nullptr;
}

const tvl::UiButton* buttonLabelled(const tvl::UiScene& scene, const std::string& label) {
  for (const tvl::UiButton& button : scene.buttons) {
    if (button.label == label) return &button;
  }
  return nullptr;
}

const tvl::UiButton* buttonWithAction(const tvl::UiScene& scene, const std::string& action) {
  for (const tvl::UiButton& button : scene.buttons) {
    if (button.action == action) return &button;
  }
  return nullptr;
}

int countButtons(const tvl::UiScene& scene, const std::string& action) {
  int count = 0;
  for (const tvl::UiButton& button : scene.buttons) count += button.action == action;
  return count;
}

cairo_surface_t* paintScene(const tvl::UiScene& scene, int width, int height) {
  tvl::setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(picture);
  tvl::UiSurface surface;
  // A clock stuck at 0 makes anything painted by time come out the same in every run.
  surface.setClock([] { return uint64_t{0}; });
  // A failed paint marks the test as failed but still returns the picture, so the caller always
  // has a surface to destroy.
  EXPECT_TRUE(surface.paint(cr, scene, 96));
  cairo_destroy(cr);
  return picture;
}

}  // namespace tvl_test
