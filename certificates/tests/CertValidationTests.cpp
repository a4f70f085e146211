// Certificate status beyond the validity period, without servers: the chain walk through the
// user's stores against the accepted authority keys, the distribution-point parsing and cache
// names, and revocation checks answered from lists placed in the cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "certificates/CertCRLHelper.h"
#include "certificates/CertificateStore.h"
#include "certificates/ORVAFileCache.h"
#include "certificates/ORVAParsedCache.h"
#include "certificates/X509Certificate.h"
#include "foundation/ResultCodes.h"
#include "foundation/SettingsStore.h"
#include "platform/Paths.h"
#include "testing/TestEnv.h"
#include "testing/TestPki.h"

using orva::testing::TestPkiCertDer;
using orva::testing::TestPkiDir;

namespace {

// Parses the named test certificate. A failed parse is recorded as a non-fatal expectation that
// carries the name, and the object is returned anyway.
std::unique_ptr<CX509Certificate> Load(const std::string& name) {
  std::vector<uint8_t> der = TestPkiCertDer(name);
  auto cert = std::make_unique<CX509Certificate>();
  EXPECT_EQ(cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size())), ORVA_OK) << name;
  return cert;
}

// Works like Load, but for bytes the test built itself, such as an encoding with a flipped byte.
// The failure message carries no name.
std::unique_ptr<CX509Certificate> FromBytes(const std::vector<uint8_t>& der) {
  auto cert = std::make_unique<CX509Certificate>();
  EXPECT_EQ(cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size())), ORVA_OK);
  return cert;
}

