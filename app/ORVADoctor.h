#pragma once
// orvadesk --doctor: one report a user can paste into a support request. It names the
// program's version and folders, whether the agent listens (and its version), each
// configured token kit and whether its libraries load, the tokens the agent sees, pcscd,
// the local CA in each browser database found, the service certificate's expiry, the
// allowed and approved web origins, and the Local Network Access policies of the installed
// Chromium and Chrome, and whether the libraries loaded only for downloads are there.
// Every problem comes with the command that fixes it.
#include <string>

class CORVADoctor {
 public:
  // Writes the report to `strReport`; returns the number of problems found.
  // Chromium's and Chrome's managed-policy folders are read from ORVADESK_POLICY_DIRS
  // (two folders separated by ":") when it is set.
  static int Run(std::string& strReport);
};
