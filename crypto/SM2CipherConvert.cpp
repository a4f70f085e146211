/*
 * Converts SM2 ciphertext between a blob with fixed field offsets and a 32-bit little-endian
 * cipher length, and the plain form of 0x04, X, Y, hash and cipher text. Each coordinate sits in
 * the last 32 bytes of its blob field, with the leading bytes zero. Normal2Raw also accepts 114-
 * or 115-byte inputs whose point is off the curve, choosing shifted offsets for X, Y and the hash
 * from the bytes present. IsPointOnCurve checks a coordinate pair against the SM2 curve.
 */
#include "crypto/SM2CipherConvert.h"

#include <cstring>
#include <string>

#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "platform/OpenSsl.h"

// Returns false when any OpenSSL object cannot be made or the point is not on the curve.
bool CSM2CipherConvert::IsPointOnCurve(const uint8_t* pbX, const uint8_t* pbY) {
  orva::ossl::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  orva::ossl::BnCtxPtr bnCtx(BN_CTX_new());
  orva::ossl::BnPtr x(BN_bin2bn(pbX, SM2_COORD_LEN, nullptr));
  orva::ossl::BnPtr y(BN_bin2bn(pbY, SM2_COORD_LEN, nullptr));
  if (!group || !bnCtx || !x || !y) return false;
  orva::ossl::EcPointPtr pt(EC_POINT_new(group.get()));
  bool on = pt && EC_POINT_set_affine_coordinates(group.get(), pt.get(), x.get(), y.get(), bnCtx.get()) == 1 &&
            EC_POINT_is_on_curve(group.get(), pt.get(), bnCtx.get()) == 1;
  orva::ossl::DiscardErrors();  // a point off the curve leaves an error behind
  return on;
}

