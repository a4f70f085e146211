// Envelopes for the "encode_*" and "decode_*" commands: sealed for a certificate's holder
// on the token or in software, opened with the token's exchange key. Data goes through in
// pieces of 1 MiB; only a result returned in the reply is held whole.
//
// An output file that a failed operation leaves behind is removed: a partly written
// envelope or plain text must not pass for a result.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "certificates/X509Certificate.h"
#include "crypto/EnvelopedData.h"
#include "crypto/OpenSSLMsgEncrypt.h"
#include "devices/core/Device.h"
#include "foundation/Buffer.h"
#include "foundation/DeviceTypes.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/Stream.h"
#include "foundation/StringConvert.h"
#include "webservice/ORVADeviceHelper.h"
#include "webservice/ORVAPieceFeeder.h"
#include "webservice/ORVASessionHolder.h"

namespace {

// Where a result goes: the destination file, or memory for the reply.
class COutput {
 public:
  // Runs on every return once the output is open. A file this object created is closed first and
  // then removed unless Keep() was called, so each early return in the callers discards a partial
  // result.
  ~COutput() {
    if (m_pFile) m_pFile->CloseFile();
    if (!m_bKeep && m_bCreated) unlink(m_strPath.c_str());
  }
  // An external stream takes precedence over the path and is used as it is: no file is recorded,
  // so the destructor neither closes nor removes it. An empty path selects memory, which marks the
  // result as one for the reply.
  uint32_t Open(const std::string& strDesFile, const StreamPtr& pExternal = nullptr) {
    if (pExternal) {
      m_pStream = pExternal;
      return ORVA_OK;
    }
    if (strDesFile.empty()) {
      m_pMemory = std::make_shared<CMemoryStream>();
      m_pStream = m_pMemory;
      return ORVA_OK;
    }
    auto pFile = std::make_shared<CFileStream>();
    // m_bCreated is set only after the open succeeds, so a path that could not be opened is never
    // unlinked by the destructor.
    uint32_t hr = pFile->OpenFile(strDesFile, CFileStream::AccessWrite, true);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("OpenFile() failed! hr=0x%x", hr);
      return hr;
    }
    m_pFile = pFile;
    m_pStream = pFile;
    m_strPath = strDesFile;
    m_bCreated = true;
    return ORVA_OK;
  }
  // This is the single stream that the handler writes, whichever of the three cases Open took.
  StreamPtr Stream() const { return m_pStream; }
  // Non-null only in the memory case; callers use it to tell a reply result from a file or
  // external stream.
  CMemoryStream* Memory() const { return m_pMemory.get(); }
  // The operation succeeded: the file stays.
  void Keep() { m_bKeep = true; }

 private:
  StreamPtr m_pStream;
  // Typed alias of m_pStream for the memory case, so the collected bytes can be read back.
  std::shared_ptr<CMemoryStream> m_pMemory;
  // Typed alias of m_pStream for the file case, kept so the destructor can close the file before
  // unlinking it.
  std::shared_ptr<CFileStream> m_pFile;
  std::string m_strPath;
  bool m_bCreated = false;
  bool m_bKeep = false;
};

// The result's destination; a failure to make the memory stream is logged here.
uint32_t OpenOutput(COutput& output, const std::string& strDesFile, const StreamPtr& pExternal) {
  uint32_t hr = output.Open(strDesFile, pExternal);
  // File-open failures are already logged inside Open, so only an empty path is logged here,
  // keeping each failure logged once.
  if (hr != ORVA_OK && strDesFile.empty()) ORVA_LOG_ERROR("CreateStreamOnHGlobal() failed! ulRes=0x%x", hr);
  return hr;
}

// The token's part of either direction: the operation's lock, the exchange-key session of
// the key's class and, for an SM2 key, the caller's login.
uint32_t BeginOnToken(const OrvaCallSite& site, COrvaTokenOperation& op, CSessionHolder& session,
                      uint32_t ulKeyAlg) {
  // The login is attempted only after Begin has succeeded; either failure is returned unchanged.
  uint32_t hr = op.Begin(session, KEY_USAGE_EXCH);
  if (hr != ORVA_OK) return hr;
  return op.LoginForKey(site, ulKeyAlg, "Login to device");
}

