// Compares a painted picture with a reviewed PNG in tests/app/ui/golden.
#ifndef TESTS_APP_UI_GOLDEN_IMAGE_H_
#define TESTS_APP_UI_GOLDEN_IMAGE_H_

#include <string>

#include <gtest/gtest.h>

typedef struct _cairo_surface cairo_surface_t;

namespace tvl {

// Success when at most 0.5 % of the pixels differ by more than 40 in a channel (font rendering
// may move by a fraction of a pixel between library versions). On failure the actual picture and
// a diff (differing pixels red) are written beside the build's golden-out folder. With
// TOVRELA_UPDATE_GOLDENS=1 the golden is rewritten and the check passes.
::testing::AssertionResult matchesGolden(cairo_surface_t* picture, const std::string& name);

}  // namespace tvl

#endif  // TESTS_APP_UI_GOLDEN_IMAGE_H_