uint32_t CSM2CipherConvert::Raw2Normal(const uint8_t* lpRawCipher, uint32_t ulRawLen, uint8_t* lpOut,
                                       uint32_t* lpulOutLen) {
  ORVA_LOG_BEGIN();
  if (lpRawCipher == nullptr || ulRawLen == 0) {
    ORVA_LOG_ERROR("lpRawCipher is NULL or ulRawLen = 0!");
    return ORVA_E_INVALID_PARAM;
  }
  if (lpulOutLen == nullptr) {
    ORVA_LOG_ERROR("lpulOutLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulRawLen < SM2_CIPHER_BLOB_HEADER) {
    ORVA_LOG_ERROR("ulRawLen is wrong! ulRawLen=0x%x", ulRawLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  uint32_t ulCipherLen = OrvaReadLe32(lpRawCipher + SM2_BLOB_CIPHERLEN);
  // The stored cipher length must account for every byte after the header, so a truncated or
  // padded blob is refused.
  if (ulCipherLen != ulRawLen - SM2_CIPHER_BLOB_HEADER) {
    ORVA_LOG_ERROR("CipherLen is wrong! CipherLen=0x%x, ulRawLen=0x%x", ulCipherLen, ulRawLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  uint32_t ulNeed = static_cast<uint32_t>(SM2_PLAIN_HEADER + ulCipherLen);
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, lpOut, lpulOutLen, ulNeed,
                                              {"Return the requested buffer length: 0x%x", "Buffer is too small! The requested buffer length: 0x%x, but input buffer length:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  // After the 0x04 marker, only the last 32 bytes of each coordinate field are copied.
  lpOut[0] = 0x04;
  std::memcpy(lpOut + 1, lpRawCipher + SM2_BLOB_X + 32, SM2_COORD_LEN);
  std::memcpy(lpOut + 33, lpRawCipher + SM2_BLOB_Y + 32, SM2_COORD_LEN);
  std::memcpy(lpOut + 65, lpRawCipher + SM2_BLOB_HASH, SM2_HASH_LEN);
  std::memcpy(lpOut + SM2_PLAIN_HEADER, lpRawCipher + SM2_BLOB_CIPHER, ulCipherLen);
  *lpulOutLen = ulNeed;
  ORVA_LOG_END();
  return ORVA_OK;
}

uint32_t CSM2CipherConvert::Normal2Raw(const uint8_t* lpCipher, uint32_t ulLen, uint8_t* lpRawCipher,
                                       uint32_t* pulRawLen) {
  ORVA_LOG_BEGIN();
  if (lpCipher == nullptr || ulLen == 0) {
    ORVA_LOG_ERROR("lpCipher is NULL or ulLen = 0!");
    return ORVA_E_INVALID_PARAM;
  }
  if (pulRawLen == nullptr) {
    ORVA_LOG_ERROR("pulRawLen is NULL!");
    return ORVA_E_INVALID_PARAM;
  }
  if (ulLen < SM2_PLAIN_HEADER) {
    ORVA_LOG_ERROR("ulLen is wrong! ulLen=0x%x", ulLen);
    return ORVA_E_BAD_INPUT_LENGTH;
  }
  if (lpCipher[0] != 0x04) {
    ORVA_LOG_ERROR("The cipher does not begin with 0x04! first byte=0x%x", lpCipher[0]);
    return ORVA_E_BAD_INPUT;
  }

  // Standard split: X from byte 1, Y from byte 33, the hash from byte 65.
  size_t xAt = 1, yAt = 33, hashAt = 65;
  // Repair is tried only for these two lengths, and only when the standard split gives an
  // off-curve point.
  bool bRepair = (ulLen == 114 || ulLen == 115) && !IsPointOnCurve(lpCipher + 1, lpCipher + 33);
  if (bRepair) {
    std::string hex;
    CStringConvert::BinaryToHexString(lpCipher, ulLen, hex);
    ORVA_LOG_INFO("This is wrong cipher! ulLen = 0x%x", ulLen);
    ORVA_LOG_INFO("Cipher:%s", hex.c_str());
    // For 115 bytes there is one extra byte before X and one before Y. For 114 bytes the single
    // extra byte is taken to come before Y when byte 1 is nonzero, or when bytes 1 and 33 are zero
    // and byte 2's top bit is clear; otherwise it comes before X. Byte 34 only changes the log
    // line.
    if (ulLen == 115) {
      ORVA_LOG_INFO("Deal with it as CASE1!");
      xAt = 2, yAt = 35, hashAt = 67;
    } else if (lpCipher[1] != 0) {
      ORVA_LOG_INFO("Deal with it as CASE2!");
      xAt = 1, yAt = 34, hashAt = 66;
    } else if (lpCipher[33] != 0) {
      ORVA_LOG_INFO("Deal with it as CASE3!");
      xAt = 2, yAt = 34, hashAt = 66;
    } else if ((lpCipher[2] & 0x80) == 0) {
      ORVA_LOG_INFO("Deal with it as CASE4!");
      xAt = 1, yAt = 34, hashAt = 66;
    } else {
      if (lpCipher[34] & 0x80)
        ORVA_LOG_INFO("Deal with it as CASE6!");
      else
        ORVA_LOG_INFO("Deal with it as CASE5!");
      xAt = 2, yAt = 34, hashAt = 66;
    }
    // An off-curve result is only logged; the conversion goes on with the chosen offsets.
    if (!IsPointOnCurve(lpCipher + xAt, lpCipher + yAt))
      ORVA_LOG_ERROR("The repaired point is not on the curve!");
  }
  // Everything after the hash is cipher text, so its length follows from where the hash was found.
  uint32_t ulCipherLen = static_cast<uint32_t>(ulLen - hashAt - SM2_HASH_LEN);
  uint32_t ulNeed = static_cast<uint32_t>(SM2_CIPHER_BLOB_HEADER + ulCipherLen);
  const OrvaOutCheck sizeCheck = OrvaCheckOut(ORVA_CALL_SITE, lpRawCipher, pulRawLen, ulNeed,
                                              {"Return the requested buffer length: 0x%x", "Buffer is too small! The requested buffer length: 0x%x, but input buffer length:0x%x"});
  if (!sizeCheck.bWrite) return sizeCheck.ulRes;
  // Zeroing the header first leaves the unused leading bytes of the coordinate fields zero.
  std::memset(lpRawCipher, 0, SM2_CIPHER_BLOB_HEADER);
  std::memcpy(lpRawCipher + SM2_BLOB_X + 32, lpCipher + xAt, SM2_COORD_LEN);
  std::memcpy(lpRawCipher + SM2_BLOB_Y + 32, lpCipher + yAt, SM2_COORD_LEN);
  std::memcpy(lpRawCipher + SM2_BLOB_HASH, lpCipher + hashAt, SM2_HASH_LEN);
  OrvaWriteLe32(lpRawCipher + SM2_BLOB_CIPHERLEN, ulCipherLen);
  std::memcpy(lpRawCipher + SM2_BLOB_CIPHER, lpCipher + hashAt + SM2_HASH_LEN, ulCipherLen);
  *pulRawLen = ulNeed;
  ORVA_LOG_END();
  return ORVA_OK;
}