// A handler's run over the source into the output: Init, the pieces, Final. `lpcsName` names
// the handler in the log ("pEncryptMsg", "pDecryptMsg").
uint32_t RunEnvelopeHandler(CCryptoMsg* pMsg, const char* lpcsName, uint32_t ulSymmAlg, const uint8_t* pbKey,
                            uint32_t ulKeyLen, uint64_t ullInitLen, IStream* pSource, uint64_t ullSourceLen,
                            const COutput& output) {
  // The encode path passes no key and the plain length; the decode path passes the wrapped key (or
  // none for PKCS#7) and 0. Every byte the handler produces goes to the output's stream.
  uint32_t hr = pMsg->Init(ulSymmAlg, pbKey, ulKeyLen, ullInitLen, output.Stream());
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("%s->Init() failed! hr=0x%x", lpcsName, hr);
    return hr;
  }
  const std::string strUpdate = std::string(lpcsName) + "->Update()";
  // Exactly ullSourceLen bytes are taken from the source's current position, so the caller must
  // have positioned the stream first.
  hr = OrvaFeedPieces(pMsg, pSource, ullSourceLen, OrvaLastPiece::kCompletesData, strUpdate.c_str());
  if (hr != ORVA_OK) return hr;
  uint32_t ulUnused = 0;
  // Final gets no input and no output buffer, and its length is discarded: the result is read from
  // the output afterwards, not from this call.
  hr = pMsg->Final(nullptr, 0, nullptr, &ulUnused);
  if (hr != ORVA_OK) ORVA_LOG_ERROR("%s->Final() failed! hr=0x%x", lpcsName, hr);
  return hr;
}

}  // namespace

