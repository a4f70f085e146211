/*
 * Gives scripts file and stream operations: opening file streams, reading and writing stream
 * content as Base64 or text, whole-file reads and writes, and creating, opening and deleting files
 * and folders. Every path a script names goes through _CheckPath, which refuses embedded zero
 * characters and asks CORVAFileAccess, keyed by the caller's origin, for the path to use. The file
 * and folder dialogs grant the path the user chose to that origin. ReadFile and WriteFile are
 * built from GetFileStream, ReadStream or _WriteBytes, and CloseStream, while _ContentBytes turns
 * a script's string into the bytes to write.
 */
#include "automation/ORVAStreamFactory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "automation/ORVAMemberChecks.h"
#include "automation/ORVATypeLib.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAUserInterface.h"
#include "foundation/Stream.h"
#include "foundation/StringConvert.h"
#include "platform/ErrnoMap.h"
#include "platform/Paths.h"
#include "webservice/ORVAFileOps.h"

namespace {

// The flags are one value, not a mask: GetFileStream accepts exactly 1 or 2, so 3, which has both
// bits set, is refused.
constexpr uint32_t kFlagRead = 1;
constexpr uint32_t kFlagWrite = 2;
// The file dialog's filter buffer (256 characters with its terminator) and path buffer
// (259 usable characters); folder paths must be longer than three characters.
constexpr size_t kMaxFilterChars = 255;
constexpr size_t kMaxDialogPathChars = 259;
constexpr size_t kMinFolderChars = 4;
// This filter is used when the script passes an empty filter.
constexpr const char* kAllFilesFilter = "All files(*.*)|*.*";
// The open-file dialog points its filter index past the one default entry.
constexpr uint32_t kFileDialogFilterIndex = 2;

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined counts as not a directory.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path chosen in a dialog that does not fit the dialog's buffer is dropped, never cut.
std::string ChosenPath(const std::string& strPath) {
  // A chosen path of 260 counted characters is dropped and the script gets an empty string, while
  // one of 259 is kept. An empty path from a cancelled dialog passes through unchanged.
  if (PathCharCount(strPath) > kMaxDialogPathChars) {
    ORVA_LOG_ERROR("The chosen path is too long! ulLen = 0x%x", static_cast<uint32_t>(PathCharCount(strPath)));
    return {};
  }
  return strPath;
}

}  // namespace

CORVAStreamFactory::CORVAStreamFactory() : CORVADispatchObject(Map()) {}

const CORVADispatchMap& CORVAStreamFactory::Map() {
  using C = CORVAStreamFactory;
  constexpr uint16_t M = ORVA_DISPATCH_METHOD;
  static const CORVADispatchMap map(g_IORVAStreamFactory, {
                                                              OrvaBind(1, M, &C::GetFileStream),
                                                              OrvaBind(2, M, &C::GetHttpStream),
                                                              OrvaBind(3, M, &C::OpenFileDialog),
                                                              OrvaBind(4, M, &C::OpenPathDialog),
                                                              OrvaBind(5, M, &C::ReadStream),
                                                              OrvaBind(6, M, &C::WriteStream),
                                                              OrvaBind(7, M, &C::CloseStream),
                                                              OrvaBind(8, M, &C::ReadFile),
                                                              OrvaBind(9, M, &C::WriteFile),
                                                              OrvaBind(10, M, &C::DestroyFile),
                                                              OrvaBind(11, M, &C::CreateFolder),
                                                              OrvaBind(12, M, &C::OpenFolder),
                                                              OrvaBind(13, M, &C::DestroyFolder),
                                                          });
  return map;
}

