/*
 * Wraps one pugixml document: loading replaces the held document, and every reader selects nodes
 * by XPath through Select, so an XPath error or an absent document reads as no match. Readers
 * collect an element's descendant text (AppendText) or an attribute value, measure it in UTF-16
 * units with Utf16Length, and refuse it when it is over the caller's capacity. The integer readers
 * then convert the accepted text with TextToInteger. m_pDoc stays empty after any failed load, so
 * a reader never sees part of a rejected document.
 */
#include "updater/XMLParser.h"

#include <pugixml.hpp>

#include <climits>

#include "foundation/LogFile.h"
#include "foundation/StringConvert.h"
#include "platform/AtomicFile.h"

namespace {

// Every pugixml call that can throw (an XPath that does not compile, memory) goes through
// here; a failure is an empty selection.
pugi::xpath_node_set Select(const pugi::xml_document* pDoc, const char* lpcsXPath) {
  // A null document makes every reader fail and CountNodes return 0.
  if (pDoc == nullptr || lpcsXPath == nullptr) return {};
  try {
    return pDoc->select_nodes(lpcsXPath);
  } catch (const std::exception& e) {
    ORVA_LOG_ERROR("select_nodes(%s) failed! %s", lpcsXPath, e.what());
    return {};
  }
}

// Walks the subtree without recursion: a hostile document may nest elements deeply.
void AppendText(const pugi::xml_node& root, std::string& out) {
  // Preorder walk: the walk descends into an element's children, otherwise it climbs until a node
  // has a next sibling; for <a>x<b>y</b>z</a> the result is "xyz", and comments and processing
  // instructions add nothing.
  pugi::xml_node cur = root.first_child();
  while (cur) {
    if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata) out += cur.value();
    if (cur.type() == pugi::node_element && cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur && cur != root && !cur.next_sibling()) cur = cur.parent();
    if (!cur || cur == root) break;
    cur = cur.next_sibling();
  }
}

}  // namespace

CXMLParser::CXMLParser() = default;
CXMLParser::~CXMLParser() = default;

size_t CXMLParser::Utf16Length(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes (10xxxxxx) are not counted, and a 4-byte lead (11110xxx) counts once more
    // for its surrogate pair: "é" is 1 unit and any 4-byte character is 2.
    if ((c & 0xC0) != 0x80) ++n;   // one unit per code point ...
    if ((c & 0xF8) == 0xF0) ++n;   // ... two beyond the basic plane
  }
  return n;
}

int32_t CXMLParser::TextToInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // The magnitude is held at 2^31 so the loop never overflows and "-2147483648" still comes out
    // exact.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  // "99999999999" gives INT32_MAX, "-99999999999" gives INT32_MIN, "12ab" gives 12, and "", "abc"
  // or a lone sign give 0.
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

bool CXMLParser::LoadFromBuffer(const char* lpcsText, size_t ulLen) {
  ORVA_LOG_BEGIN();
  // The earlier document is dropped before any check, so a failed load leaves no document at all.
  m_pDoc.reset();
  if (lpcsText == nullptr || ulLen == 0) {
    ORVA_LOG_ERROR("lpcsText is NULL!");
    return false;
  }
  // The parser gets the sanitized copy, so the offset in the error log refers to that copy and not
  // to the caller's bytes.
  std::string text = CStringConvert::SanitizeUtf8(std::string_view(lpcsText, ulLen));
  auto pDoc = std::make_unique<pugi::xml_document>();
  // No DOCTYPE processing: entities are never defined, so none is ever expanded.
  pugi::xml_parse_result res =
      pDoc->load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
  if (!res) {
    ORVA_LOG_ERROR("load_buffer() failed! %s at offset %lld", res.description(), static_cast<long long>(res.offset));
    return false;
  }
  // A text with only a declaration or comments parses but has no root element, and it is refused.
  if (!pDoc->document_element()) {
    ORVA_LOG_ERROR("The document has no element!");
    return false;
  }
  m_pDoc = std::move(pDoc);
  ORVA_LOG_END();
  return true;
}

