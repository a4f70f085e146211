#pragma once
// Where a call into an outside library is made (ORVA_CALL_SITE at the call), so that the one
// wrapper of that library writes its failure line under the caller's function and line.
struct OrvaCallSite {
  const char* lpcsPrettyFunction;
  int nLine;
};
#define ORVA_CALL_SITE (OrvaCallSite{__PRETTY_FUNCTION__, __LINE__})

// An error line of the log under the call site's function and line.
void OrvaLogErrorAt(const OrvaCallSite& site, const char* lpcsFormat, ...) __attribute__((format(printf, 2, 3)));
// An information line of the log under the call site's function and line.
void OrvaLogInfoAt(const OrvaCallSite& site, const char* lpcsFormat, ...) __attribute__((format(printf, 2, 3)));
