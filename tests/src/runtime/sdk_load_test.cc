#include <string>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"

namespace halvo::internal {
namespace {

// A program that links libTovrelaSDK.so, or opens it with dlopen, keeps computing as before:
// nothing the library loads may switch flush-to-zero or denormals-are-zero for its thread.
TEST(SdkLoadTest, LinkingOrOpeningTheLibraryKeepsTheCallersFloatingPointState) {
  const test_support::ToolResult linked = test_support::runTool({TOVRELA_FP_STATE_LINKED});
  EXPECT_TRUE(linked.ok()) << linked.output;
  for (const char* start : {"initial", "ftz"}) {
    SCOPED_TRACE(start);
    const test_support::ToolResult opened =
        test_support::runTool({TOVRELA_FP_STATE_DLOPEN, TOVRELA_SDK_LIBRARY, start});
    EXPECT_TRUE(opened.ok()) << opened.output;
  }
}

}  // namespace
}  // namespace halvo::internal