uint32_t CORVAStreamFactory::_CheckPath(const std::u16string& bstrPath, OrvaPathUse use, std::string& strUse) {
  std::string strPath = OrvaNarrow(bstrPath);
  // An embedded zero would end the C string early, so the file system would act on a shorter path
  // than the one that was checked.
  if (strPath.find('\0') != std::string::npos) {
    ORVA_LOG_ERROR("The path holds a zero character!");
    return ORVA_E_INVALID_PARAM;
  }
  // The access check decides from the caller's origin and the intended use whether the path is
  // allowed. It returns in strUse the path that the caller then acts on.
  return CORVAFileAccess::Instance().CheckPath(Caller().origin, strPath, use, strUse);
}

uint32_t CORVAStreamFactory::GetFileStream(const std::u16string& bstrFilePath, uint32_t ulFlags,
                                           ORVAUnknownPtr* ppStream) {
  ORVA_LOG_BEGIN();
  // These checks run before the path check, so a call with no path, no output or a bad flag never
  // reaches the access rules.
  if (bstrFilePath.empty()) {
    ORVA_LOG_ERROR("bstrFilePath is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ppStream == nullptr) {
    ORVA_LOG_ERROR("ppStream is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulFlags != kFlagRead && ulFlags != kFlagWrite) {
    ORVA_LOG_ERROR("ulFlags is wrong! ulFlags=0x%x", ulFlags);
    return ORVA_E_INVALID_PARAM;
  }
  std::string strUse;
  uint32_t hr = _CheckPath(bstrFilePath, OrvaPathUse::kTarget, strUse);
  if (hr != ORVA_OK) return hr;
  auto pFileStream = std::make_shared<CFileStream>();
  bool bWrite = ulFlags == kFlagWrite;
  // For writing, opening empties the file, which WriteFile depends on.
  hr = pFileStream->OpenFile(strUse, bWrite ? CFileStream::AccessWrite : CFileStream::AccessRead, bWrite);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("OpenFile() failed! hr=0x%x", hr);
    return hr;
  }
  *ppStream = std::make_shared<CORVAStreamObject>(std::move(pFileStream));
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::GetHttpStream(const std::u16string& bstrHttpUrl, uint32_t ulFlags,
                                           ORVAUnknownPtr* ppStream) {
  ORVA_LOG_BEGIN();
  // Every argument is ignored and nothing is written to ppStream.
  ORVA_LOG_ERROR("This function isn't supported!");
  return ORVA_E_NOT_SUPPORTED;
}

uint32_t CORVAStreamFactory::OpenFileDialog(const std::u16string& bstrCaption, const std::u16string& bstrFilter,
                                            std::u16string* pbstrFilePath) {
  ORVA_LOG_BEGIN();
  if (pbstrFilePath == nullptr) {
    ORVA_LOG_ERROR("pbstrFilePath is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string strFilter = OrvaNarrow(bstrFilter);
  // A filter longer than the dialog's buffer is refused rather than overrun or cut.
  if (PathCharCount(strFilter) > kMaxFilterChars) {
    ORVA_LOG_ERROR("bstrFilter is too long! ulLen = 0x%x", static_cast<uint32_t>(PathCharCount(strFilter)));
    return ORVA_E_INVALID_PARAM;
  }
  ORVA_FILE_DIALOG req;
  req.strTitle = OrvaNarrow(bstrCaption);
  req.strFilter = strFilter.empty() ? kAllFilesFilter : strFilter;
  req.ulFilterIndex = kFileDialogFilterIndex;
  req.bOverwritePrompt = true;
  std::string strPath;
  // A cancelled or failing dialog leaves an empty path, which the script receives with ORVA_OK.
  if (!GetOrvaUserInterface()->ChooseFile(req, strPath)) strPath.clear();
  strPath = ChosenPath(strPath);
  // The grant is skipped when the caller has no origin, yet the path is still returned.
  if (!strPath.empty() && Caller().origin)
    CORVAFileAccess::Instance().GrantChosen(*Caller().origin, strPath, false);
  *pbstrFilePath = OrvaWide(strPath);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::OpenPathDialog(const std::u16string& bstrCaption, const std::u16string& bstrDefault,
                                            std::u16string* pbstrPathPath) {
  ORVA_LOG_BEGIN();
  if (pbstrPathPath == nullptr) {
    ORVA_LOG_ERROR("pbstrPathPath is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string strPath;
  // The pattern matches OpenFileDialog: a cancelled choice or an over-long path reaches the script
  // as an empty string with ORVA_OK.
  if (!GetOrvaUserInterface()->ChooseFolder(OrvaNarrow(bstrCaption), strPath)) strPath.clear();
  strPath = ChosenPath(strPath);
  if (!strPath.empty() && Caller().origin)
    CORVAFileAccess::Instance().GrantChosen(*Caller().origin, strPath, true);
  *pbstrPathPath = OrvaWide(strPath);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::ReadStream(const ORVAUnknownPtr& pStream, std::u16string* pbstrContent) {
  ORVA_LOG_BEGIN();
  std::shared_ptr<IStream> pInStream = OrvaStreamOf(pStream);
  if (!pInStream) {
    ORVA_LOG_ERROR("pStream is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pbstrContent == nullptr) {
    ORVA_LOG_ERROR("pbstrContent is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  uint64_t newPosition = 0;
  // The size comes from seeking to the end. The read itself starts from the beginning, and the
  // stream is left at its end afterwards.
  uint32_t hr = pInStream->Seek(0, STREAM_SEEK_SET, nullptr);
  if (hr == ORVA_OK) hr = pInStream->Seek(0, STREAM_SEEK_END, &newPosition);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("pInStream->Seek() failed! ulRes = 0x%x", hr);
    return hr;
  }
  // The whole 64-bit size is compared: a stream of 4 GiB and a few bytes is too long, not
  // a few bytes long.
  if (newPosition > kMaxReadStreamLen) {
    ORVA_LOG_ERROR("In stream data length is wrong! newPosition.LowPart = 0x%x", static_cast<uint32_t>(newPosition));
    return ORVA_E_DATA_TOO_LONG;
  }
  uint32_t ulSize = static_cast<uint32_t>(newPosition);
  ORVA_LOG_INFO("In stream data length: 0x%x", ulSize);
  hr = pInStream->Seek(0, STREAM_SEEK_SET, nullptr);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("pInStream->Seek() failed! ulRes = 0x%x", hr);
    return hr;
  }
  // For an empty stream the loop runs once with nothing wanted, and no short-read error arises
  // because 0 bytes were expected.
  std::vector<uint8_t> data(ulSize);
  uint32_t ulReadedLen = 0;
  // Read until the size is reached; a stream may hand out less than asked per call.
  do {
    uint32_t ulGot = 0;
    // Each call asks only for what is still missing, writing at the offset reached so far.
    hr = pInStream->Read(data.data() + ulReadedLen, ulSize - ulReadedLen, &ulGot);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("pInStream->Read() failed! ulRes = 0x%x", hr);
      return hr;
    }
    // A call that yields nothing ends the loop rather than spinning, and the check below then
    // reports the stream as shorter than its size.
    if (ulGot == 0) break;
    ulReadedLen += ulGot;
  } while (ulReadedLen < ulSize);
  if (ulReadedLen < ulSize) {
    ORVA_LOG_ERROR("Readed length is wrong! ulReadedLen = 0x%x", ulReadedLen);
    return ORVA_E_CALL_FAILED;
  }
  std::string b64;
  hr = CStringConvert::BinaryToBase64String(data, b64);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("BinaryToBase64String() failed! ulRes = 0x%x", hr);
    return hr;
  }
  *pbstrContent = OrvaWide(b64);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::_ContentBytes(const std::u16string& bstrContent, ORVA_VARIANT_BOOL vbInBinary,
                                           std::string& bytes) {
  // An empty string is refused in both modes.
  if (bstrContent.empty()) {
    ORVA_LOG_ERROR("bstrContent is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string text = OrvaNarrow(bstrContent);
  // Zero means the string itself is the content; any other value means it is Base64 to decode.
  if (vbInBinary == 0) {
    bytes = std::move(text);  // the text in the program's code page, without terminator
  } else {
    std::vector<uint8_t> decoded;
    uint32_t hr = CStringConvert::Base64StringToBinary(text, decoded);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("Base64StringToBinary() failed! ulRes = 0x%x", hr);
      return hr;
    }
    bytes.assign(decoded.begin(), decoded.end());
  }
  // This keeps the byte count within the uint32_t that _WriteBytes passes to Write.
  if (bytes.size() > UINT32_MAX) {
    ORVA_LOG_ERROR("bstrContent is too long!");
    return ORVA_E_DATA_TOO_LONG;
  }
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::_WriteBytes(IStream* pOutputStream, const std::string& bytes) {
  uint32_t ulWritten = 0;
  // The whole buffer goes in a single Write call.
  uint32_t hr = pOutputStream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &ulWritten);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("pOutputStream->Write() failed! ulRes = 0x%x", hr);
    return hr;
  }
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::WriteStream(const ORVAUnknownPtr& pStream, const std::u16string& bstrContent,
                                         ORVA_VARIANT_BOOL vbInBinary) {
  ORVA_LOG_BEGIN();
  std::shared_ptr<IStream> pOutputStream = OrvaStreamOf(pStream);
  if (!pOutputStream) {
    ORVA_LOG_ERROR("pStream is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string bytes;
  uint32_t hr = _ContentBytes(bstrContent, vbInBinary, bytes);
  if (hr != ORVA_OK) return hr;
  // Content errors are found in _ContentBytes before anything reaches the stream.
  hr = _WriteBytes(pOutputStream.get(), bytes);
  if (hr != ORVA_OK) return hr;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::CloseStream(const ORVAUnknownPtr& pStream) {
  ORVA_LOG_BEGIN();
  std::shared_ptr<IStream> p = OrvaStreamOf(pStream);
  if (!p) {
    ORVA_LOG_ERROR("ppStream is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Only file streams have something to close; any other stream is left as it is and the call
  // still answers OK.
  if (auto* pFile = dynamic_cast<CFileStream*>(p.get())) pFile->CloseFile();
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::ReadFile(const std::u16string& bstrFilePath, std::u16string* pbstrContent) {
  ORVA_LOG_BEGIN();
  if (bstrFilePath.empty()) {
    ORVA_LOG_ERROR("bstrFilePath is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pbstrContent == nullptr) {
    ORVA_LOG_ERROR("pbstrContent is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  ORVAUnknownPtr pStream;
  uint32_t hr = GetFileStream(bstrFilePath, kFlagRead, &pStream);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetFileStream() failed! ulRes = 0x%x", hr);
    return hr;
  }
  hr = ReadStream(pStream, pbstrContent);
  // The stream is closed before the read result is examined, so the file is released on both
  // success and failure.
  CloseStream(pStream);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ReadStream() failed! ulRes = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::WriteFile(const std::u16string& bstrFilePath, const std::u16string& bstrContent,
                                       ORVA_VARIANT_BOOL vbInBinary) {
  ORVA_LOG_BEGIN();
  // The content is checked (and decoded) before the file is opened: opening for writing
  // empties the file, which a content that cannot be written must not do.
  std::string bytes;
  uint32_t hr = _ContentBytes(bstrContent, vbInBinary, bytes);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("WriteStream() failed! ulRes = 0x%x", hr);
    return hr;
  }
  ORVAUnknownPtr pStream;
  hr = GetFileStream(bstrFilePath, kFlagWrite, &pStream);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetFileStream() failed! ulRes = 0x%x", hr);
    return hr;
  }
  hr = _WriteBytes(OrvaStreamOf(pStream).get(), bytes);
  // The stream is closed whatever the write result was.
  CloseStream(pStream);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("WriteStream() failed! ulRes = 0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::DestroyFile(const std::u16string& bstrFilePath) {
  ORVA_LOG_BEGIN();
  if (bstrFilePath.empty()) {
    ORVA_LOG_ERROR("bstrFilePath is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string strUse;
  uint32_t hr = _CheckPath(bstrFilePath, OrvaPathUse::kDelete, strUse);
  if (hr != ORVA_OK) return hr;
  // The errno is mapped to a Windows-style code. A missing file gets its own result code, and
  // every other error goes through ConvertLastError.
  if (::unlink(strUse.c_str()) != 0) {
    uint32_t ulErr = orva::platform::WinErrorFromErrno(errno, strUse);
    ORVA_LOG_ERROR("DeleteFile() failed! ulRes = 0x%x", ulErr);
    return ulErr == orva::platform::kWinErrorFileNotFound ? ORVA_E_FILE_NOT_FOUND : ConvertLastError(ulErr);
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::CreateFolder(const std::u16string& bstrFolder) {
  ORVA_LOG_BEGIN();
  std::string strDir = OrvaNarrow(bstrFolder);
  // The length is counted before the separators are changed: a three-character path such as "a/b"
  // is refused, while "a/bc" is accepted.
  if (PathCharCount(strDir) < kMinFolderChars) {
    ORVA_LOG_ERROR("psDir is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // One separator on this platform: "a\b" names two levels, never one folder with a
  // backslash in its name.
  for (char& c : strDir)
    if (c == '\\') c = '/';
  // A trailing separator is always added, so "a\bc" becomes "a/bc/" before the access check.
  if (strDir.back() != '/') strDir += '/';
  std::string strUse;
  uint32_t hr = _CheckPath(OrvaWide(strDir), OrvaPathUse::kTarget, strUse);
  if (hr != ORVA_OK) return hr;
  // MakeDirs returns an error number that is mapped to a Windows-style code the same way errno is
  // in DestroyFile.
  int err = orva::platform::MakeDirs(strUse, 0777);
  if (err != 0) {
    uint32_t ulErr = orva::platform::WinErrorFromErrno(err, strUse);
    ORVA_LOG_ERROR("MakeSureDirectoryPathExists() failed! ulRes = 0x%x", ulErr);
    return ConvertLastError(ulErr);
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::OpenFolder(const std::u16string& bstrFolder) {
  ORVA_LOG_BEGIN();
  if (bstrFolder.empty()) {
    ORVA_LOG_ERROR("bstrFolder is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string strUse;
  uint32_t hr = _CheckPath(bstrFolder, OrvaPathUse::kTarget, strUse);
  if (hr != ORVA_OK) return hr;
  // Only existing folders are opened: a file or a program named here is never started.
  if (!IsDirectory(strUse)) {
    ORVA_LOG_ERROR("bstrFolder is not a folder!");
    return ORVA_E_INVALID_PARAM;
  }
  hr = GetOrvaUserInterface()->OpenFolder(strUse);
  // A failure to show the folder is only logged; the member still answers ORVA_OK.
  if (hr != ORVA_OK) ORVA_LOG_ERROR("OpenFolder() failed! ulRes = 0x%x", hr);
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CORVAStreamFactory::DestroyFolder(const std::u16string& bstrFolder) {
  ORVA_LOG_BEGIN();
  if (bstrFolder.empty()) {
    ORVA_LOG_ERROR("bstrFolder is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::string strUse;
  uint32_t hr = _CheckPath(bstrFolder, OrvaPathUse::kDelete, strUse);
  if (hr != ORVA_OK) return hr;
  // A non-zero result from DeleteDirectory is an error code that goes through ConvertLastError.
  uint32_t ulRes = DeleteDirectory(strUse, true);
  if (ulRes != 0) {
    ORVA_LOG_ERROR("DeleteDirectory() failed! ulRes = 0x%x", ulRes);
    return ConvertLastError(ulRes);
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