// Checks that a certificate and one source are given, then picks a default symmetric algorithm. It
// opens the source, refuses oversized reply results, and opens the output. The envelope is sealed
// through a token session when pDevice is set, otherwise in software. A memory result is returned
// as Base64, a file result as its path.
uint32_t CORVADeviceHelper::_Internal_Encode(const DevicePtr& pDevice, uint32_t ulEnvelopType, uint32_t ulSymmAlg,
                                             uint32_t ulPadding, uint32_t ulCharset, const std::string& strCert,
                                             const std::string& strText, const std::string& strSrcFile,
                                             const std::string& strDesFile, std::string& strOut,
                                             const std::string& strOrigin, IStream* pSrcStream,
                                             const StreamPtr& pDesStream) {
  ORVA_LOG_BEGIN();
  if (strCert.empty()) {
    ORVA_LOG_ERROR("Certificate is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  // Sources are taken in the order caller stream, source file, then text, so any later ones are
  // ignored.
  if (strText.empty() && strSrcFile.empty() && pSrcStream == nullptr) {
    ORVA_LOG_ERROR("Both plain message and file are NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  std::vector<uint8_t> certDer;
  uint32_t hr = CStringConvert::Base64StringToBinary(strCert, certDer);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Base64StringToBinary() failed! hr=0x%x", hr);
    return hr;
  }
  CX509Certificate cert;
  hr = cert.FromBuffer(certDer.data(), static_cast<uint32_t>(certDer.size()));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("Construct certificate object failed! hr = 0x%x", hr);
    return hr;
  }
  uint32_t ulKeyAlg = 0;
  // The return value is ignored. If ulKeyAlg stays 0, the default chosen below is SM4-ECB.
  cert.get_KeyType(&ulKeyAlg);
  ORVA_LOG_INFO("Certificate alg: 0x%x", ulKeyAlg);
  if (ulSymmAlg == 0) {
    // Zero asks for a default: an RSA certificate gets 3DES-CBC, and every other key type gets
    // SM4-ECB.
    ulSymmAlg = ulKeyAlg == ALG_RSA ? SYMM_3DES_CBC : SYMM_SM4_ECB;
    ORVA_LOG_INFO("Using symm alg: 0x%x", ulSymmAlg);
  }

  // The plain data: the caller's stream, the source file, or the text's bytes.
  COrvaSource source;
  if (pSrcStream != nullptr) {
    // An empty caller stream is refused here; decoding accepts it and then rejects it as too
    // short.
    hr = OrvaOpenCallerStream(ORVA_CALL_SITE, pSrcStream, OrvaEmptyFile::kRefuse, "File stream size is 0!", source);
  } else {
    std::vector<uint8_t> plain;
    // Text is converted only when no source file is given; with a file, plain stays empty and the
    // file's bytes are used.
    if (strSrcFile.empty() && CStringConvert::StringToBinaryByCharset(ulCharset, strText, plain) != ORVA_OK) {
      ORVA_LOG_ERROR("ulEncodingType is wrong! ulEncodingType=0x%x", ulCharset);
      return ORVA_E_INVALID_PARAM;
    }
    hr = OrvaOpenSource(ORVA_CALL_SITE, strSrcFile, std::move(plain), OrvaEmptyFile::kRefuse, source);
  }
  if (hr != ORVA_OK) return hr;
  const uint64_t ullPlainLen = source.ullLen;
  // An envelope is longer than its content: a reply that could not carry it is refused
  // before anything is encrypted into memory.
  if (strDesFile.empty() && !pDesStream && ullPlainLen > CEnvelopedData::kMaxEnvelopedLen) {
    ORVA_LOG_ERROR("Enveloped data length is large! Length:0x%x", static_cast<uint32_t>(ullPlainLen));
    return ORVA_E_DATA_TOO_LONG;
  }

  // Opened only after the input has been checked, so a rejected request never creates or truncates
  // the destination file. It is declared before the token objects and the handler, so it is
  // destroyed after them.
  COutput output;
  if ((hr = OpenOutput(output, strDesFile, pDesStream)) != ORVA_OK) return hr;

  // The lock and session exist only on the token path; the software path below needs neither.
  std::optional<COrvaTokenOperation> op;
  std::optional<CSessionHolder> session;
  CryptoMsgPtr pEncryptMsg;
  if (pDevice) {
    op.emplace(pDevice, strOrigin);
    session.emplace(pDevice, ulKeyAlg);
    if ((hr = BeginOnToken(ORVA_CALL_SITE, *op, *session, ulKeyAlg)) != ORVA_OK) return hr;
    // The handler kind is the encrypt base plus the envelope type. The certificate is declared
    // before pEncryptMsg, so the pointer outlives the handler.
    hr = (*session)->CreateMsgHandler(MSG_ENCRYPT + ulEnvelopType, ulPadding, &cert, pEncryptMsg);
    // A success that yields no handler is treated as a failure rather than dereferenced.
    if (hr == ORVA_OK && !pEncryptMsg) hr = ORVA_E_CALL_FAILED;
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("CreateMsgHandler() failed! hr=0x%x", hr);
      return hr;
    }
  } else {
    auto pSoft = std::make_unique<COpenSSLMsgEncrypt>();
    pSoft->set_CryptoCert(&cert);
    pSoft->set_EnvelopType(ulEnvelopType);
    pSoft->set_Padding(ulPadding);
    pEncryptMsg = std::move(pSoft);
  }
  // The plain length serves both as Init's expected length and as the number of bytes fed.
  hr = RunEnvelopeHandler(pEncryptMsg.get(), "pEncryptMsg", ulSymmAlg, nullptr, 0, ullPlainLen, source.pStream.get(),
                          ullPlainLen, output);
  if (hr != ORVA_OK) return hr;

  if (CMemoryStream* pMemory = output.Memory()) {
    const std::vector<uint8_t>& envelope = pMemory->Data();
    // The earlier check bounded only the plain length; the actual envelope size is checked again
    // here before encoding it.
    if (envelope.size() > CEnvelopedData::kMaxEnvelopedLen) {
      ORVA_LOG_ERROR("Enveloped data length is large! Length:0x%x", static_cast<uint32_t>(envelope.size()));
      return ORVA_E_DATA_TOO_LONG;
    }
    hr = CStringConvert::BinaryToBase64String(envelope, strOut);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("BinaryToBase64String() failed! hr=0x%x", hr);
      return hr;
    }
  } else if (!pDesStream) {
    // In the file case the reply carries the destination path; with an external stream, strOut is
    // left untouched.
    strOut = strDesFile;
  }
  // Reached only after every step has succeeded, so the file survives only a complete result.
  output.Keep();
  ORVA_LOG_END();
  return ORVA_OK;
}

