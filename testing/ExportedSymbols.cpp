/*
 * Lists what nm -D --defined-only prints for a library, keeping the third field of each line
 * except entries of type "A". The set is empty when nm exits with a nonzero code.
 */
#include "testing/ExportedSymbols.h"

#include <sstream>

#include "testing/ChildProcess.h"

namespace orva::testing {

std::set<std::string> ExportedSymbols(const std::string& libraryPath) {
  std::string out;
  std::set<std::string> names;
  if (RunProgram({"nm", "-D", "--defined-only", libraryPath}, out) != 0) return names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string addr, type, name;
    if (fields >> addr >> type >> name && type != "A") names.insert(name);
  }
  return names;
}

}  // namespace orva::testing
