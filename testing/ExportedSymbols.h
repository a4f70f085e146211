#pragma once
// What a shared library shows to the programs that load it.
#include <set>
#include <string>

namespace orva::testing {

// The symbols a shared library defines and exports (`nm -D --defined-only`, without the
// version nodes of a version script); empty when nm cannot read it.
std::set<std::string> ExportedSymbols(const std::string& libraryPath);

}  // namespace orva::testing
