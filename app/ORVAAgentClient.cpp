#include "app/ORVAAgentClient.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "foundation/ORVAJson.h"
#include "foundation/RegOptions.h"
#include "foundation/ScopeGuard.h"
#include "foundation/StringConvert.h"
#include "platform/AtomicFile.h"
#include "platform/OpenSsl.h"
#include "platform/Paths.h"
#include "platform/Processes.h"
#include "webservice/server/ORVAAccessPolicy.h"
#include "webservice/server/ORVAHttpRequest.h"
#include "webservice/server/ORVAHttpServer.h"
#include "webservice/server/ORVATlsIdentity.h"

namespace {

using namespace orva;

// An unset variable and one set to the empty string are treated alike, so ORVADESK_USER_DIR=""
// does not block adoption.
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Any successful stat counts, so a directory at the path also passes.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string CaFile(const std::string& userDir) { return platform::JoinPath(userDir, "tls/ca.crt.b64"); }

bool IsAbsolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// The announcement, checked for shape (it is a file any process of the user may write).
bool ReadPresence(ORVA_AGENT_PRESENCE& out) {
  std::string text;
  // Unreadable files and files above 64 KiB (1u << 16 bytes) are rejected before parsing.
  if (platform::ReadWholeFile(CORVAAgentClient::PresencePath(), text, 1u << 16) != 0) return false;
  Json::Value v;
  // jsoncpp's as* conversions throw on incompatible types, for example an object where userDir
  // should be a string; the catch turns that into a rejection.
  try {
    if (!OrvaJsonParse(text, v) || !v.isObject()) return false;
    // The port must fit in 16 bits: 70000 fails here instead of wrapping to 4464 in the cast
    // below.
    if (!v["pid"].isInt() || !v["port"].isUInt() || v["port"].asUInt() > 65535) return false;
    out.pid = static_cast<pid_t>(v["pid"].asInt());
    out.usPort = static_cast<uint16_t>(v["port"].asUInt());
    out.strUserDir = v["userDir"].asString();
    out.strMachineDir = v["machineDir"].asString();
  } catch (const std::exception&) {
    return false;
  }
  // A pid of 0 or below is refused because kill() treats such values as process groups, not one
  // process; missing or relative folders are refused too.
  return out.pid > 0 && IsAbsolute(out.strUserDir) && IsAbsolute(out.strMachineDir);
}

}  // namespace

std::string CORVAAgentClient::PresencePath() { return platform::JoinPath(platform::AgentCacheDir(), "agent.json"); }

// The folder is created private (0700) and the file 0600; it is written through WriteFileAtomic.
void CORVAAgentClient::Announce(uint16_t usPort) {
  Json::Value v(Json::objectValue);
  v["pid"] = static_cast<Json::Int>(::getpid());
  v["port"] = usPort;
  v["userDir"] = platform::UserSettingsDir();
  v["machineDir"] = platform::MachineSettingsDir();
  platform::MakeDirs(platform::AgentCacheDir(), 0700);
  platform::WriteFileAtomic(PresencePath(), OrvaJsonWriteCompact(v) + "\n", 0600);
}

void CORVAAgentClient::Withdraw() {
  ORVA_AGENT_PRESENCE p;
  // The file is removed only when it names this process, so an agent that stops after a newer one
  // announced itself leaves the newer announcement in place.
  if (ReadPresence(p) && p.pid == ::getpid()) ::unlink(PresencePath().c_str());
}

bool CORVAAgentClient::FindRunning(ORVA_AGENT_PRESENCE& out) {
  if (!ReadPresence(out)) return false;
  // Alive, of this user, and an orvadesk (a number reused by another program does not count).
  if (::kill(out.pid, 0) != 0) return false;
  std::string exe = platform::ProcessExecutable(out.pid);
  // The 9-character suffix test accepts "/usr/bin/orvadesk" but rejects "/usr/bin/orvadesk-old",
  // and it rejects an empty path when the executable cannot be read.
  return exe.size() >= 9 && exe.compare(exe.size() - 9, 9, "/orvadesk") == 0;
}

std::string CORVAAgentClient::AdoptAgentFolders() {
  if (EnvSet("ORVADESK_USER_DIR") || EnvSet("ORVADESK_MACHINE_DIR")) return {};
  ORVA_AGENT_PRESENCE p;
  if (FindRunning(p)) {
    ::setenv("ORVADESK_USER_DIR", p.strUserDir.c_str(), 1);
    ::setenv("ORVADESK_MACHINE_DIR", p.strMachineDir.c_str(), 1);
    return "the running agent's (pid " + std::to_string(p.pid) + ")";
  }
  // Default folders that already hold the CA file are kept as they are.
  if (FileExists(CaFile(platform::UserSettingsDir()))) return {};
  // build/app/<this program> -> build/demo/
  std::string exeDir = platform::ExecutableDir();
  // When ExecutableDir ends in a separator, dropping it lets ParentPath climb one level:
  // "/x/build/app/" becomes "/x/build/app", whose parent "/x/build" gives "/x/build/demo".
  if (exeDir.size() > 1) exeDir.pop_back();
  std::string demo = platform::JoinPath(platform::ParentPath(exeDir), "demo");
  if (!FileExists(CaFile(platform::JoinPath(demo, "user")))) return {};
  ::setenv("ORVADESK_USER_DIR", platform::JoinPath(demo, "user").c_str(), 1);
  ::setenv("ORVADESK_MACHINE_DIR", platform::JoinPath(demo, "machine").c_str(), 1);
  return "the demo's (" + demo + ")";
}

