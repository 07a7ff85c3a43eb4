// Writes the lines of the stock scenarios to the two data files. Built by hand against the stack
// without the system's changes when the recorded behaviour has to be renewed:
//   g++ <the test's compile flags> stock_scenarios.cc stock_scenarios_record.cc <stack library>
//   ./a.out data/stock_pacer.txt data/stock_network_controller.txt
#include <fstream>
#include <iostream>

#include "stock_scenarios.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " PACER_FILE CONTROLLER_FILE\n";
    return 2;
  }
  std::ofstream pacer(argv[1]);
  for (const auto& line : stack_test::pacerScenario())
    pacer << line << "\n";
  std::ofstream controller(argv[2]);
  for (const auto& line : stack_test::networkControllerScenario())
    controller << line << "\n";
  return pacer && controller ? 0 : 1;
}
