#pragma once
// The trusted-site list ("DN.xml"): the authority's host names under
// //TrustedsiteListURL/URL and its addresses under //TrustedsiteListIP/IP. The document
// comes from the network, so every entry is checked before anything is done with it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// At most this many host names and this many addresses are taken from one list.
inline constexpr size_t kOrvaMaxTrustedSiteEntries = 256;

// A host name: letters, digits and hyphens in labels of 1 to 63 characters (no hyphen at
// either end), at least two labels, the last not all digits, 99 characters at most.
bool OrvaIsTrustedSiteDomain(const std::string& strDomain);
// An IPv4 or IPv6 address (no ranges, no wildcards), 99 characters at most.
bool OrvaIsTrustedSiteAddress(const std::string& strAddress);

// Parses the UTF-8 document and appends its valid entries (blanks around them trimmed);
// invalid entries are logged and left out. 0, or 0x8100001C when the document is not XML.
uint32_t OrvaParseTrustedSiteList(const uint8_t* pbData, size_t ulLen, std::vector<std::string>& domains,
                                  std::vector<std::string>& addresses);
