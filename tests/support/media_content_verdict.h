#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_VERDICT_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_VERDICT_H_

#include <string>

#include "tests/support/media_content_check.h"

namespace test_support {

// Holds a content test to the verdict on one of its paths (`what`: "at ben", say): a judged run
// fails the test on every goal it missed; a run not judged fails it only on the goals no load
// excuses and returns false, and the test then skips (GTEST_SKIP() in its own body) with the verdict, which names the evidence
// and the caps it went past. Either way the verdict is printed and kept as the test's property,
// and, where TOVRELA_CONTENT_VERDICTS names a folder (scripts/test sets it), a line for the run's
// closing count is written there.
bool holdContent(const std::string& what, const ContentVerdict& verdict);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_VERDICT_H_