bool CXMLParser::LoadFromFile(const std::string& strPath) {
  ORVA_LOG_BEGIN();
  m_pDoc.reset();
  std::string data;
  // A nonzero result is an errno value; files over kMaxFileBytes are refused through the same
  // path.
  int err = orva::platform::ReadWholeFile(strPath, data, kMaxFileBytes);
  if (err != 0) {
    ORVA_LOG_ERROR("ReadWholeFile(%s) failed! errno=%d", strPath.c_str(), err);
    return false;
  }
  if (data.empty()) {
    ORVA_LOG_ERROR("The file %s is empty!", strPath.c_str());
    return false;
  }
  bool ok = LoadFromBuffer(data.data(), data.size());
  if (ok) ORVA_LOG_END();
  return ok;
}

bool CXMLParser::GetElementValue(const char* lpcsXPath, std::string& strOut, size_t ulCapacity) {
  pugi::xpath_node_set nodes = Select(m_pDoc.get(), lpcsXPath);
  // Only the first selected node is read; any further matches are ignored.
  if (nodes.empty()) return false;
  pugi::xml_node node = nodes.first().node();
  // An XPath that selects an attribute or a text node is refused here.
  if (node.type() != pugi::node_element) return false;
  std::string text;
  AppendText(node, text);
  // The capacity counts UTF-16 units while the log shows the byte length, so the two numbers can
  // differ.
  if (Utf16Length(text) > ulCapacity) {
    ORVA_LOG_ERROR("The text of %s is too long! length=%zu", lpcsXPath, text.size());
    return false;
  }
  // strOut is left untouched on every failure.
  strOut = std::move(text);
  return true;
}

bool CXMLParser::GetElementValue(const char* lpcsXPath, int32_t& lOut) {
  std::string text;
  if (!GetElementValue(lpcsXPath, text, kMaxIntegerChars)) return false;
  lOut = TextToInteger(text);
  return true;
}

bool CXMLParser::GetElementValues(const char* lpcsXPath, std::vector<std::string>& values) {
  // values is appended to, not cleared. The result is false only without a document; an XPath
  // error gives true with nothing added, and too-long items are skipped while the others are kept.
  if (m_pDoc == nullptr) return false;
  pugi::xpath_node_set nodes = Select(m_pDoc.get(), lpcsXPath);
  for (const pugi::xpath_node& n : nodes) {
    pugi::xml_node node = n.node();
    if (node.type() != pugi::node_element) continue;
    std::string text;
    AppendText(node, text);
    if (Utf16Length(text) > kMaxListItemChars) {
      ORVA_LOG_ERROR("An item of %s is too long and is left out! length=%zu", lpcsXPath, text.size());
      continue;
    }
    values.push_back(std::move(text));
  }
  return true;
}

size_t CXMLParser::CountNodes(const char* lpcsXPath) { return Select(m_pDoc.get(), lpcsXPath).size(); }

bool CXMLParser::GetElementsAttribute(const char* lpcsXPath, size_t ulIndex, const char* lpcsName,
                                      std::string& strOut, size_t ulCapacity) {
  if (lpcsName == nullptr) return false;
  pugi::xpath_node_set nodes = Select(m_pDoc.get(), lpcsXPath);
  // Each call evaluates the XPath again, so reading several attributes of each node repeats the
  // selection every time.
  if (ulIndex >= nodes.size()) return false;
  // A node that is not an element has no attributes, so it fails here.
  pugi::xml_attribute attr = nodes[ulIndex].node().attribute(lpcsName);
  if (!attr) return false;
  std::string value = attr.value();
  if (Utf16Length(value) > ulCapacity) {
    ORVA_LOG_ERROR("The attribute %s of %s is too long! length=%zu", lpcsName, lpcsXPath, value.size());
    return false;
  }
  strOut = std::move(value);
  return true;
}

bool CXMLParser::GetElementsAttribute(const char* lpcsXPath, size_t ulIndex, const char* lpcsName, int32_t& lOut) {
  std::string text;
  if (!GetElementsAttribute(lpcsXPath, ulIndex, lpcsName, text, kMaxIntegerChars)) return false;
  lOut = TextToInteger(text);
  return true;
}
