#pragma once
// Secrets in memory: PINs on their way from a page's request or a PIN dialog to the token,
// and the buffers that carried a request. A secret's bytes are wiped wherever they were
// held, whatever became of them.
//
// COrvaSecret owns one text in a buffer allocated once at its exact size: no growth leaves
// a stale copy behind, a move hands the buffer over without copying it (unlike a short
// std::string, whose characters a move leaves in the source), and the bytes are wiped when
// the secret goes. Built from a std::string it copies the text (the caller still
// wipes that string); OrvaTakeSecret takes the text and wipes the string at once.
#include <json/json.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class COrvaSecret {
 public:
  COrvaSecret() = default;
  // Implicit, so a caller holding a std::string passes it as it did before.
  COrvaSecret(const std::string& text) { Assign(text); }  // NOLINT(google-explicit-constructor)
  COrvaSecret(const char* text) { Assign(text != nullptr ? std::string_view(text) : std::string_view()); }  // NOLINT
  explicit COrvaSecret(std::string_view text) { Assign(text); }
  COrvaSecret(COrvaSecret&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.m_bytes.clear(); }
  COrvaSecret& operator=(COrvaSecret&& other) noexcept;
  // A copy is a secret of its own, wiped when it goes.
  COrvaSecret(const COrvaSecret& other) { Assign(other.view()); }
  COrvaSecret& operator=(const COrvaSecret& other) {
    if (this != &other) Assign(other.view());
    return *this;
  }
  ~COrvaSecret() { Wipe(); }

  // Replaces the text (the old one is wiped first).
  void Assign(std::string_view text);
  // Wipes the text; the secret is empty afterwards.
  void Wipe();

  // The text, NUL-terminated ("" when empty).
  const char* c_str() const { return m_bytes.empty() ? "" : m_bytes.data(); }
  size_t size() const { return m_bytes.empty() ? 0 : m_bytes.size() - 1; }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {c_str(), size()}; }
  void clear() { Wipe(); }
  bool operator==(const COrvaSecret& other) const { return view() == other.view(); }
  bool operator==(std::string_view text) const { return view() == text; }
  bool operator==(const std::string& text) const { return view() == text; }
  bool operator==(const char* text) const { return view() == std::string_view(text != nullptr ? text : ""); }

 private:
  std::vector<char> m_bytes;  // the text and its NUL, or nothing
};

// Takes the text of `s` into a secret and wipes all of `s`'s buffer.
COrvaSecret OrvaTakeSecret(std::string& s);

// Wipes every byte of the string's buffer, the spare capacity beyond its length included
// (where an erase or a shorter text leaves old bytes), and leaves it empty.
void OrvaWipeString(std::string& s);

// Wipes the texts of a parsed JSON tree (values, not member names) in place; the tree keeps
// its shape with every text emptied of its characters.
void OrvaWipeJson(Json::Value& root);
