#ifndef TOVRELA_TESTS_SRC_WEBRTC_CHANGES_STOCK_SCENARIOS_H_
#define TOVRELA_TESTS_SRC_WEBRTC_CHANGES_STOCK_SCENARIOS_H_

#include <string>
#include <vector>

namespace stack_test {

// Scripted runs of the stack's pacer and network controller that use only the stock interface, one
// line per observable output. Recorded once from the unmodified stack (stock_scenarios_record.cc);
// with the system's trials absent the modified stack must give the same lines.
std::vector<std::string> pacerScenario();
std::vector<std::string> networkControllerScenario();

}  // namespace stack_test

#endif  // TOVRELA_TESTS_SRC_WEBRTC_CHANGES_STOCK_SCENARIOS_H_
