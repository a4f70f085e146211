#include "foundation/ORVASecret.h"

#include "foundation/Buffer.h"

COrvaSecret& COrvaSecret::operator=(COrvaSecret&& other) noexcept {
  if (this != &other) {
    Wipe();
    m_bytes = std::move(other.m_bytes);
    other.m_bytes.clear();
  }
  return *this;
}

void COrvaSecret::Assign(std::string_view text) {
  if (!m_bytes.empty() && text.data() >= m_bytes.data() && text.data() < m_bytes.data() + m_bytes.size()) {
    COrvaSecret copy(text);  // its own text: copied before the wipe
    *this = std::move(copy);
    return;
  }
  Wipe();
  if (text.empty()) return;
  std::vector<char> bytes;
  bytes.reserve(text.size() + 1);
  bytes.assign(text.begin(), text.end());
  bytes.push_back('\0');
  m_bytes = std::move(bytes);
}

void COrvaSecret::Wipe() {
  OrvaSecureZero(m_bytes.data(), m_bytes.capacity());
  std::vector<char>().swap(m_bytes);
}

COrvaSecret OrvaTakeSecret(std::string& s) {
  COrvaSecret secret{std::string_view(s)};
  OrvaWipeString(s);
  return secret;
}

void OrvaWipeString(std::string& s) {
  // Growing to the capacity makes the whole buffer part of the string, so it may be written.
  s.resize(s.capacity());
  OrvaSecureZero(s.data(), s.size());
  s.clear();
}

void OrvaWipeJson(Json::Value& root) {
  switch (root.type()) {
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // The characters live in the value's own allocation: wiped there, not through a copy.
      if (root.getString(&begin, &end) && begin != nullptr && end > begin)
        OrvaSecureZero(const_cast<char*>(begin), static_cast<size_t>(end - begin));
      break;
    }
    case Json::arrayValue:
    case Json::objectValue:
      for (Json::Value& member : root) OrvaWipeJson(member);
      break;
    default:
      break;
  }
}
