#pragma once
// SoftHSM2 token stores for tests: each store has its own SOFTHSM2_CONF and token folder, and
// its tokens are laid down with the tools a real issuer would use (softhsm2-util for the token
// and the key pairs, pkcs11-tool for the certificates). Keys and certificates come from the
// test PKI. The program reaches the store through libp11shim.so (ShimPath), tests may reach it
// directly (ModulePath).
#include <string>
#include <vector>

namespace orva::testing {

class SoftHsmStore {
 public:
  // A new, empty store in `dir` (created).
  explicit SoftHsmStore(const std::string& dir);

  const std::string& Dir() const { return m_dir; }
  const std::string& ConfPath() const { return m_conf; }
  // "SOFTHSM2_CONF=..." for a child process.
  std::string EnvEntry() const { return "SOFTHSM2_CONF=" + m_conf; }
  // Points this process at the store (before the module is initialised).
  void UseInProcess() const;

  // Each returns true on success; `error` gets the tool's output otherwise.
  bool InitToken(const std::string& label, const std::string& soPin, const std::string& userPin, std::string* error);
  // The test PKI's private key `key` as a key pair of the token, named `container` (CKA_LABEL)
  // with CKA_ID `idHex`.
  bool ImportKeyPair(const std::string& token, const std::string& userPin, const std::string& key,
                     const std::string& container, const std::string& idHex, std::string* error);
  // The test PKI's certificate `cert` with the same naming.
  bool ImportCert(const std::string& token, const std::string& userPin, const std::string& cert,
                  const std::string& container, const std::string& idHex, std::string* error);
  // A token holding the RSA signature pair (rsa-sign) and exchange pair (rsa-exch) of the test
  // PKI in one container.
  bool AddRsaToken(const std::string& label, const std::string& soPin, const std::string& userPin,
                   const std::string& container, std::string* error);

  // Copies the whole store (tokens included) into a new folder, for a fresh copy per test.
  bool CopyTo(const std::string& dir, std::string* error) const;

  static std::string ModulePath();  // SoftHSM2's module
  static std::string ShimPath();    // the build's libp11shim.so
  static std::string ShimCtlPath(); // the build's p11shimctl

 private:
  int Run(const std::vector<std::string>& argv, std::string* error) const;

  std::string m_dir;
  std::string m_conf;
};

}  // namespace orva::testing
