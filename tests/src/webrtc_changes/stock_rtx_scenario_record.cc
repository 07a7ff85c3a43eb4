// Writes the lines of the stock RTX and FlexFEC scenario to a data file. Built by hand against the
// stack without the system's changes when the recorded behaviour has to be renewed:
//   g++ <the test's compile flags> rtx_fec_rig.cc stock_rtx_scenario.cc \
//       stock_rtx_scenario_record.cc <stack library>
//   ./a.out data/stock_rtx_fec.txt
#include <fstream>
#include <iostream>

#include "stock_rtx_scenario.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " FILE\n";
    return 2;
  }
  std::ofstream out(argv[1]);
  for (const auto& line : stack_test::rtxFecScenario())
    out << line << "\n";
  return out ? 0 : 1;
}
