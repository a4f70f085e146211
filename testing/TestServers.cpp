#include "testing/TestServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "platform/OpenSsl.h"
#include "platform/Paths.h"
#include "testing/TestEnv.h"

namespace orva::testing {

namespace {
// How long WaitForPort gives a freshly started server before the attempt counts as failed.
constexpr int kStartWaitMs = 10000;
constexpr int kTries = 3;  // a free port may be taken between the probe and the start
}  // namespace

bool HttpFileServer::Start(const std::string& folder) {
  for (int i = 0; i < kTries; ++i) {
    // Each try takes a fresh port, since the one that timed out may now belong to another process.
    m_port = FreeLoopbackPort();
    std::string log = MakeTempDir("http-server") + "/log";
    // A failure to spawn is not retried, because a new port would not change it.
    if (!m_proc.Start({"python3", "-m", "http.server", std::to_string(m_port), "--bind", "127.0.0.1",
                       "--directory", folder},
                      {}, log))
      return false;
    if (WaitForPort(m_port, kStartWaitMs)) return true;
    // Ends the whole group of this attempt before the next port is tried, so a server that binds
    // late cannot linger beside its successor.
    m_proc.KillGroup();
  }
  return false;
}

void HttpFileServer::Stop() { m_proc.KillGroup(); }

std::string HttpFileServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

namespace {

// A certificate for `subject` with the given extensions, signed by `signer` (itself when
// `issuer` is null).
ossl::X509Ptr MakeTlsCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* signer,
                          const std::vector<std::pair<const char*, const char*>>& exts) {
  ossl::X509Ptr x(X509_new());
  // Version value 2 means an X.509 v3 certificate, which the extensions below require.
  X509_set_version(x.get(), 2);
  // A process-wide counter gives every certificate made in this process a distinct serial,
  // starting at 101.
  static long serial = 100;
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
  // Valid from an hour ago to seven days ahead, so a small clock difference between processes does
  // not make the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate names itself as issuer, which makes it self-signed; the leaf
  // takes the authority's subject.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x.get()));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extension values such as subjectKeyIdentifier=hash are computed against this context, whose
  // subject is the new certificate.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& e : exts) {
    ossl::X509ExtPtr ext(X509V3_EXT_conf(nullptr, &ctx, e.first, e.second));
    // An extension OpenSSL cannot build is skipped, and the certificate is made without it.
    if (ext) X509_add_ext(x.get(), ext.get(), -1);
  }
  // Signed with SHA-256 by `signer`; for the authority that is its own key.
  X509_sign(x.get(), signer, EVP_sha256());
  return x;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  // Only one of the two is written: the certificate if one is given, otherwise the private key,
  // unencrypted.
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose runs even after a failed write, and an error while closing also counts as failure.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool HttpsFileServer::Start(const std::string& folder) {
  std::string dir = MakeTempDir("https-server");
  // Both keys are new on each Start, so every server instance has its own authority and clients
  // must trust that instance's CaFile.
  ossl::EvpPkeyPtr caKey(EVP_EC_gen("P-256")), key(EVP_EC_gen("P-256"));
  ossl::X509Ptr ca = MakeTlsCert("OrvaDesk Test Server CA", caKey.get(), nullptr, caKey.get(),
                                 {{"basicConstraints", "critical,CA:TRUE"},
                                  {"keyUsage", "critical,keyCertSign,cRLSign"},
                                  {"subjectKeyIdentifier", "hash"}});
  ossl::X509Ptr leaf = MakeTlsCert("127.0.0.1", key.get(), ca.get(), caKey.get(),
                                   {{"basicConstraints", "CA:FALSE"},
                                    {"keyUsage", "critical,digitalSignature"},
                                    {"extendedKeyUsage", "serverAuth"},
                                    {"subjectAltName", "IP:127.0.0.1"}});
  // Only the authority's file is exposed to clients; the leaf and its key stay in the folder for
  // the script.
  m_caFile = dir + "/ca.pem";
  if (!WritePem(m_caFile, ca.get(), nullptr) || !WritePem(dir + "/cert.pem", leaf.get(), nullptr) ||
      !WritePem(dir + "/key.pem", nullptr, key.get()))
    return false;
  std::string script = SourceDir() + "/testing/https_file_server.py";
  for (int i = 0; i < kTries; ++i) {
    m_port = FreeLoopbackPort();
    // A separate log per try, so RequestLog reads only the attempt that actually started.
    m_logFile = dir + "/log" + std::to_string(i);
    if (!m_proc.Start({"python3", script, std::to_string(m_port), folder, dir + "/cert.pem", dir + "/key.pem"}, {},
                      m_logFile))
      return false;
    if (WaitForPort(m_port, kStartWaitMs)) return true;
    m_proc.KillGroup();
  }
  return false;
}

void HttpsFileServer::Stop() { m_proc.KillGroup(); }

std::string HttpsFileServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

// Read anew on each call, so it holds every request logged up to that moment.
std::string HttpsFileServer::RequestLog() const { return ReadFile(m_logFile); }

bool SilentServer::Start() {
  m_fd = socket(AF_INET, SOCK_STREAM, 0);
  if (m_fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, read back through getsockname, so no probe or retry
  // is needed.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // With a backlog of 16, connections complete in the kernel without accept. Clients therefore
  // connect and then wait for a reply that never comes.
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 16) != 0 ||
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Closes the socket on any failure, so a failed Start leaves m_fd at -1 and the destructor has
    // nothing to close.
    Stop();
    return false;
  }
  m_port = ntohs(a.sin_port);
  return true;
}

void SilentServer::Stop() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool SlapdServer::Start(const std::string& folder, const std::string& suffix, const std::string& ldif) {
  std::string db = folder + "/db";
  // The database folder is wiped, so each Start holds only the entries in the given LDIF.
  RemoveTree(db);
  platform::MakeDirs(db);
  std::string conf = folder + "/slapd.conf";
  // The rootdn is CN=admin under the suffix: suffix C=CN gives CN=admin,C=CN. The config sets no
  // rootpw.
  WriteFile(conf,
            "include /etc/ldap/schema/core.schema\n"
            "modulepath /usr/lib/ldap\n"
            "moduleload back_mdb\n"
            "pidfile " + folder + "/slapd.pid\n"
            "database mdb\n"
            "maxsize 16777216\n"
            "suffix \"" + suffix + "\"\n"
            "rootdn \"CN=admin," + suffix + "\"\n"
            "directory " + db + "\n");
  WriteFile(folder + "/data.ldif", ldif);
  std::string out;
  // slapadd loads the entries offline before slapd starts; its output is kept in slapadd.log only
  // when it fails.
  if (RunProgram({"slapadd", "-f", conf, "-l", folder + "/data.ldif"}, out, 20000) != 0) {
    WriteFile(folder + "/slapadd.log", out);
    return false;
  }
  for (int i = 0; i < kTries; ++i) {
    // A fresh port on each try; the database loaded above is reused.
    m_port = FreeLoopbackPort();
    // -d keeps slapd in the foreground, so its process id is the one we end.
    if (!m_proc.Start({"slapd", "-d", "0", "-h", "ldap://127.0.0.1:" + std::to_string(m_port) + "/", "-f", conf},
                      {}, folder + "/slapd.log"))
      return false;
    // Success needs only the LDAP port to accept connections.
    if (WaitForPort(m_port, kStartWaitMs)) return true;
    m_proc.KillGroup();
  }
  return false;
}

void SlapdServer::Stop() { m_proc.KillGroup(); }

}  // namespace orva::testing
