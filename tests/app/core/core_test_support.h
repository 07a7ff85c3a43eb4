// Fixtures of the application-core tests: an HMAC computed without the code under test.
#ifndef TESTS_APP_CORE_CORE_TEST_SUPPORT_H_
#define TESTS_APP_CORE_CORE_TEST_SUPPORT_H_

#include <string>
#include <string_view>

namespace tvl_test {

// HMAC-SHA-256 built from the SHA-256 digest by the textbook construction, to check the
// application's HMAC against.
std::string independentHmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace tvl_test

#endif  // TESTS_APP_CORE_CORE_TEST_SUPPORT_H_
