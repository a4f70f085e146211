#include "crypto/OpenSSLProvider.h"

#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>

#include "foundation/LogFile.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/ResultCodes.h"
#include "platform/OpenSsl.h"

uint32_t OrvaLoadLegacyProvider() {
  static std::once_flag once;
  static uint32_t s_ulRes = ORVA_E_CALL_FAILED;
  static OSSL_PROVIDER* s_pDefault = nullptr;
  static OSSL_PROVIDER* s_pLegacy = nullptr;
  std::call_once(once, [] {
    // Kept loaded for the life of the process and unloaded at exit, before the library's own
    // clean-up (registered earlier, so run later) unmaps the legacy module under its memory.
    s_pDefault = OSSL_PROVIDER_load(nullptr, "default");
    s_pLegacy = s_pDefault ? OSSL_PROVIDER_load(nullptr, "legacy") : nullptr;
    if (s_pDefault == nullptr || s_pLegacy == nullptr) {
      ORVA_LOG_OPENSSL_FAILURE("OSSL_PROVIDER_load");
      return;
    }
    std::atexit([] {
      OSSL_PROVIDER_unload(s_pLegacy);
      OSSL_PROVIDER_unload(s_pDefault);
    });
    s_ulRes = ORVA_OK;
  });
  return s_ulRes;
}
