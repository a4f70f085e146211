/*
 * Keeps a SoftHSM2 store in its own folder: a token directory plus a conf that points at it. Every
 * tool run gets SOFTHSM2_CONF naming that conf, and UseInProcess sets the same variable for this
 * process. AddRsaToken chains token setup with two key-and-certificate imports and stops at the
 * first failure. CopyTo duplicates the tokens and writes a fresh conf for the copy.
 */
#include "testing/SoftHsm.h"

#include <cstdlib>

#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"
#include "testing/TestPki.h"

namespace orva::testing {

namespace {

// The conf holds the token directory's absolute path, which is why CopyTo writes a new conf
// instead of copying this one.
std::string ConfText(const std::string& tokens) {
  return "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = true\n";
}

}  // namespace

SoftHsmStore::SoftHsmStore(const std::string& dir) : m_dir(dir), m_conf(dir + "/softhsm2.conf") {
  WriteFile(m_dir + "/tokens/.keep", "");
  WriteFile(m_conf, ConfText(m_dir + "/tokens"));
}

void SoftHsmStore::UseInProcess() const { setenv("SOFTHSM2_CONF", m_conf.c_str(), 1); }

std::string SoftHsmStore::ModulePath() { return "/usr/lib/softhsm/libsofthsm2.so"; }
std::string SoftHsmStore::ShimPath() { return BinaryDir() + "/tools/p11shim/libp11shim.so"; }
std::string SoftHsmStore::ShimCtlPath() { return BinaryDir() + "/tools/p11shim/p11shimctl"; }

// Each tool run is bounded at 60 s. A failure reads like "softhsm2-util exited with 1: <output>",
// with -1 as the code on time-out.
int SoftHsmStore::Run(const std::vector<std::string>& argv, std::string* error) const {
  std::string out;
  int code = RunProgram(argv, out, 60000, {EnvEntry()});
  if (code != 0 && error) *error = argv[0] + " exited with " + std::to_string(code) + ": " + out;
  return code;
}

bool SoftHsmStore::InitToken(const std::string& label, const std::string& soPin, const std::string& userPin,
                             std::string* error) {
  return Run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", soPin, "--pin", userPin},
             error) == 0;
}

bool SoftHsmStore::ImportKeyPair(const std::string& token, const std::string& userPin, const std::string& key,
                                 const std::string& container, const std::string& idHex, std::string* error) {
  return Run({"softhsm2-util", "--import", TestPkiKeyPath(key), "--token", token, "--label", container, "--id", idHex,
              "--pin", userPin},
             error) == 0;
}

bool SoftHsmStore::ImportCert(const std::string& token, const std::string& userPin, const std::string& cert,
                              const std::string& container, const std::string& idHex, std::string* error) {
  // pkcs11-tool loads the module itself, reads the store through SOFTHSM2_CONF from Run, and logs
  // in with the user PIN to write the certificate.
  return Run({"pkcs11-tool", "--module", ModulePath(), "--token-label", token, "--login", "--pin", userPin,
              "--write-object", TestPkiCertPath(cert), "--type", "cert", "--label", container, "--id", idHex},
             error) == 0;
}

bool SoftHsmStore::AddRsaToken(const std::string& label, const std::string& soPin, const std::string& userPin,
                               const std::string& container, std::string* error) {
  // The sign pair gets ID 01 and the exchange pair ID 02, both under one label. A failure partway
  // through leaves the earlier objects in the token.
  return InitToken(label, soPin, userPin, error) &&
         ImportKeyPair(label, userPin, "rsa-sign", container, "01", error) &&
         ImportCert(label, userPin, "rsa-sign", container, "01", error) &&
         ImportKeyPair(label, userPin, "rsa-exch", container, "02", error) &&
         ImportCert(label, userPin, "rsa-exch", container, "02", error);
}

bool SoftHsmStore::CopyTo(const std::string& dir, std::string* error) const {
  std::string out;
  // cp -a into dir/ yields dir/tokens, which is the path the new conf names.
  int code = RunProgram({"cp", "-a", m_dir + "/tokens", dir + "/"}, out, 30000);
  if (code != 0) {
    if (error) *error = "cp failed: " + out;
    return false;
  }
  WriteFile(dir + "/softhsm2.conf", ConfText(dir + "/tokens"));
  return true;
}

}  // namespace orva::testing
