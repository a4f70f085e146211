/*
 * Both overloads end in LogFailure, which takes the thread's OpenSSL errors and writes one error
 * line under the caller's function and line. The variadic overload first formats a detail text
 * that is placed before the reason.
 */
#include "foundation/OpenSslFailure.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/LogFile.h"
#include "platform/OpenSsl.h"

namespace {

void LogFailure(const OrvaCallSite& site, const char* lpcsCall, const char* lpcsDetail) {
  std::string reason = orva::ossl::TakeErrors();
  CLogFile& log = CLogFile::Instance();
  if (!log.IsEnabled()) return;
  if (reason.empty()) reason = "no reason on OpenSSL's error queue";
  // A null call name prints as "OpenSSL", and the ", " joining detail and reason appears only when
  // the detail is non-empty.
  log.LogError(orva::QualifiedFunctionName(site.lpcsPrettyFunction).c_str(), site.nLine, "%s() failed! %s%s%s",
               lpcsCall ? lpcsCall : "OpenSSL", lpcsDetail, *lpcsDetail ? ", " : "", reason.c_str());
}

}  // namespace

void OrvaLogOpenSslFailureAt(const OrvaCallSite& site, const char* lpcsCall) { LogFailure(site, lpcsCall, ""); }

void OrvaLogOpenSslFailureAt(const OrvaCallSite& site, const char* lpcsCall, const char* lpcsFormat, ...) {
  // Formatting is skipped while the log is off, and longer details are cut to 511 characters.
  char detail[512] = "";
  if (CLogFile::Instance().IsEnabled()) {
    va_list args;
    va_start(args, lpcsFormat);
    std::vsnprintf(detail, sizeof detail, lpcsFormat, args);
    va_end(args);
  }
  LogFailure(site, lpcsCall, detail);
}
