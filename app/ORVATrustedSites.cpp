/*
 * Reads a trusted-site list from an XML buffer with pugixml and appends the valid host names and
 * addresses to the caller's vectors, which are never cleared first. Every node's text is trimmed
 * and then checked by itself. A refused entry is logged in a printable form and skipped. Only a
 * parse failure or an XPath error returns the XML error code; a list whose entries are all refused
 * still returns success.
 */
#include "app/ORVATrustedSites.h"

#include <arpa/inet.h>

#include <pugixml.hpp>

#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"

namespace {

// Caps both the length of an accepted entry and the logged copy of a refused one.
constexpr size_t kMaxListItemChars = 99;

// An empty or all-blank string becomes empty, and both checks refuse that.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A refused entry as a log line may show it: printable ASCII, the rest as "?", cut short.
std::string Printable(const std::string& s) {
  std::string out;
  // Bytes of 0x7F and above, such as UTF-8 sequences, become '?' whether char is signed or not.
  for (char c : s.substr(0, kMaxListItemChars)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return out;
}

}  // namespace

bool OrvaIsTrustedSiteDomain(const std::string& strDomain) {
  if (strDomain.empty() || strDomain.size() > kMaxListItemChars) return false;
  size_t labels = 0, start = 0;
  std::string last;
  // Because of `<=`, a leading or trailing dot yields an empty label, which is refused: "a.b."
  // fails on its last label.
  while (start <= strDomain.size()) {
    size_t dot = strDomain.find('.', start);
    std::string label = strDomain.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++labels;
    last = label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Two labels at least, and a name that is not an address written as one.
  return labels >= 2 && last.find_first_not_of("0123456789") != std::string::npos;
}

bool OrvaIsTrustedSiteAddress(const std::string& strAddress) {
  if (strAddress.empty() || strAddress.size() > kMaxListItemChars) return false;
  // 16 bytes holds an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, strAddress.c_str(), buf) == 1 || inet_pton(AF_INET6, strAddress.c_str(), buf) == 1;
}

uint32_t OrvaParseTrustedSiteList(const uint8_t* pbData, size_t ulLen, std::vector<std::string>& domains,
                                  std::vector<std::string>& addresses) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(pbData, ulLen, pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    ORVA_LOG_ERROR("LoadFromBuffer() failed! ulRes=0x%x", ORVA_E_XML_PARSE);
    return ORVA_E_XML_PARSE;
  }
  // Pairs each XPath with its check and its output, so both lists run through one loop.
  struct Selection {
    const char* xpath;
    bool (*valid)(const std::string&);
    std::vector<std::string>* out;
  } selections[] = {{"//TrustedsiteListURL/URL", OrvaIsTrustedSiteDomain, &domains},
                    {"//TrustedsiteListIP/IP", OrvaIsTrustedSiteAddress, &addresses}};
  for (const auto& s : selections) {
    pugi::xpath_node_set nodes;
    try {
      nodes = doc.select_nodes(s.xpath);
    } catch (const pugi::xpath_exception&) {
      ORVA_LOG_ERROR("GetElementValues() failed! ulRes=0x%x", ORVA_E_XML_PARSE);
      return ORVA_E_XML_PARSE;
    }
    size_t taken = 0;
    for (const auto& n : nodes) {
      std::string item = Trim(n.node().child_value());
      if (!s.valid(item)) {
        ORVA_LOG_ERROR("Refused entry of the trusted-site list: %s", Printable(item).c_str());
        continue;
      }
      // Only valid entries count, and each list has its own counter; the 257th valid entry ends
      // that list.
      if (++taken > kOrvaMaxTrustedSiteEntries) {
        ORVA_LOG_ERROR("The trusted-site list has more than %zu entries of %s; the rest is left out.",
                       kOrvaMaxTrustedSiteEntries, s.xpath);
        break;
      }
      s.out->push_back(item);
    }
  }
  return ORVA_OK;
}
