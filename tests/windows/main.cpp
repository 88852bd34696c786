// The Windows-build test program: loads the module as the host does and runs
// the case groups named on the command line under Wine.
//   vorlix-wine-tests --module=Z:\...\vorlix.tvz [--server=Z:\...\testsapi.dll]
//                     [--output=Z:\...\folder] group...
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "host.h"

int main(int argc, char** argv) {
  std::vector<char*> groups;
  groups.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--module=", 0) == 0) {
      wt::Options().module = a.substr(9);
    } else if (a.rfind("--server=", 0) == 0) {
      wt::Options().server = a.substr(9);
    } else if (a.rfind("--output=", 0) == 0) {
      wt::Options().output = a.substr(9);
    } else {
      groups.push_back(argv[i]);
    }
  }
  return wt::RunGroups(static_cast<int>(groups.size()), groups.data());
}
