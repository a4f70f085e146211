#pragma once
// The XML reader of the update configuration and the trusted-site list: a thin layer over
// pugixml with XPath selection. Texts are UTF-8; capacities count UTF-16 units, as the
// fixed-size text fields of the documents' readers do, and a text that does not fit is
// refused (false) rather than cut, so a long URL or version never turns into another one.
// Documents never expand entities or read anything beyond their own bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pugi {
class xml_document;
}

class CXMLParser {
 public:
  // Items of GetElementValues hold up to this many characters; longer ones are left out.
  static constexpr size_t kMaxListItemChars = 99;
  // Texts read as integers hold up to this many characters.
  static constexpr size_t kMaxIntegerChars = 31;
  // LoadFromFile reads files up to this size.
  static constexpr uint64_t kMaxFileBytes = 1u << 20;

  CXMLParser();
  ~CXMLParser();
  CXMLParser(const CXMLParser&) = delete;
  CXMLParser& operator=(const CXMLParser&) = delete;

  // Releases any earlier document and loads one from UTF-8 text (invalid sequences become
  // U+FFFD). False when the text is not well-formed XML.
  bool LoadFromBuffer(const char* lpcsText, size_t ulLen);
  // Reads the whole file (missing, empty, unreadable or over kMaxFileBytes: false) and loads it.
  bool LoadFromFile(const std::string& strPath);

  // Text content (all descendant text) of the first element the XPath selects. False with no
  // document, no match, a node that is not an element, or a text over ulCapacity characters.
  bool GetElementValue(const char* lpcsXPath, std::string& strOut, size_t ulCapacity);
  // The same text as a decimal integer: up to kMaxIntegerChars characters, leading digits
  // (after an optional sign and blanks) converted, anything else 0.
  bool GetElementValue(const char* lpcsXPath, int32_t& lOut);
  // Appends the text of every selected element, in document order.
  bool GetElementValues(const char* lpcsXPath, std::vector<std::string>& values);
  // The named attribute of the selected node at ulIndex. False past the end of the
  // selection, for an absent attribute or a value over ulCapacity characters.
  bool GetElementsAttribute(const char* lpcsXPath, size_t ulIndex, const char* lpcsName, std::string& strOut,
                            size_t ulCapacity);
  bool GetElementsAttribute(const char* lpcsXPath, size_t ulIndex, const char* lpcsName, int32_t& lOut);

  // How many nodes the XPath selects (0 with no document).
  size_t CountNodes(const char* lpcsXPath);

  // Decimal conversion of the integer readers.
  static int32_t TextToInteger(const std::string& text);
  // Length of a UTF-8 text in UTF-16 units.
  static size_t Utf16Length(const std::string& text);

 private:
  std::unique_ptr<pugi::xml_document> m_pDoc;
};
