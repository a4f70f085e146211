// The usage reports. No log is written here (the library never turns the log on), nothing is
// kept between calls, and no exception leaves an export.
#include "pingrel/Pingrel.h"

#include <initializer_list>
#include <new>
#include <string>

#include "foundation/ORVAHttpDownload.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"

namespace {

// Reports longer than this are not sent at all: a cut query would report something else.
constexpr size_t kMaxReportUrl = 1023;
// Each attempt waits this long for the server to answer.
constexpr uint32_t kReportWaitMs = 3000;
constexpr const char* kReportPath = "/productWeb/versionLog?";
// The settings of the two endpoints, tried in this order; longer values are not used.
constexpr const char* kEndpointSettings[] = {"ProductSite", "UpdateServer"};
constexpr size_t kMaxSiteChars = 1023;

// "<site>/productWeb/versionLog?", or empty when the setting is missing or empty.
std::string _EndpointBase(const char* lpcsSetting) {
  std::string site;
  if (!CRegOptions::ReadString(SettingsScope::Machine, lpcsSetting, site, kMaxSiteChars)) return {};
  while (!site.empty() && site.back() == '/') site.pop_back();
  if (site.empty()) return {};
  return site + kReportPath;
}

// One attempt: 1 answered, 0 not, -1 the request could not be set up.
int _SendReport(const std::string& strUrl) {
  if (strUrl.size() > kMaxReportUrl) return 0;
  ORVA_HTTP_OPTIONS opts;
  opts.ulConnectTimeoutMs = kReportWaitMs;
  opts.ulTotalTimeoutMs = kReportWaitMs;
  uint32_t ulRes = CORVAHttpDownload::Open(strUrl, opts);
  if (ulRes == ORVA_OK) return 1;
  return ulRes == ORVA_E_MEMORY ? -1 : 0;
}

// The query after the base: "productCode=...&logType=N" and the version pairs, each value
// percent-encoded. Null values refuse the report.
struct ReportField {
  const char* lpcsName;
  const char* lpcsValue;
};

int _Report(const char* lpcsProductCode, int iLogType, std::initializer_list<ReportField> versions) noexcept {
  try {
    if (lpcsProductCode == nullptr) return 0;
    std::string query = "productCode=" + CStringConvert::PercentEncode(lpcsProductCode) +
                        "&logType=" + std::to_string(iLogType);
    for (const ReportField& f : versions) {
      if (f.lpcsValue == nullptr) return 0;
      query += std::string("&") + f.lpcsName + "=" + CStringConvert::PercentEncode(f.lpcsValue);
    }
    int iResult = 0;
    bool bAnyEndpoint = false;
    for (const char* lpcsSetting : kEndpointSettings) {
      std::string base = _EndpointBase(lpcsSetting);
      if (base.empty()) continue;
      bAnyEndpoint = true;
      iResult = _SendReport(base + query);
      if (iResult == 1) return 1;
    }
    return bAnyEndpoint ? iResult : 0;
  } catch (const std::bad_alloc&) {
    return -1;
  } catch (...) {
    return 0;
  }
}

}  // namespace

extern "C" {

int SendSetUpMessage(const char* lpcsVersion, const char* lpcsProductCode) {
  return _Report(lpcsProductCode, 1, {{"verNum", lpcsVersion}});
}

int SendUpdateMessage(const char* lpcsOldVersion, const char* lpcsNewVersion, const char* lpcsProductCode) {
  return _Report(lpcsProductCode, 2, {{"oldVerNum", lpcsOldVersion}, {"newVerNum", lpcsNewVersion}});
}

int SendUninstallMessage(const char* lpcsVersion, const char* lpcsProductCode) {
  return _Report(lpcsProductCode, 3, {{"verNum", lpcsVersion}});
}

int SendRunMessage(const char* lpcsVersion, const char* lpcsProductCode) {
  return _Report(lpcsProductCode, 4, {{"verNum", lpcsVersion}});
}

}  // extern "C"
