#pragma once
// The keys of the authority's own certificate hierarchy that the chain check accepts for an
// issuing or root certificate. The machine-wide string AuthorityKeys (hexadecimal keys
// separated by ";") replaces the compiled-in lists when it is present; entries that are not
// hexadecimal are ignored. Keys are compared ignoring case.
#include <memory>
#include <string>
#include <vector>

namespace orva::cert {

// The accepted keys as lower-case hexadecimal text. The setting is read again whenever the
// machine settings file has changed (see ORVAFileCache.h), so a change is seen at once.
std::shared_ptr<const std::vector<std::string>> AcceptedAuthorityKeys();

}  // namespace orva::cert