// Requires a device, since envelopes are opened with the token's exchange key. The source is
// parsed as a 4-byte little-endian length, the wrapped key, then the cipher text, unless it turns
// out to be PKCS#7. Any algorithm left as 0 is derived from the envelope.
uint32_t CORVADeviceHelper::_Internal_Decode(const DevicePtr& pDevice, uint32_t ulAlgs, uint32_t ulPadding,
                                             uint32_t ulCharset, const std::string& strCipher,
                                             const std::string& strCipherFile, const std::string& strDesFile,
                                             std::string& strOut, const std::string& strOrigin,
                                             IStream* pSrcStream, const StreamPtr& pDesStream) {
  ORVA_LOG_BEGIN();
  if (!pDevice) {
    ORVA_LOG_ERROR("m_pDevice is NULL!");
    return ORVA_E_INVALID_CALL;
  }
  // ulAlgs packs the asymmetric class in the SIGN_ALG_KEY_MASK bits and the symmetric algorithm in
  // the rest; 0 in either part means it is derived below.
  uint32_t ulAsymmAlg = ulAlgs & SIGN_ALG_KEY_MASK;
  uint32_t ulSymmAlg = ulAlgs & ~SIGN_ALG_KEY_MASK;
  if (ulAsymmAlg == 0) ORVA_LOG_INFO("ulAsymmAlg is unknown!");
  if (ulSymmAlg == 0) ORVA_LOG_INFO("ulSymmAlg is unknown!");
  if (strCipher.empty() && strCipherFile.empty() && pSrcStream == nullptr) {
    ORVA_LOG_ERROR("Both cipher message and file are NULL!");
    return ORVA_E_INVALID_PARAM;
  }

  // The envelope: the caller's stream, the file, or the decoded text.
  COrvaSource source;
  uint32_t hr = ORVA_OK;
  if (pSrcStream != nullptr) {
    // An empty stream passes here but fails the length check below: 0 is less than 4 bytes, which
    // gives ORVA_E_BAD_INPUT.
    hr = OrvaOpenCallerStream(ORVA_CALL_SITE, pSrcStream, OrvaEmptyFile::kAccept, "", source);
  } else {
    std::vector<uint8_t> envelope;
    if (strCipherFile.empty() && (hr = CStringConvert::Base64StringToBinary(strCipher, envelope)) != ORVA_OK) {
      ORVA_LOG_ERROR("Base64StringToBinary() failed! hr=0x%x", hr);
      return hr;
    }
    hr = OrvaOpenSource(ORVA_CALL_SITE, strCipherFile, std::move(envelope), OrvaEmptyFile::kAccept, source);
  }
  if (hr != ORVA_OK) return hr;
  IStream* pEnvelope = source.pStream.get();
  const uint64_t ullEnvelopeLen = source.ullLen;

  // The length field and the wrapped key, checked against the bytes present.
  uint8_t lenField[4] = {};
  // The read of the length field leaves the stream just after it, where the wrapped key begins.
  if (ullEnvelopeLen < sizeof lenField || OrvaReadFull(pEnvelope, lenField, sizeof lenField) != ORVA_OK) {
    ORVA_LOG_ERROR("The enveloped data is too short! length=0x%x", static_cast<uint32_t>(ullEnvelopeLen));
    return ORVA_E_BAD_INPUT;
  }
  uint32_t ulWrappedLen = OrvaReadLe32(lenField);
  // Clamping bounds the buffer allocated below and the length handed to GetEnvelopType.
  if (ulWrappedLen > ORVA_MAX_WRAPPED_KEY) ulWrappedLen = ORVA_MAX_WRAPPED_KEY;
  // No underflow is possible, because at least 4 bytes were checked above.
  const uint64_t ullAfterLen = ullEnvelopeLen - sizeof lenField;
  if (ulWrappedLen == 0) {
    ORVA_LOG_ERROR("The wrapped key length is wrong! ulKeyLen=0x%x, length=0x%x", ulWrappedLen,
                   static_cast<uint32_t>(ullEnvelopeLen));
    return ORVA_E_BAD_INPUT;
  }
  // A PKCS#7 envelope has no length field: its first bytes read as a large one, and it may be
  // shorter than what they announce. The type is told from the announced length (the key
  // bytes are read only for lengths up to 196).
  std::vector<uint8_t> wrapped(static_cast<size_t>(std::min<uint64_t>(ulWrappedLen, ullAfterLen)));
  // Reads only what is present. With an announced length of 300 and 250 bytes left, 250 are read.
  hr = OrvaReadFull(pEnvelope, wrapped.data(), static_cast<uint32_t>(wrapped.size()));
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("ReadFile() failed! hr=0x%x", hr);
    return hr;
  }
  uint32_t ulEnvelopType = 0;
  // With an announced length of 100 and 60 bytes read, 60 < 100 gives ORVA_E_BAD_INPUT. With 300
  // announced and 250 read, 250 >= 196, so the type is asked for.
  hr = wrapped.size() >= std::min<uint32_t>(ulWrappedLen, 196)
           ? CEnvelopedData::GetEnvelopType(wrapped.data(), ulWrappedLen, &ulEnvelopType)
           : ORVA_E_BAD_INPUT;
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("GetEnvelopType() falied! hr = 0x%x", hr);
    return hr;
  }
  const bool bPkcs7 = ulEnvelopType == SIGN_TYPE_PKCS7;
  // A non-PKCS#7 envelope must hold its whole wrapped key: 100 announced with 60 bytes left is
  // refused.
  if (!bPkcs7 && ulWrappedLen > ullAfterLen) {
    ORVA_LOG_ERROR("The wrapped key length is wrong! ulKeyLen=0x%x, length=0x%x", ulWrappedLen,
                   static_cast<uint32_t>(ullEnvelopeLen));
    return ORVA_E_BAD_INPUT;
  }
  // The bytes the handler opens: after the wrapped key, or the whole PKCS#7 structure.
  const uint64_t ullCipherLen = bPkcs7 ? ullEnvelopeLen : ullAfterLen - ulWrappedLen;
  // PKCS#7 is rewound so the handler sees the structure from its first byte, including the 4 bytes
  // read as a length.
  if (bPkcs7 && pEnvelope->Seek(0, STREAM_SEEK_SET, nullptr) != ORVA_OK) {
    ORVA_LOG_ERROR("Seek() failed!");
    return ORVA_E_STREAM_READ;
  }
  // Plain text is never longer than its cipher text: a result the reply could not carry is
  // refused before anything is decrypted into memory.
  if (strDesFile.empty() && !pDesStream && ullCipherLen > CEnvelopedData::kMaxEnvelopedLen) {
    ORVA_LOG_ERROR("Plain data length is large! Length:0x%x", static_cast<uint32_t>(ullCipherLen));
    return ORVA_E_DATA_TOO_LONG;
  }
  if (ulAsymmAlg == 0 && bPkcs7) {
    // PKCS#7 envelopes are opened by the RSA back end only; their first bytes name no class.
    ulAsymmAlg = ALG_RSA;
  } else if (ulAsymmAlg == 0) {
    // Otherwise the class is read from the wrapped key's bytes, using the announced length.
    hr = CEnvelopedData::GetEnvelopAlg(wrapped.data(), ulWrappedLen, &ulAsymmAlg);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("GetEnvelopAlg() falied! hr = 0x%x", hr);
      return hr;
    }
  }
  // This mapping matches the one used when encoding. An unknown class is refused only when no
  // symmetric algorithm was given.
  if (ulSymmAlg == 0) {
    if (ulAsymmAlg == ALG_SM2) {
      ulSymmAlg = SYMM_SM4_ECB;
    } else if (ulAsymmAlg == ALG_RSA) {
      ulSymmAlg = SYMM_3DES_CBC;
    } else {
      ORVA_LOG_ERROR("Asymm is NOT supported! ulDevType=0x%x", ulAsymmAlg);
      return ORVA_E_NOT_SUPPORTED;
    }
  }
  ORVA_LOG_INFO("Using algs, ulAsymmAlg: 0x%x, ulSymmAlg: 0x%x", ulAsymmAlg, ulSymmAlg);

  // Opened only after the envelope has been parsed, so a malformed one never creates or truncates
  // the destination file.
  COutput output;
  if ((hr = OpenOutput(output, strDesFile, pDesStream)) != ORVA_OK) return hr;

  COrvaTokenOperation op(pDevice, strOrigin);
  CSessionHolder session(pDevice, ulAsymmAlg);
  if ((hr = BeginOnToken(ORVA_CALL_SITE, op, session, ulAsymmAlg)) != ORVA_OK) return hr;
  CryptoMsgPtr pDecryptMsg;
  // The handler kind is the decrypt base plus the detected envelope type; no certificate is needed
  // for opening.
  hr = session->CreateMsgHandler(MSG_DECRYPT + ulEnvelopType, ulPadding, nullptr, pDecryptMsg);
  if (hr == ORVA_OK && !pDecryptMsg) hr = ORVA_E_CALL_FAILED;
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("CreateMsgHandler() failed! hr=0x%x", hr);
    return hr;
  }
  // For the length-field format, the stream already sits after the wrapped key, and that key goes
  // to Init. For PKCS#7, the rewound stream is fed whole with no key.
  hr = RunEnvelopeHandler(pDecryptMsg.get(), "pDecryptMsg", ulSymmAlg, bPkcs7 ? nullptr : wrapped.data(),
                          bPkcs7 ? 0 : static_cast<uint32_t>(wrapped.size()), 0, pEnvelope, ullCipherLen, output);
  if (hr != ORVA_OK) return hr;

  if (CMemoryStream* pMemory = output.Memory()) {
    const std::vector<uint8_t>& plain = pMemory->Data();
    // Only a reply result must be non-empty; a file or external stream may receive zero bytes.
    if (plain.empty()) {
      ORVA_LOG_ERROR("Out stream has no data!");
      return ORVA_E_BAD_INPUT;
    }
    // The bytes are turned into text by the caller's charset; a failure returns that code.
    hr = CStringConvert::BinaryToStringByCharset(ulCharset, plain.data(), plain.size(), strOut);
    if (hr != ORVA_OK) {
      ORVA_LOG_ERROR("ulEncodingType is wrong! ulEncodingType=0x%x", ulCharset);
      return hr;
    }
  } else if (!pDesStream) {
    // In the file case the reply carries the destination path; with an external stream, strOut is
    // left untouched.
    strOut = strDesFile;
  }
  // Reached only after every step has succeeded, so the file survives only a complete result.
  output.Keep();
  ORVA_LOG_END();
  return ORVA_OK;
}

