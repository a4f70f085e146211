#pragma once
// The one way an OpenSSL failure reaches the log: the call's name and the library's reason
// (the oldest error on this thread's queue), under the caller's function and line. The queue
// is emptied whether or not the log is on, so a stale reason never lands on a later line.
//
//   ORVA_LOG_OPENSSL_FAILURE("EVP_DigestInit_ex");              "EVP_DigestInit_ex() failed! <reason>"
//   ORVA_LOG_OPENSSL_FAILURE("d2i_X509", "len=0x%x", ulLen);    "d2i_X509() failed! len=0x..., <reason>"
//
// Where a failure is expected and its reason of no use (a probe of which form some bytes
// are), orva::ossl::DiscardErrors() says so instead.
#include "foundation/CallSite.h"

void OrvaLogOpenSslFailureAt(const OrvaCallSite& site, const char* lpcsCall);
void OrvaLogOpenSslFailureAt(const OrvaCallSite& site, const char* lpcsCall, const char* lpcsFormat, ...)
    __attribute__((format(printf, 3, 4)));

#define ORVA_LOG_OPENSSL_FAILURE(call, ...) \
  OrvaLogOpenSslFailureAt(ORVA_CALL_SITE, call __VA_OPT__(, __VA_ARGS__))
