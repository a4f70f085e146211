// Fuzz entry point: bytes a web server may send as the trusted-site list. Nothing may crash or
// hang, and every entry taken must pass the checks by itself, within the cap.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/ORVATrustedSites.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> domains, addresses;
  OrvaParseTrustedSiteList(data, size, domains, addresses);
  if (domains.size() > kOrvaMaxTrustedSiteEntries || addresses.size() > kOrvaMaxTrustedSiteEntries) std::abort();
  for (const auto& d : domains)
    if (!OrvaIsTrustedSiteDomain(d)) std::abort();
  for (const auto& a : addresses)
    if (!OrvaIsTrustedSiteAddress(a)) std::abort();
  return 0;
}