// Text source only: the empty source path makes _Internal_Encode convert strText by ulCharset. The
// stream arguments are left to their defaults.
uint32_t CORVADeviceHelper::EncodeMessage(const DevicePtr& pDevice, uint32_t ulEnvelopType, uint32_t ulSymmAlg,
                                          uint32_t ulPadding, uint32_t ulCharset, const std::string& strCert,
                                          const std::string& strText, const std::string& strDesFile,
                                          std::string& strOut, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  uint32_t hr = _Internal_Encode(pDevice, ulEnvelopType, ulSymmAlg, ulPadding, ulCharset, strCert, strText, "",
                                 strDesFile, strOut, strOrigin);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("_Internal_Encode() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// File source only: an empty strSrcFile is refused by _Internal_Encode, since no text is passed
// either.
uint32_t CORVADeviceHelper::EncodeFile(const DevicePtr& pDevice, uint32_t ulEnvelopType, uint32_t ulSymmAlg,
                                       uint32_t ulPadding, uint32_t ulCharset, const std::string& strCert,
                                       const std::string& strSrcFile, const std::string& strDesFile,
                                       std::string& strOut, const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  uint32_t hr = _Internal_Encode(pDevice, ulEnvelopType, ulSymmAlg, ulPadding, ulCharset, strCert, "", strSrcFile,
                                 strDesFile, strOut, strOrigin);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("_Internal_Encode() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Base64 envelope text only, with the stream arguments left to their defaults.
uint32_t CORVADeviceHelper::DecodeMessage(const DevicePtr& pDevice, uint32_t ulAlgs, uint32_t ulPadding,
                                          uint32_t ulCharset, const std::string& strCipher,
                                          const std::string& strDesFile, std::string& strOut,
                                          const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  uint32_t hr = _Internal_Decode(pDevice, ulAlgs, ulPadding, ulCharset, strCipher, "", strDesFile, strOut, strOrigin);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("_Internal_Decode() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}

// Envelope file only: an empty strCipherFile is refused by _Internal_Decode, since no text is
// passed either.
uint32_t CORVADeviceHelper::DecodeFile(const DevicePtr& pDevice, uint32_t ulAlgs, uint32_t ulPadding,
                                       uint32_t ulCharset, const std::string& strCipherFile,
                                       const std::string& strDesFile, std::string& strOut,
                                       const std::string& strOrigin) {
  ORVA_LOG_BEGIN();
  uint32_t hr =
      _Internal_Decode(pDevice, ulAlgs, ulPadding, ulCharset, "", strCipherFile, strDesFile, strOut, strOrigin);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("_Internal_Decode() failed! hr=0x%x", hr);
    return hr;
  }
  ORVA_LOG_END();
  return ORVA_OK;
}
