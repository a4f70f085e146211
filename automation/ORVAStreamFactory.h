#pragma once
// ORVAStreamFactory: what scripts need of the file system: file streams to sign, verify,
// seal and open large files piece by piece, whole-file reads and writes as Base64 text,
// the file and folder choosers, and a few folder operations. It holds no state.
//
// Paths from a caller with a web origin follow the file access rule of the web door
// (CORVAFileAccess): only what the user chose for that origin in the agent's own dialogs,
// or what lies under FileAccessRoots. A local program of this user is not restricted
// beyond the folders that are never deleted. A path with a zero character is refused.
#include <cstdint>
#include <string>

#include "automation/ORVADispatch.h"
#include "webservice/ORVAFileAccess.h"

class CORVAStreamFactory : public CORVADispatchObject {
 public:
  // The largest stream ReadStream reads (100 MiB).
  static constexpr uint64_t kMaxReadStreamLen = 104857600;

  CORVAStreamFactory();
  static const CORVADispatchMap& Map();

  uint32_t GetFileStream(const std::u16string& bstrFilePath, uint32_t ulFlags, ORVAUnknownPtr* ppStream);
  uint32_t GetHttpStream(const std::u16string& bstrHttpUrl, uint32_t ulFlags, ORVAUnknownPtr* ppStream);
  uint32_t OpenFileDialog(const std::u16string& bstrCaption, const std::u16string& bstrFilter,
                          std::u16string* pbstrFilePath);
  uint32_t OpenPathDialog(const std::u16string& bstrCaption, const std::u16string& bstrDefault,
                          std::u16string* pbstrPathPath);
  uint32_t ReadStream(const ORVAUnknownPtr& pStream, std::u16string* pbstrContent);
  uint32_t WriteStream(const ORVAUnknownPtr& pStream, const std::u16string& bstrContent, ORVA_VARIANT_BOOL vbInBinary);
  uint32_t CloseStream(const ORVAUnknownPtr& pStream);
  uint32_t ReadFile(const std::u16string& bstrFilePath, std::u16string* pbstrContent);
  uint32_t WriteFile(const std::u16string& bstrFilePath, const std::u16string& bstrContent,
                     ORVA_VARIANT_BOOL vbInBinary);
  uint32_t DestroyFile(const std::u16string& bstrFilePath);
  uint32_t CreateFolder(const std::u16string& bstrFolder);
  uint32_t OpenFolder(const std::u16string& bstrFolder);
  uint32_t DestroyFolder(const std::u16string& bstrFolder);

 private:
  // The path the caller may use (resolved for a web origin): 0, 0x81000004 for a path
  // with a zero character, 0x8100000B for a path the rule refuses.
  uint32_t _CheckPath(const std::u16string& bstrPath, OrvaPathUse use, std::string& strUse);
  // The bytes WriteStream and WriteFile write: the Base64-decoded content, or the text.
  static uint32_t _ContentBytes(const std::u16string& bstrContent, ORVA_VARIANT_BOOL vbInBinary,
                                std::string& bytes);
  static uint32_t _WriteBytes(IStream* pOutputStream, const std::string& bytes);
};
