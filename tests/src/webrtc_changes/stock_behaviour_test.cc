// With the system's trials absent, the modified pacer and network controller give the outputs that
// the unmodified stack gave for the same scripted runs (recorded in data/).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "stock_scenarios.h"

namespace {

std::vector<std::string> readLines(const std::string& name) {
  std::ifstream in(std::string(TOVRELA_WEBRTC_CHANGES_DATA) + "/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

void expectSameLines(const std::vector<std::string>& recorded, const std::vector<std::string>& now) {
  ASSERT_FALSE(recorded.empty());
  const size_t common = std::min(recorded.size(), now.size());
  for (size_t i = 0; i < common; ++i)
    ASSERT_EQ(now[i], recorded[i]) << "first difference at line " << i + 1;
  EXPECT_EQ(now.size(), recorded.size());
}

TEST(StockBehaviourTest, PacerSendsAsTheUnmodifiedStack) {
  expectSameLines(readLines("stock_pacer.txt"), stack_test::pacerScenario());
}

TEST(StockBehaviourTest, NetworkControllerDecidesAsTheUnmodifiedStack) {
  expectSameLines(readLines("stock_network_controller.txt"), stack_test::networkControllerScenario());
}

}  // namespace
