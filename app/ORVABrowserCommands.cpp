/*
 * Handles the agent's browser-related switches and its start and stop duties. Each switch runs
 * once and turns its result into an exit code; the start and stop calls go to CORVAAgentClient and
 * CORVABrowserTrust.
 */
#include "app/ORVABrowserCommands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/ORVAAgentClient.h"
#include "app/ORVADoctor.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAScriptedUI.h"
#include "webservice/server/ORVABrowserTrust.h"
#include "webservice/server/ORVATlsIdentity.h"

namespace {

int TrustBrowsers() {
  ORVA_SERVICE_IDENTITY id;
  uint32_t res = CORVATlsIdentity::Load(id);
  // Without a loaded service identity there is nothing to trust, so the switch stops with exit
  // code 1 and prints the load result.
  if (res != 0) {
    std::fprintf(stderr, "orvadesk: no service identity (0x%x)\n", res);
    return 1;
  }
  std::string report;
  res = CORVABrowserTrust::Trust(id, report);
  // The report goes to stdout on success and to stderr otherwise, so scripts can tell the two
  // apart.
  std::fprintf(res == 0 ? stdout : stderr, "%s", report.c_str());
  return res == 0 ? 0 : 1;
}

int UntrustBrowsers() {
  std::string report;
  uint32_t res = CORVABrowserTrust::Untrust(report);
  std::fprintf(res == 0 ? stdout : stderr, "%s", report.c_str());
  return res == 0 ? 0 : 1;
}

int Doctor() {
  // Folders are adopted before the checks run.
  CORVAAgentClient::AdoptAgentFolders();
  std::string report;
  // Run returns the number of problems it found; any nonzero count gives exit code 1.
  int problems = CORVADoctor::Run(report);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return problems == 0 ? 0 : 1;
}

}  // namespace

int OrvaRunBrowserSwitch(const char* arg) {
  // Only an exact match selects a switch; any other text returns -1.
  if (std::strcmp(arg, "--trust-browsers") == 0) return TrustBrowsers();
  if (std::strcmp(arg, "--untrust-browsers") == 0) return UntrustBrowsers();
  if (std::strcmp(arg, "--doctor") == 0) return Doctor();
  return -1;
}

void OrvaAgentServing(uint16_t usPort, bool bHasDisplay) {
  CORVAAgentClient::Announce(usPort);
  ORVA_SERVICE_IDENTITY id;
  // The browser databases are updated only when the identity loads; otherwise the step is skipped.
  if (CORVATlsIdentity::Load(id) == 0) CORVABrowserTrust::TrustAtStart(id);
  // The notice is given only when there is neither a display nor a script.
  if (!bHasDisplay && !CORVAScriptedUI::HasScript()) {
    std::fprintf(stderr, "orvadesk: %s\n", CORVAScriptedUI::kHeadlessNotice);
    ORVA_LOG_INFO("%s", CORVAScriptedUI::kHeadlessNotice);
  }
}

void OrvaAgentStopping() { CORVAAgentClient::Withdraw(); }
