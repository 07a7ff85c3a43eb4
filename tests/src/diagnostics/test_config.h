#ifndef TOVRELA_TESTS_SRC_DIAGNOSTICS_TEST_CONFIG_H_
#define TOVRELA_TESTS_SRC_DIAGNOSTICS_TEST_CONFIG_H_

#include <string>

namespace halvo::diagnostics {

// The internal configuration file of this test program. It exists (holding "{}") before any test
// runs, because the library settles on a configuration file once per process; a test that needs
// settings writes them and puts "{}" back afterwards.
class TestConfig {
 public:
  explicit TestConfig(const std::string& json);
  ~TestConfig();
  TestConfig(const TestConfig&) = delete;
  TestConfig& operator=(const TestConfig&) = delete;
};

}  // namespace halvo::diagnostics

#endif  // TOVRELA_TESTS_SRC_DIAGNOSTICS_TEST_CONFIG_H_