uint16_t CORVAAgentClient::ServicePort() {
  uint32_t port = 0;
  if (CRegOptions::ReadDword(SettingsScope::Machine, "ServicePort", port) && port > 0 && port <= 65535)
    return static_cast<uint16_t>(port);
  return ORVA_SERVICE_PORT;
}

int CORVAAgentClient::Post(const std::string& body, std::string& reply, std::string& error) {
  reply.clear();
  std::string caB64;
  std::string caPath = platform::JoinPath(CORVATlsIdentity::Dir(), "ca.crt.b64");
  if (platform::ReadWholeFile(caPath, caB64) != 0) {
    error = "cannot read " + caPath + " (has the agent run once?)";
    return -1;
  }
  std::vector<uint8_t> caDer;
  if (CStringConvert::Base64StringToBinary(caB64, caDer) != 0) {
    error = "bad local CA file " + caPath;
    return -1;
  }
  const unsigned char* p = caDer.data();
  // d2i_X509 advances p past the parsed bytes; truncated or non-certificate DER yields null.
  ossl::X509Ptr ca(d2i_X509(nullptr, &p, static_cast<long>(caDer.size())));
  if (!ca) {
    error = "bad local CA file " + caPath;
    return -1;
  }
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    error = "SSL_CTX_new failed";
    return -1;
  }
  // Only this CA is put in the store and no default paths are loaded, so a server certificate it
  // did not issue fails the handshake. X509_STORE_add_cert takes its own reference, so freeing ca
  // on return is fine.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  uint16_t port = ServicePort();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket failed";
    return -1;
  }
  ScopeGuard closeFd([&] { ::close(fd); });
  // A stalled agent does not hold the client for ever.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only the loopback address is dialled; a refused or timed-out connect reports the port that was
  // tried.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "the agent is not listening on 127.0.0.1:" + std::to_string(port);
    return -1;
  }
  ossl::SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) {
    error = "SSL_new failed";
    return -1;
  }
  SSL_set_fd(ssl.get(), fd);
  // SNI carries the service host name, and SSL_set1_host also makes verification require the
  // certificate to match that name.
  SSL_set_tlsext_host_name(ssl.get(), ORVA_SERVICE_HOST);
  SSL_set1_host(ssl.get(), ORVA_SERVICE_HOST);
  if (SSL_connect(ssl.get()) != 1) {
    error = "TLS handshake with the agent failed: " + ossl::TakeErrors();
    return -1;
  }
  // Connection: close lets the loop below also end at the server's close when the reply has no
  // Content-Length.
  std::string request = "POST / HTTP/1.1\r\nHost: " + std::string(ORVA_SERVICE_HOST) + ":" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  size_t written = 0;
  if (SSL_write_ex(ssl.get(), request.data(), request.size(), &written) != 1) {
    error = "sending the command failed";
    return -1;
  }
  std::string in;
  size_t headEnd = std::string::npos;
  CORVAHttpRequest head;  // the reply's header block parses like a request's
  uint64_t want = 0;
  bool bHasLength = false;
  char buf[16384];
  // Stops once the header is parsed and Content-Length body bytes are in, or when SSL_read_ex
  // fails (close, timeout or error). With headEnd 100 and want 20 it stops at 120 bytes or more.
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = CORVAHttpRequest::FindHeaderEnd(in);
      if (headEnd != std::string::npos) {
        if (head.parseReq(std::string_view(in).substr(0, headEnd)) != 0) {
          error = "malformed reply";
          return -1;
        }
        bHasLength = head.GetBodyLength(want, bHasLength) == 0 && bHasLength;
      }
    }
    if (headEnd != std::string::npos && bHasLength && in.size() - headEnd >= want) break;
    size_t got = 0;
    if (SSL_read_ex(ssl.get(), buf, sizeof buf, &got) != 1) break;
    in.append(buf, got);
  }
  if (headEnd == std::string::npos) {
    error = "no reply";
    return -1;
  }
  // Without a length, everything received after the header is the body; with one, any surplus
  // bytes are cut off.
  reply = in.substr(headEnd, bHasLength ? want : std::string::npos);
  // "HTTP/1.1 200 OK"
  const std::string& first = head.GetFirstLine();
  size_t sp = first.find(' ');
  // The code is read after the first space: "HTTP/1.1 200 OK" gives 200, and a line without a
  // space gives 0.
  return sp == std::string::npos ? 0 : std::atoi(first.c_str() + sp + 1);
}