// The key bits are rendered as two uppercase digits per byte, high nibble first: the bytes {0x3A,
// 0x07} give "3A07". This is the text a test writes into AuthorityKeys to match the key the check
// derives from the same bits.
std::string KeyHex(const std::string& name) {
  std::vector<uint8_t> bits;
  EXPECT_EQ(Load(name)->GetPublicKeyBits(bits), ORVA_OK);
  static const char kDigits[] = "0123456789ABCDEF";  // the setting is compared ignoring case
  std::string hex;
  for (uint8_t b : bits) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

// ASSERT_EQ inside a void helper returns only from the helper. A failed write marks the test as
// failed, but the caller goes on.
void SetMachineString(const char* name, const std::string& value) {
  SettingValue v;
  v.type = ORVA_REG_SZ;
  v.text = value;
  ASSERT_EQ(CSettingsStore::Instance().WriteValue(SettingsScope::Machine, kOrvaSettingsKey, name, v), 0u);
}

// The result is not checked, so clearing a value that was never written does not fail a test.
void ClearMachineString(const char* name) {
  CSettingsStore::Instance().DeleteValue(SettingsScope::Machine, kOrvaSettingsKey, name);
}

// AuthorityKeys naming the keys of these certificates (absent when the list is null).
void AcceptKeysOf(std::initializer_list<const char*> names) {
  std::string text;
  // Entries are joined with " ; ", giving "HEX1 ; HEX2". The row loops below join with a bare ";",
  // so both spellings are in use.
  for (const char* n : names) text += (text.empty() ? "" : " ; ") + KeyHex(n);
  SetMachineString("AuthorityKeys", text);
}

// The four stores emptied, then filled: "CA:sm2-ca" puts certs/sm2-ca.der into CA under a
// name that sorts by its position in the list.
void FillStores(const std::vector<std::string>& items) {
  // Without this, certificates written by an earlier row or test would stay candidates and could
  // change which issuer the walk tries first.
  orva::testing::RemoveTree(orva::platform::JoinPath(orva::platform::UserSettingsDir(), "certstore"));
  int i = 0;
  for (const std::string& item : items) {
    // Store and file name are split at the first ':', so "CA:sm2-ca" gives "CA" and "sm2-ca". An
    // item without ':' gives the whole string for both, because find returns npos and npos + 1
    // wraps to 0.
    std::string store = item.substr(0, item.find(':'));
    std::string name = item.substr(item.find(':') + 1);
    std::vector<uint8_t> der = TestPkiCertDer(name);
    char prefix[16];
    // Index 0 gives "00-" and index 12 gives "12-". Two digits keep the names sorting in list
    // order for up to 100 items, which lets a row choose the order in which same-name issuers are
    // tried.
    std::snprintf(prefix, sizeof prefix, "%02d-", i++);
    ASSERT_TRUE(orva::testing::WriteFile(CCertificateStore::StoreFolder(store) + "/" + prefix + name + ".der",
                                         std::string(der.begin(), der.end())));
  }
}

// The status starts at 0xFFFF and get_ValidType clears it before any check, so leftover bits would
// show a call that never reset it. When pRes is given, the caller judges the result code.
// Otherwise any result but ORVA_OK fails the expectation.
uint32_t Status(const CX509Certificate& cert, uint32_t flags, uint32_t* pRes = nullptr) {
  uint32_t status = 0xFFFF;
  uint32_t res = cert.get_ValidType(flags, &status);
  if (pRes) *pRes = res;
  else EXPECT_EQ(res, ORVA_OK);
  return status;
}

// The vector is taken by value, so the caller's bytes stay intact; it must not be empty. The last
// byte of a DER certificate lies in its signature value, so names, key and signed part are
// unchanged and only a signature check can fail.
std::vector<uint8_t> FlipLastByte(std::vector<uint8_t> der) {
  der.back() ^= 0x01;
  return der;
}

// CA comes before ROOT, so FillStores names the intermediate "00-sm2-ca.der", the file that the
// ValidationCache test rewrites and removes.
const std::vector<std::string> kSm2Chain = {"CA:sm2-ca", "ROOT:sm2-root"};

// Each row rebuilds the stores and the AuthorityKeys setting, then runs the chain check alone on a
// freshly loaded certificate.
TEST(CertChain, WalkThroughTheStores) {
  // The row names count the root as an issuer. With seven CAs, the root is found from a call whose
  // path holds seven issuers. With the eighth CA added, the walk reaches a call whose path holds
  // eight, and the length check at the top of _ClimbChain stops it there.
  const std::vector<std::string> deep7 = {"CA:deep-ca1", "CA:deep-ca2", "CA:deep-ca3", "CA:deep-ca4",
                                          "CA:deep-ca5", "CA:deep-ca6", "CA:deep-ca7", "ROOT:deep-root"};
  std::vector<std::string> deep8 = deep7;
  deep8.push_back("CA:deep-ca8");
  // Outcomes follow _ClimbChain's ranking. A same-name CA whose signature on the leaf fails gives
  // BAD_SIGNATURE only while no candidate verifies. A verified CA with an unlisted key gives
  // BAD_ISSUER, which wins over an earlier failed signature. No candidate of the right name gives
  // BAD_ROOT. The two loop CAs are each skipped once they are on the path, so the walk runs out of
  // candidates. A self-named certificate takes the root branch, where an unlisted key gives
  // BAD_ROOT.
  struct Row {
    const char* what;
    std::string cert;
    std::vector<std::string> stores;
    std::vector<const char*> keys;  // accepted keys; {"-"} leaves the setting out
    uint32_t status;
  } rows[] = {
      {"SM2 chain to an accepted root", "sm2-sign", kSm2Chain, {"sm2-ca", "sm2-root"}, 0},
      {"RSA chain to an accepted root", "rsa-sign", {"CA:rsa-ca", "ROOT:rsa-root"}, {"rsa-ca", "rsa-root"}, 0},
      {"issuers found in MY and SPC", "sm2-sign", {"MY:sm2-ca", "SPC:sm2-root"}, {"sm2-ca", "sm2-root"}, 0},
      {"root not listed", "sm2-sign", kSm2Chain, {"sm2-ca"}, ORVA_CERT_STATUS_BAD_ISSUER},
      {"intermediate not listed", "sm2-sign", kSm2Chain, {"sm2-root"}, ORVA_CERT_STATUS_BAD_ISSUER},
      {"no keys configured (the compiled-in lists are empty)", "sm2-sign", kSm2Chain, {"-"},
       ORVA_CERT_STATUS_BAD_ISSUER},
      {"intermediate missing from every store", "sm2-sign", {"ROOT:sm2-root"}, {"sm2-ca", "sm2-root"},
       ORVA_CERT_STATUS_BAD_ROOT},
      {"root missing from every store", "sm2-sign", {"CA:sm2-ca"}, {"sm2-ca", "sm2-root"}, ORVA_CERT_STATUS_BAD_ROOT},
      {"accepted self-signed root", "sm2-root", {}, {"sm2-root"}, 0},
      {"self-signed root not listed", "sm2-root", {}, {"sm2-ca"}, ORVA_CERT_STATUS_BAD_ROOT},
      {"self-signed ECDSA certificate listed", "p256-self", {}, {"p256-self"}, 0},
      {"only a same-name CA with another key", "sm2-sign", {"CA:sm2-ca-renewed", "ROOT:sm2-root"},
       {"sm2-ca", "sm2-ca-renewed", "sm2-root"}, ORVA_CERT_STATUS_BAD_SIGNATURE},
      {"renewed CA stored after the old one", "sm2-sign-renewed",
       {"CA:sm2-ca", "CA:sm2-ca-renewed", "ROOT:sm2-root"}, {"sm2-ca", "sm2-ca-renewed", "sm2-root"}, 0},
      {"old CA stored after the renewed one", "sm2-sign", {"CA:sm2-ca-renewed", "CA:sm2-ca", "ROOT:sm2-root"},
       {"sm2-ca", "sm2-ca-renewed", "sm2-root"}, 0},
      {"renewed CA with an unlisted key beside the listed one", "sm2-sign-renewed",
       {"CA:sm2-ca", "CA:sm2-ca-renewed", "ROOT:sm2-root"}, {"sm2-ca", "sm2-root"}, ORVA_CERT_STATUS_BAD_ISSUER},
      {"loop of two CAs", "loop-leaf", {"CA:loop-a", "CA:loop-b"}, {"loop-a", "loop-b"}, ORVA_CERT_STATUS_BAD_ROOT},
      {"eight issuers", "deep-leaf7", deep7, {"deep-root"}, 0},
      {"nine issuers", "deep-leaf8", deep8, {"deep-root"}, ORVA_CERT_STATUS_BAD_ROOT},
  };
  for (const Row& r : rows) {
    FillStores(r.stores);
    // "-" removes the value instead of writing an empty one, so the row runs with no setting
    // present at all.
    if (r.keys.size() == 1 && std::string(r.keys[0]) == "-") {
      ClearMachineString("AuthorityKeys");
    } else {
      std::string text;
      for (const char* k : r.keys) text += (text.empty() ? "" : ";") + KeyHex(k);
      SetMachineString("AuthorityKeys", text);
    }
    // Only the chain flag is passed, so neither the validity period nor revocation affects the
    // status.
    EXPECT_EQ(Status(*Load(r.cert), ORVA_CERT_CHECK_CHAIN), r.status) << r.what;
  }
  // Settings persist across tests in the process, so the row's keys are removed before the next
  // test runs.
  ClearMachineString("AuthorityKeys");
}

TEST(CertChain, SignaturesAreCheckedOverTheBytesAsSigned) {
  FillStores(kSm2Chain);
  // The RSA keys are accepted here although only the SM2 chain is stored. They matter only in the
  // RSA part further down.
  AcceptKeysOf({"sm2-ca", "sm2-root", "rsa-ca", "rsa-root"});
  // A leaf whose signature was changed, and a listed root whose self-signature was.
  EXPECT_EQ(Status(*FromBytes(FlipLastByte(TestPkiCertDer("sm2-sign"))), ORVA_CERT_CHECK_CHAIN),
            ORVA_CERT_STATUS_BAD_SIGNATURE);
  // The altered root keeps its listed key bits and its names. It therefore passes the key check of
  // the self-named branch and fails only at its own signature. Signature outcomes are kept per
  // pair of encodings, so the flipped bytes are verified anew.
  EXPECT_EQ(Status(*FromBytes(FlipLastByte(TestPkiCertDer("sm2-root"))), ORVA_CERT_CHECK_CHAIN),
            ORVA_CERT_STATUS_BAD_SIGNATURE);
  // An intermediate in the store whose own signature was changed.
  FillStores({"ROOT:sm2-root"});
  // The leaf's signature still verifies under this CA's key, because only the CA's own signature
  // was changed. That signature fails against the root one level up, and the status is passed back
  // as the leaf's BAD_SIGNATURE rather than BAD_ROOT.
  std::vector<uint8_t> badCa = FlipLastByte(TestPkiCertDer("sm2-ca"));
  ASSERT_TRUE(orva::testing::WriteFile(CCertificateStore::StoreFolder("CA") + "/bad.der",
                                       std::string(badCa.begin(), badCa.end())));
  EXPECT_EQ(Status(*Load("sm2-sign"), ORVA_CERT_CHECK_CHAIN), ORVA_CERT_STATUS_BAD_SIGNATURE);
  // An RSA leaf under the SM2 authority's name would need the SM2 key: rsa-sign against the
  // RSA chain passes, and stays unaccepted when only SM2 keys are listed.
  FillStores({"CA:rsa-ca", "ROOT:rsa-root"});
  // The RSA keys accepted at the start still hold, so rsa-sign climbs rsa-ca and rsa-root to a
  // status of 0.
  EXPECT_EQ(Status(*Load("rsa-sign"), ORVA_CERT_CHECK_CHAIN), 0u);
  AcceptKeysOf({"sm2-ca", "sm2-root"});
  // rsa-ca still verifies the leaf, but its key is no longer listed, so the verified candidate
  // yields BAD_ISSUER.
  EXPECT_EQ(Status(*Load("rsa-sign"), ORVA_CERT_CHECK_CHAIN), ORVA_CERT_STATUS_BAD_ISSUER);
  // Entries that are not hexadecimal are skipped, the others still count.
  SetMachineString("AuthorityKeys", "zz-not-hex;" + KeyHex("rsa-ca") + ";;" + KeyHex("rsa-root") + ";");
  // The value also holds an empty entry between ";;" and a trailing ";". The two valid keys still
  // let the chain pass.
  EXPECT_EQ(Status(*Load("rsa-sign"), ORVA_CERT_CHECK_CHAIN), 0u);
  ClearMachineString("AuthorityKeys");
}

TEST(CertChain, ChecksRunInOrderAndStopAtTheFirstFailure) {
  FillStores({"ROOT:sm2-root"});
  AcceptKeysOf({"sm2-ca", "sm2-root"});
  // The chain fails: the revocation check (which would need a server) is not run.
  uint32_t res = 0;
  // Only the root is stored, so the chain check finds no issuer for this leaf and ends the run.
  // The result stays ORVA_OK because a failed check is reported in the status. The revocation
  // check, which would need a server, never runs.
  EXPECT_EQ(Status(*Load("crl-sm2-revoked"), 0x7, &res), ORVA_CERT_STATUS_BAD_ROOT);
  EXPECT_EQ(res, ORVA_OK);
  // The validity check runs first, so the expired leaf reports EXPIRED alone and the later checks
  // are not run.
  EXPECT_EQ(Status(*Load("sm2-expired"), 0x7, &res), ORVA_CERT_STATUS_EXPIRED);
  ClearMachineString("AuthorityKeys");
}

// Each URL goes through three parsers: host and port, the CN used as a cache file name, and the
// base DN. Per the rows, no port gives 0, and a port must be digits from 1 to 65535. An empty
// host, a space or a leading dot refuses the host. ldaps is refused, while http yields a host but
// no name. A CN that is empty, starts with a dot, holds a space or escape, or has 128 characters
// is refused. The base DN drops its query and decodes escapes, and an escape such as %zz refuses
// it.
TEST(CrlDistributionPoint, AddressPieces) {
  struct Row {
    std::string url;
    bool serverOk;
    std::string host;
    uint32_t port;
    bool nameOk;
    std::string name;
    std::string base;  // "" when refused
  } rows[] = {
      {"ldap://host/CN=crl1,OU=x,C=CN?certificateRevocationList?base", true, "host", 0, true, "crl1",
       "CN=crl1,OU=x,C=CN"},
      {"ldap://127.0.0.1:389/CN=crl1,OU=x,C=CN?certificateRevocationList?base", true, "127.0.0.1", 389, true, "crl1",
       "CN=crl1,OU=x,C=CN"},
      {"ldap://127.0.0.1:1/CN=a_b-c.d", true, "127.0.0.1", 1, true, "a_b-c.d", "CN=a_b-c.d"},
      {"ldap://127.0.0.1:65535/CN=crl2?x", true, "127.0.0.1", 65535, true, "crl2", "CN=crl2"},
      {"ldap://127.0.0.1:0/CN=crl1", false, "", 0, true, "crl1", "CN=crl1"},
      {"ldap://127.0.0.1:65536/CN=crl1", false, "", 0, true, "crl1", "CN=crl1"},
      {"ldap://127.0.0.1:99999999999/CN=crl1", false, "", 0, true, "crl1", "CN=crl1"},
      {"ldap://127.0.0.1:/CN=crl1", false, "", 0, true, "crl1", "CN=crl1"},
      {"ldap://127.0.0.1:-1/CN=crl1", false, "", 0, true, "crl1", "CN=crl1"},
      {"ldap://127.0.0.1:38a/CN=crl1", false, "", 0, true, "crl1", "CN=crl1"},
      {"ldap://../CN=crl1", false, "", 0, true, "crl1", "CN=crl1"},
      {"ldap://.hidden/CN=crl1", false, "", 0, true, "crl1", "CN=crl1"},
      {"ldap://a b/CN=crl1", false, "", 0, true, "crl1", "CN=crl1"},
      {"ldap:///CN=crl1", false, "", 0, true, "crl1", "CN=crl1"},
      {"ldap://host/CN=../../etc/passwd,OU=x", true, "host", 0, false, "", "CN=../../etc/passwd,OU=x"},
      {"ldap://host/CN=.crl,OU=x", true, "host", 0, false, "", "CN=.crl,OU=x"},
      {"ldap://host/CN=crl 1,OU=x", true, "host", 0, false, "", "CN=crl 1,OU=x"},
      {"ldap://host/CN=a%20b,OU=x?y", true, "host", 0, false, "", "CN=a b,OU=x"},
      {"ldap://host/CN=%zz,OU=x", true, "host", 0, false, "", ""},
      {"ldap://host/CN=,OU=x", true, "host", 0, false, "", "CN=,OU=x"},
      {"ldap://host/CN=" + std::string(128, 'a'), true, "host", 0, false, "", "CN=" + std::string(128, 'a')},
      {"ldap://host/CN=" + std::string(127, 'a'), true, "host", 0, true, std::string(127, 'a'),
       "CN=" + std::string(127, 'a')},
      {"http://127.0.0.1:10008/crl/sm2_crl.crl", true, "127.0.0.1", 10008, false, "", ""},
      {"ldaps://host/CN=crl1", false, "", 0, true, "crl1", "CN=crl1"},
  };
  for (const Row& r : rows) {
    std::string host = "unchanged", name = "unchanged", base = "unchanged";
    // The port starts at 7, so a success for a URL without a port must actually write 0 rather
    // than leave the old value.
    uint32_t port = 7;
    uint32_t res = CCertCRLHelper::_GetServerNameFromLDAP(r.url, host, port);
    EXPECT_EQ(res == ORVA_OK, r.serverOk) << r.url;
    if (r.serverOk) {
      EXPECT_EQ(host, r.host) << r.url;
      EXPECT_EQ(port, r.port) << r.url;
    } else {
      // A refusal must be exactly ORVA_E_CALL_FAILED, and it must leave the host as it was.
      EXPECT_EQ(res, ORVA_E_CALL_FAILED) << r.url;
      EXPECT_EQ(host, "unchanged") << r.url;
    }
    res = CCertCRLHelper::_GetCNNameFromLDAP(r.url, name);
    EXPECT_EQ(res == ORVA_OK, r.nameOk) << r.url;
    EXPECT_EQ(name, r.nameOk ? r.name : "unchanged") << r.url;
    res = CCertCRLHelper::_GetBaseNameFromLDAP(r.url, base);
    EXPECT_EQ(res == ORVA_OK, !r.base.empty()) << r.url;
    EXPECT_EQ(base, r.base.empty() ? "unchanged" : r.base) << r.url;
  }
  // The folder ends with '/', which lets the tests append file names such as "crl1.crl" directly.
  EXPECT_EQ(CCertCRLHelper::CacheFolder("127.0.0.1"),
            orva::platform::XdgCacheHome() + "/orvadesk/CRLCache/127.0.0.1/");
}

// Revocation answered from lists placed in the cache, as a check of flag 0x4 alone. The
// leaves name CN=crl1 / CN=rsacrl1 on 127.0.0.1:389, where nothing listens: a list that does
// not count leads to a download that fails, so the check reports 0x40 with 0x81000006.
TEST(CrlFromCache, ListsThatCountAndListsThatDoNot) {
  const std::string crls = TestPkiDir() + "/crls/";
  // Base and delta lists are cached in the host folder as "<CN>.crl" and "<CN>_Delta.crl", using
  // the CN named by each leaf's distribution point.
  const std::string sm2Base = CCertCRLHelper::CacheFolder("127.0.0.1") + "crl1.crl";
  const std::string sm2Delta = CCertCRLHelper::CacheFolder("127.0.0.1") + "crl1_Delta.crl";
  const std::string rsaBase = CCertCRLHelper::CacheFolder("127.0.0.1") + "rsacrl1.crl";
  const std::string rsaDelta = CCertCRLHelper::CacheFolder("127.0.0.1") + "rsacrl1_Delta.crl";
  // Both CAs are stored, so each leaf, SM2 or RSA, finds the issuer that signed it.
  const std::vector<std::string> both = {"CA:sm2-ca", "CA:rsa-ca"};
  // A delta list that is absent or signed by another issuer is ignored, and the base list alone
  // decides. A base list that does not count sends the check to the unreachable server. A list
  // signed with another key counts only through a same-name CA whose key is listed. That CA fails
  // to verify the leaf, so _CheckCertInCRL keeps it as an extra list signer only when
  // _VerifyCertIssuer accepts it. A REVOKED status there shows the list was read.
  struct Row {
    const char* what;
    std::string cert;
    std::vector<std::string> stores;
    std::map<std::string, std::string> cache;  // cache file -> list file ("!" garbage)
    std::vector<const char*> keys;
    uint32_t status;
    uint32_t res;
  } rows[] = {
      {"revoked in the base list", "crl-sm2-revoked", both,
       {{sm2Base, "sm2-ca.crl"}, {sm2Delta, "sm2-ca-delta.crl"}}, {}, ORVA_CERT_STATUS_REVOKED, ORVA_OK},
      {"revoked only in the delta list", "crl-sm2-delta", both,
       {{sm2Base, "sm2-ca.crl"}, {sm2Delta, "sm2-ca-delta.crl"}}, {}, ORVA_CERT_STATUS_REVOKED, ORVA_OK},
      {"in neither list", "crl-sm2-good", both, {{sm2Base, "sm2-ca.crl"}, {sm2Delta, "sm2-ca-delta.crl"}}, {}, 0,
       ORVA_OK},
      {"delta list unavailable", "crl-sm2-delta", both, {{sm2Base, "sm2-ca.crl"}}, {}, 0, ORVA_OK},
      {"RSA revoked in the base list", "crl-rsa-revoked", both,
       {{rsaBase, "rsa-ca.crl"}, {rsaDelta, "rsa-ca-delta.crl"}}, {}, ORVA_CERT_STATUS_REVOKED, ORVA_OK},
      {"RSA revoked only in the delta list", "crl-rsa-delta", both,
       {{rsaBase, "rsa-ca.crl"}, {rsaDelta, "rsa-ca-delta.crl"}}, {}, ORVA_CERT_STATUS_REVOKED, ORVA_OK},
      {"RSA in neither list", "crl-rsa-good", both, {{rsaBase, "rsa-ca.crl"}, {rsaDelta, "rsa-ca-delta.crl"}}, {}, 0,
       ORVA_OK},
      {"base list of another issuer", "crl-sm2-revoked", both, {{sm2Base, "rsa-ca.crl"}}, {},
       ORVA_CERT_STATUS_CRL_UNCHECKED, ORVA_E_CALL_FAILED},
      {"delta list of another issuer is ignored", "crl-sm2-delta", both,
       {{sm2Base, "sm2-ca.crl"}, {sm2Delta, "rsa-ca-delta.crl"}}, {}, 0, ORVA_OK},
      {"the issuer's name signed with another key", "crl-sm2-good", both, {{sm2Base, "sm2-ca-other-key.crl"}}, {},
       ORVA_CERT_STATUS_CRL_UNCHECKED, ORVA_E_CALL_FAILED},
      {"the renewed CA's key, accepted, signs for the old CA", "crl-sm2-good",
       {"CA:sm2-ca", "CA:sm2-ca-renewed"}, {{sm2Base, "sm2-ca-other-key.crl"}}, {"sm2-ca-renewed"},
       ORVA_CERT_STATUS_REVOKED, ORVA_OK},
      {"the renewed CA's key, not accepted", "crl-sm2-good", {"CA:sm2-ca", "CA:sm2-ca-renewed"},
       {{sm2Base, "sm2-ca-other-key.crl"}}, {"sm2-ca"}, ORVA_CERT_STATUS_CRL_UNCHECKED, ORVA_E_CALL_FAILED},
      {"list past its next update", "crl-sm2-revoked", both, {{sm2Base, "sm2-ca-stale.crl"}}, {},
       ORVA_CERT_STATUS_CRL_UNCHECKED, ORVA_E_CALL_FAILED},
      {"list without a next update", "crl-sm2-revoked", both, {{sm2Base, "sm2-ca-nonext.crl"}}, {},
       ORVA_CERT_STATUS_CRL_UNCHECKED, ORVA_E_CALL_FAILED},
      {"cache file that is not a list", "crl-sm2-revoked", both, {{sm2Base, "!"}}, {},
       ORVA_CERT_STATUS_CRL_UNCHECKED, ORVA_E_CALL_FAILED},
      {"issuer in no store", "crl-sm2-revoked", {"CA:rsa-ca"}, {{sm2Base, "sm2-ca.crl"}}, {},
       ORVA_CERT_STATUS_CRL_UNCHECKED, ORVA_E_CALL_FAILED},
      {"no distribution point", "sm2-both", both, {{sm2Base, "sm2-ca.crl"}}, {}, ORVA_CERT_STATUS_CRL_UNCHECKED,
       ORVA_E_CALL_FAILED},
      {"no list cached and the directory does not answer", "rsa-crldp", both, {}, {}, ORVA_CERT_STATUS_CRL_UNCHECKED,
       ORVA_E_CALL_FAILED},
  };
  for (const Row& r : rows) {
    FillStores(r.stores);
    // Here an empty key list removes the setting. With the revocation flag alone no chain is
    // climbed, so the keys matter only for the renewed-CA rows.
    if (r.keys.empty()) {
      ClearMachineString("AuthorityKeys");
    } else {
      std::string text;
      for (const char* k : r.keys) text += (text.empty() ? "" : ";") + KeyHex(k);
      SetMachineString("AuthorityKeys", text);
    }
    // The cache is emptied before each row writes its lists, so lists left by an earlier row do
    // not answer for the next.
    orva::testing::RemoveTree(orva::platform::AgentCacheDir());
    // "!" stands for a file holding plain text, which cannot be read as a list.
    for (const auto& [file, list] : r.cache)
      ASSERT_TRUE(orva::testing::WriteFile(file, list == "!" ? std::string("not a list") :
                                                               orva::testing::ReadFile(crls + list)));
    uint32_t res = 0;
    // Only the revocation flag is set, so neither the validity period nor the chain enters the
    // status.
    EXPECT_EQ(Status(*Load(r.cert), ORVA_CERT_CHECK_CRL, &res), r.status) << r.what;
    EXPECT_EQ(res, r.res) << r.what;
  }
  ClearMachineString("AuthorityKeys");
}

TEST(CrlFromCache, ChainAndRevocationTogether) {
  FillStores(kSm2Chain);
  AcceptKeysOf({"sm2-ca", "sm2-root"});
  orva::testing::RemoveTree(orva::platform::AgentCacheDir());
  const std::string crls = TestPkiDir() + "/crls/";
  ASSERT_TRUE(orva::testing::WriteFile(CCertCRLHelper::CacheFolder("127.0.0.1") + "crl1.crl",
                                       orva::testing::ReadFile(crls + "sm2-ca.crl")));
  ASSERT_TRUE(orva::testing::WriteFile(CCertCRLHelper::CacheFolder("127.0.0.1") + "crl1_Delta.crl",
                                       orva::testing::ReadFile(crls + "sm2-ca-delta.crl")));
  EXPECT_EQ(Status(*Load("crl-sm2-good"), 0x7), 0u);
  EXPECT_EQ(Status(*Load("sm2-sign"), 0x7), 0u);
  // crl-sm2-revoked passes the chain and is then found in the base list.
  EXPECT_EQ(Status(*Load("crl-sm2-revoked"), 0x7), ORVA_CERT_STATUS_REVOKED);
  // crl-sm2-delta is listed only in the delta list, so REVOKED here shows the delta list was read
  // under this mask as well.
  EXPECT_EQ(Status(*Load("crl-sm2-delta"), 0x6), ORVA_CERT_STATUS_REVOKED);
  ClearMachineString("AuthorityKeys");
}

// Stores, lists and settings are kept decoded while their files are unchanged; a change is
// seen at the next check: files rewritten in place at once (same size, same inode, within
// one clock tick), files removed, and a file changed after it had been trusted whose
// modification time was then set back.
TEST(ValidationCache, ChangedFilesAreSeenAtTheNextCheck) {
  const std::string crls = TestPkiDir() + "/crls/";
  // FillStores gives the first item of kSm2Chain the prefix "00-", so this is the stored
  // intermediate that the steps rewrite and remove.
  const std::string caFile = CCertificateStore::StoreFolder("CA") + "/00-sm2-ca.der";
  const std::string deltaFile = CCertCRLHelper::CacheFolder("127.0.0.1") + "crl1_Delta.crl";
  const std::vector<uint8_t> ca = TestPkiCertDer("sm2-ca");
  const std::vector<uint8_t> badCa = FlipLastByte(ca);
  const std::string delta = orva::testing::ReadFile(crls + "sm2-ca-delta.crl");
  // The base list stands in for a delta list that does not list crl-sm2-delta, so swapping it in
  // must clear the revocation.
  const std::string otherDelta = orva::testing::ReadFile(crls + "sm2-ca.crl");  // lists crl-sm2-revoked only
  // ASSERT_TRUE inside a lambda returns only from the lambda, while the failure is still recorded.
  auto put = [](const std::string& file, const std::string& bytes) {
    ASSERT_TRUE(orva::testing::WriteFile(file, bytes)) << file;
  };
  auto asText = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };

  FillStores(kSm2Chain);
  AcceptKeysOf({"sm2-ca", "sm2-root"});
  orva::testing::RemoveTree(orva::platform::AgentCacheDir());
  put(CCertCRLHelper::CacheFolder("127.0.0.1") + "crl1.crl", orva::testing::ReadFile(crls + "sm2-ca.crl"));
  put(deltaFile, delta);
  // One object is checked throughout, so nothing it keeps from earlier checks may hide a change to
  // the files.
  std::unique_ptr<CX509Certificate> leaf = Load("crl-sm2-delta");  // revoked in the delta list only

  // The steps run in order, and each change builds on the files left by the one before. While the
  // chain fails, revocation is not run, so REVOKED comes back only once the issuer or the root key
  // is restored. A rewritten intermediate fails against the root, as in the signature test above.
  struct Step {
    const char* what;
    std::function<void()> change;
    uint32_t status;
    uint32_t res;
  } steps[] = {
      {"as placed", [] {}, ORVA_CERT_STATUS_REVOKED, ORVA_OK},
      {"asked again", [] {}, ORVA_CERT_STATUS_REVOKED, ORVA_OK},
      {"issuer's signature changed in place", [&] { put(caFile, asText(badCa)); }, ORVA_CERT_STATUS_BAD_SIGNATURE,
       ORVA_OK},
      {"issuer put back", [&] { put(caFile, asText(ca)); }, ORVA_CERT_STATUS_REVOKED, ORVA_OK},
      {"delta list replaced by one without the certificate", [&] { put(deltaFile, otherDelta); }, 0, ORVA_OK},
      {"delta list put back", [&] { put(deltaFile, delta); }, ORVA_CERT_STATUS_REVOKED, ORVA_OK},
      {"issuer removed", [&] { std::remove(caFile.c_str()); }, ORVA_CERT_STATUS_BAD_ROOT, ORVA_OK},
      {"issuer back", [&] { put(caFile, asText(ca)); }, ORVA_CERT_STATUS_REVOKED, ORVA_OK},
      {"root key no longer accepted", [] { AcceptKeysOf({"sm2-ca"}); }, ORVA_CERT_STATUS_BAD_ISSUER, ORVA_OK},
      {"root key accepted again", [] { AcceptKeysOf({"sm2-ca", "sm2-root"}); }, ORVA_CERT_STATUS_REVOKED, ORVA_OK},
  };
  for (const Step& st : steps) {
    st.change();
    uint32_t res = 0;
    EXPECT_EQ(Status(*leaf, 0x7, &res), st.status) << st.what;
    EXPECT_EQ(res, st.res) << st.what;
  }

  // Files old enough to be trusted by their stamps alone, then changed in place with the same
  // size and their modification times set back.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  // Two checks run after the wait with nothing changed, so the current files have been seen at
  // least twice before the rewrites below.
  EXPECT_EQ(Status(*leaf, 0x7), ORVA_CERT_STATUS_REVOKED);
  EXPECT_EQ(Status(*leaf, 0x7), ORVA_CERT_STATUS_REVOKED);
  // The rewrite keeps inode and size and restores the access and modification times saved before
  // it. Only the content differs from what was seen, and a check that went by size, inode and time
  // alone would miss it.
  auto rewriteKeepingTime = [&](const std::string& file, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    put(file, bytes);
    // utimensat takes the access time first and the modification time second. A flags value of 0
    // follows a symbolic link.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
  };
  rewriteKeepingTime(caFile, asText(badCa));
  EXPECT_EQ(Status(*leaf, 0x7), ORVA_CERT_STATUS_BAD_SIGNATURE);
  rewriteKeepingTime(caFile, asText(ca));
  // This states that the sizes differ, so swapping in otherDelta would change the size. The
  // delta's own bytes are altered instead.
  ASSERT_EQ(otherDelta.size() == delta.size(), false);  // the lists differ in size: change the delta's bytes
  std::string tampered = delta;
  tampered[tampered.size() - 2] ^= 0x01;  // its signature no longer verifies: no delta list
  rewriteKeepingTime(deltaFile, tampered);
  // The leaf is listed only in the delta list. With that list rejected, the check passes with
  // ORVA_OK, as in the "delta list unavailable" row.
  EXPECT_EQ(Status(*leaf, 0x7), 0u);
  ClearMachineString("AuthorityKeys");
}

// Threads checking certificates against the same stores and lists while the caches are
// emptied under them get the same answers as one thread alone (also run under the thread
// sanitizer).
TEST(ValidationCache, ThreadsCheckingWhileTheCachesEmpty) {
  const std::string crls = TestPkiDir() + "/crls/";
  FillStores(kSm2Chain);
  AcceptKeysOf({"sm2-ca", "sm2-root"});
  orva::testing::RemoveTree(orva::platform::AgentCacheDir());
  ASSERT_TRUE(orva::testing::WriteFile(CCertCRLHelper::CacheFolder("127.0.0.1") + "crl1.crl",
                                       orva::testing::ReadFile(crls + "sm2-ca.crl")));
  ASSERT_TRUE(orva::testing::WriteFile(CCertCRLHelper::CacheFolder("127.0.0.1") + "crl1_Delta.crl",
                                       orva::testing::ReadFile(crls + "sm2-ca-delta.crl")));
  // good is shared by two threads at once, so concurrent checks on one object are exercised too.
  std::unique_ptr<CX509Certificate> good = Load("crl-sm2-good"), revoked = Load("crl-sm2-delta");
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  // Each of 40 rounds checks the shared object, then a freshly loaded one. A failed result and a
  // wrong status both count, and the atomic counter lets threads add without a lock.
  auto checker = [&](const CX509Certificate* cert, uint32_t want) {
    for (int i = 0; i < 40; ++i) {
      uint32_t status = 0xFFFF;
      if (cert->get_ValidType(0x7, &status) != ORVA_OK || status != want) ++wrong;
      // A certificate object made anew each time meets the shared issuers again.
      std::unique_ptr<CX509Certificate> fresh = Load(want == 0 ? "crl-sm2-good" : "crl-sm2-delta");
      if (fresh->get_ValidType(0x7, &status) != ORVA_OK || status != want) ++wrong;
    }
  };
  // Runs until stop is set, dropping kept files and parsed certificates every 2 ms, so checks find
  // the caches emptied while they run.
  std::thread emptier([&] {
    while (!stop.load()) {
      orva::cert::ForgetKeptFiles();
      orva::cert::CORVAParsedCache::Instance().Clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Threads a and c share good, and b checks the certificate revoked through the delta list.
  std::thread a(checker, good.get(), 0u), b(checker, revoked.get(), ORVA_CERT_STATUS_REVOKED),
      c(checker, good.get(), 0u);
  a.join();
  b.join();
  c.join();
  // stop is set only after every checker has joined, so the caches keep emptying through the whole
  // run.
  stop = true;
  emptier.join();
  EXPECT_EQ(wrong.load(), 0);
  ClearMachineString("AuthorityKeys");
}

}  // namespace
