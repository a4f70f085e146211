/*
 * Builds a plain-text diagnostic report by running a fixed sequence of checks, each adding a
 * heading and tagged lines to one shared Report. Problems are counted as they are added, but notes
 * and ok lines are not, so the count Run returns covers only the [PROBLEM] lines. The checks read
 * the machine-wide and per-user settings, query the agent through its local client, try to load
 * the configured libraries, connect to the pcscd socket, decode the service certificate and scan
 * browser policy folders. CheckIdentity hands the CA text it read to CheckBrowsers, so those two
 * must run in that order.
 */
#include "app/ORVADoctor.h"

#include <dirent.h>
#include <json/json.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include "app/ORVAAgentClient.h"
#include "certificates/ORVALdapSession.h"
#include "foundation/ORVAHttpDownload.h"
#include "foundation/ORVAJson.h"
#include "foundation/RegOptions.h"
#include "foundation/SettingsStore.h"
#include "foundation/StringConvert.h"
#include "platform/AtomicFile.h"
#include "platform/DynamicLibrary.h"
#include "platform/OpenSsl.h"
#include "platform/Paths.h"
#include "webservice/server/ORVAAccessPolicy.h"
#include "webservice/server/ORVABrowserTrust.h"
#include "webservice/server/ORVAHttpServer.h"
#include "webservice/server/ORVATlsIdentity.h"

#ifndef ORVA_VERSION_TEXT
// Used in the report's first line when the build does not define its own version text.
#define ORVA_VERSION_TEXT "0.0.0.0"
#endif

namespace {

using namespace orva;

// Collects the report text and counts problems. Out gives direct access so Run can set the title
// before any check and append the summary after the last one.
class Report {
 public:
  void Ok(const std::string& what) { Line("ok", what); }
  void Note(const std::string& what, const std::string& fix = "") { Line("note", what, fix); }
  // Only this entry point raises the problem count, which becomes Run's return value.
  void Problem(const std::string& what, const std::string& fix) {
    ++m_problems;
    Line("PROBLEM", what, fix);
  }
  void Head(const std::string& what) { m_text += "\n" + what + "\n"; }
  void Text(const std::string& what) { m_text += "  " + what + "\n"; }
  int Problems() const { return m_problems; }
  std::string& Out() { return m_text; }

 private:
  // The bracketed tag is padded to 10 characters so every message starts in the same column; for
  // example, "[ok]" gets six spaces after it. The fix line's 12-space indent equals the 2-space
  // margin plus that width, which puts the fix under its message.
  void Line(const char* tag, const std::string& what, const std::string& fix = "") {
    std::string t = std::string("[") + tag + "]";
    t.resize(10, ' ');
    m_text += "  " + t + what + "\n";
    if (!fix.empty()) m_text += "            fix: " + fix + "\n";
  }
  std::string m_text;
  int m_problems = 0;
};

// Any parse failure, whether reported or thrown, yields a null value. Callers that index into it
// read missing fields as null, and asString gives an empty string.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  try {
    if (!OrvaJsonParse(text, v)) return Json::Value();
  } catch (const std::exception&) {
    return Json::Value();
  }
  return v;
}

// Trims spaces (not tabs) from both ends of each piece and drops empty pieces, so "a; ;b;" gives
// just "a" and "b".
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) {
    while (!cur.empty() && cur.front() == ' ') cur.erase(cur.begin());
    while (!cur.empty() && cur.back() == ' ') cur.pop_back();
    if (!cur.empty()) out.push_back(cur);
  }
  return out;
}

// True for anything stat can reach, files and folders alike.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The agent: listening, its version and its tokens.
void CheckAgent(Report& r) {
  r.Head("Agent");
  std::string reply, error;
  // Read up front so both the failure line and the success line name the port that was tried.
  uint16_t port = CORVAAgentClient::ServicePort();
  int status = CORVAAgentClient::Post("{\"msgType\":\"get_version\"}", reply, error);
  if (status != 200) {
    // A negative status means no HTTP exchange took place, so the client's own error text explains
    // it; otherwise the HTTP status is shown.
    std::string why = status < 0 ? error : "HTTP " + std::to_string(status);
    r.Problem("the agent does not answer on 127.0.0.1:" + std::to_string(port) + ": " + why,
              "start it: orvadesk &   (it starts by itself at log-on from ~/.config/autostart/OrvaDesk.desktop)");
    return;
  }
  r.Ok("listening on 127.0.0.1:" + std::to_string(port) + ", version " + Parse(reply)["version"].asString());
  // A failed request, a reply without a device array and an empty array all end in the same note,
  // which does not count as a problem.
  status = CORVAAgentClient::Post("{\"msgType\":\"enum_dev\"}", reply, error);
  Json::Value devs = Parse(reply)["devices"];
  if (status != 200 || !devs.isArray() || devs.empty()) {
    r.Note("the agent sees no token", "insert a token; check the kits below and pcscd");
    return;
  }
  for (Json::ArrayIndex i = 0; i < devs.size(); ++i)
    r.Ok("token " + std::to_string(i) + ": \"" + devs[i]["label"].asString() + "\", serial " + devs[i]["sn"].asString());
}

// The token kits of the machine-wide settings and whether their libraries load.
void CheckKits(Report& r) {
  r.Head("Token kits (" + CSettingsStore::FilePath(SettingsScope::Machine) + ")");
  std::vector<std::string> kits;
  CSettingsStore::Instance().EnumSubKeys(SettingsScope::Machine, kOrvaSettingsKey, kits);
  std::string settings = CSettingsStore::FilePath(SettingsScope::Machine);
  // With no kit subkey at all nothing below can be checked, so the check returns early.
  if (kits.empty()) {
    r.Problem("no token kit is configured", "add one to " + settings + " (README: \"Configuring a token kit\")");
    return;
  }
  // Loading runs no call of the library; its own control sockets stay off in this process.
  ::unsetenv("SOFTSKF_CONTROL");
  ::unsetenv("P11SHIM_CONTROL");
  for (const auto& kit : kits) {
    std::string key = std::string(kOrvaSettingsKey) + "\\" + kit, name;
    CRegOptions::ReadStringEx(SettingsScope::Machine, key, "SDKName", name, 255);
    uint32_t type = 0;
    CRegOptions::ReadDwordEx(SettingsScope::Machine, key, "DefaultSdkType", type);
    // A kit failing this test gets no library checks; the report says the agent skips it.
    if (name.empty() || (type != 2 && type != 3)) {
      r.Problem("kit " + kit + ": no SDKName or a DefaultSdkType other than 2 or 3; the agent skips it",
                "set \"SDKName\" and \"DefaultSdkType\" under \"" + key + "\" in " + settings);
      continue;
    }
    // Each setting value that may name a library is paired with an entry point the loaded library
    // must export. GEAImage is only checked for loading.
    struct Image {
      const char* value;
      const char* symbol;
    } images[] = {{"SKFImage", "SKF_EnumDev"}, {"P11Image", "C_GetFunctionList"}, {"GEAImage", nullptr}};
    bool any = false;
    for (const auto& img : images) {
      std::string path;
      // An absent or empty value is skipped without a line. Only a kit with none of the three
      // values set is reported, after the loop.
      if (!CRegOptions::ReadStringEx(SettingsScope::Machine, key, img.value, path, 259) || path.empty()) continue;
      any = true;
      uint32_t winErr = 0;
      std::string why;
      auto lib = platform::CDynamicLibrary::Open(path, winErr, &why);
      std::string what = "kit \"" + name + "\" " + img.value + " " + path;
      // There are three outcomes: the load fails, the library loads but lacks its entry point, or
      // it loads. In the missing-symbol case the fix hint names SKF when DefaultSdkType is 3 and
      // PKCS#11 otherwise.
      if (!lib)
        r.Problem(what + ": does not load (" + why + ")",
                  "install the vendor's library at " + path + ", or correct \"" + img.value + "\" under \"" + key +
                      "\" in " + settings);
      else if (img.symbol != nullptr && lib->Symbol(img.symbol) == nullptr)
        r.Problem(what + ": loads but lacks " + img.symbol,
                  "point \"" + std::string(img.value) + "\" at the kit's " + (type == 3 ? "SKF" : "PKCS#11") + " library");
      else
        r.Ok(what + ": loads");
    }
    // Reached only when none of the three values is set, because any is set before the load
    // attempt whether or not loading succeeds.
    if (!any)
      r.Problem("kit \"" + name + "\": names no library", "set \"SKFImage\" or \"P11Image\" under \"" + key + "\" in " + settings);
  }
}

void CheckPcscd(Report& r) {
  r.Head("Smart-card service");
  // The connect below only tests that something accepts on this socket; no PC/SC request is sent.
  const char* sock = "/run/pcscd/pcscd.comm";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address is zero-initialized and the copy stops one byte short, so sun_path always ends in
  // a zero byte.
  std::strncpy(a.sun_path, sock, sizeof a.sun_path - 1);
  // A failed socket() counts as not running. The descriptor is closed whatever connect returned.
  bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  // A missing pcscd is only a note, because the message limits the effect to kits that use PC/SC
  // readers.
  if (up)
    r.Ok(std::string("pcscd answers on ") + sock);
  else
    r.Note(std::string("pcscd is not running (") + sock +
               "); tokens whose kit reaches them through PC/SC readers are not seen",
           "sudo apt install pcscd && sudo systemctl enable --now pcscd.socket");
}

// The libraries loaded only when something is fetched: a missing one goes unnoticed until a
// revocation list, a time-stamp or an update is needed.
void CheckFetchLibraries(Report& r) {
  r.Head("Download libraries");
  // Each entry pairs a label with a function that reports whether the library loads and fills in
  // the reason when it does not. The package name is the one given to apt in the fix.
  struct Library {
    const char* what;
    bool (*ready)(std::string&);
    const char* package;
  } libraries[] = {
      {"libcurl (revocation lists, time-stamps, updates)", CORVAHttpDownload::LibraryReady, "libcurl4"},
      {"OpenLDAP (revocation lists from directories)", CORVALdapSession::LibraryReady, "libldap-2.5-0"},
  };
  for (const auto& l : libraries) {
    std::string why;
    if (l.ready(why))
      r.Ok(std::string(l.what) + " loads");
    else
      r.Problem(std::string(l.what) + ": " + why, std::string("sudo apt install ") + l.package);
  }
}

// The service certificate: its expiry and the usages browsers check.
void CheckIdentity(Report& r, std::string& caB64) {
  r.Head("Service certificate (" + CORVATlsIdentity::Dir() + ")");
  std::string certB64;
  // caB64 is the caller's output for CheckBrowsers. It is read before the service certificate, so
  // CheckBrowsers gets it even when the early return below is taken. Trailing line ends are
  // stripped from both files before use.
  platform::ReadWholeFile(platform::JoinPath(CORVATlsIdentity::Dir(), "ca.crt.b64"), caB64);
  while (!caB64.empty() && (caB64.back() == '\n' || caB64.back() == '\r')) caB64.pop_back();
  if (platform::ReadWholeFile(platform::JoinPath(CORVATlsIdentity::Dir(), "service.crt.b64"), certB64) != 0) {
    r.Problem("no service certificate yet (the agent has not run for this user)", "start the agent: orvadesk &");
    return;
  }
  while (!certB64.empty() && (certB64.back() == '\n' || certB64.back() == '\r')) certB64.pop_back();
  // The file holds base64 text of a DER certificate, decoded here into bytes.
  std::vector<uint8_t> der;
  CStringConvert::Base64StringToBinary(certB64, der);
  const unsigned char* p = der.data();
  // A null result means the decoded bytes did not parse as a certificate.
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    r.Problem("the service certificate cannot be read", "restart the agent: it makes a new one");
    return;
  }
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
  tm t{};
  // Converts the expiry to calendar fields; only the date part is printed.
  ASN1_TIME_to_tm(notAfter, &t);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d", &t);
  int days = 0, secs = 0;
  // With a null start time OpenSSL measures from the current time. days and secs are therefore the
  // time left until expiry, and they turn negative once it has passed. For example, 29 days and
  // some seconds left takes the 30-day note branch below.
  ASN1_TIME_diff(&days, &secs, nullptr, notAfter);
  uint32_t ku = X509_get_key_usage(cert.get());
  // Expired means days below zero, or a non-positive remainder on day zero. Less than 30 days left
  // is only a note, so it does not change the returned count.
  if (days < 0 || (days == 0 && secs <= 0))
    r.Problem(std::string("expired on ") + when, "restart the agent (it makes a new pair), then: orvadesk --trust-browsers");
  else if (days < 30)
    r.Note(std::string("expires on ") + when, "restart the agent after that day, then: orvadesk --trust-browsers");
  else
    r.Ok(std::string("valid until ") + when + " for " + ORVA_SERVICE_HOST);
  // X509_get_key_usage returns UINT32_MAX when the certificate has no key usage extension. That
  // case is treated like a usage list without keyEncipherment.
  if (ku == UINT32_MAX || (ku & KU_KEY_ENCIPHERMENT) == 0)
    r.Problem("the certificate lacks keyEncipherment, which Firefox requires",
              "restart the agent (it makes a new pair), then: orvadesk --trust-browsers");
}

void CheckBrowsers(Report& r, const std::string& caB64) {
  r.Head("Browsers' certificate databases");
  auto dbs = CORVABrowserTrust::FindDatabases();
  if (dbs.empty())
    r.Problem("no browser certificate database found", "orvadesk --trust-browsers   (creates ~/.pki/nssdb for Chromium)");
  for (const auto& db : dbs) {
    std::string what = db.strBrowser + " sql:" + db.strDir;
    // An empty CA text skips the external check and lands in the default branch as not trusted,
    // like any state not listed.
    switch (caB64.empty() ? CORVABrowserTrust::CaState::Missing : CORVABrowserTrust::Check(db.strDir, caB64)) {
      case CORVABrowserTrust::CaState::Trusted:
        r.Ok(what + ": trusts the agent's CA");
        break;
      case CORVABrowserTrust::CaState::Stale:
        r.Problem(what + ": holds an older CA of the agent", "orvadesk --trust-browsers");
        break;
      case CORVABrowserTrust::CaState::NoCertutil:
        r.Problem(what + ": cannot be checked: certutil is missing", "sudo apt install libnss3-tools");
        break;
      default:
        r.Problem(what + ": does not trust the agent's CA", "orvadesk --trust-browsers");
    }
  }
  // These are notes, not problems, so they do not raise the returned count.
  for (const auto& p : CORVABrowserTrust::FindProfilesWithoutDatabase())
    r.Note("Firefox profile " + p + " has no certificate database yet", "start Firefox once, then: orvadesk --trust-browsers");
}

// Non-array values and non-string elements are ignored, so a malformed policy counts as not set.
std::vector<std::string> PolicyList(const Json::Value& v) {
  std::vector<std::string> out;
  if (v.isArray())
    for (const auto& e : v)
      if (e.isString()) out.push_back(e.asString());
  return out;
}

// Whether a policy pattern list covers an origin (exact, "*", or "[*.]host" forms).
bool Covers(const std::vector<std::string>& patterns, const std::string& origin) {
  std::string host = origin.substr(origin.find("://") == std::string::npos ? 0 : origin.find("://") + 3);
  for (const auto& p : patterns) {
    // A pattern covers the origin when it is "*", equals the origin with or without one trailing
    // slash, or equals the host part.
    if (p == "*" || p == origin || p == host || p == origin + "/") return true;
    if (p.rfind("[*.]", 0) == 0) {
      std::string base = p.substr(4);
      if (host == base || (host.size() > base.size() && host.compare(host.size() - base.size() - 1, base.size() + 1, "." + base) == 0))
        return true;
    }
  }
  return false;
}

void CheckOriginsAndPolicies(Report& r) {
  r.Head("Web origins");
  std::string allowed, approved;
  CRegOptions::ReadString(SettingsScope::Machine, "AllowedOrigins", allowed, 32767);
  CRegOptions::ReadString(SettingsScope::User, "ApprovedOrigins", approved, 32767);
  std::vector<std::string> origins = Split(allowed, ';');
  auto approvedList = Split(approved, ';');
  r.Text("allowed (machine-wide AllowedOrigins): " + (allowed.empty() ? std::string("none") : allowed));
  r.Text("approved by this user (ApprovedOrigins): " + (approved.empty() ? std::string("none") : approved));
  if (origins.empty() && approvedList.empty())
    r.Note("no origin is allowed yet: each page's first request asks the user in the consent window");
  // The user's approved origins join the machine-wide ones for the policy check below.
  origins.insert(origins.end(), approvedList.begin(), approvedList.end());

  r.Head("Local Network Access (a public https page reaching the agent on loopback)");
  struct Browser {
    const char* name;
    const char* binary;
    const char* policyDir;
  } browsers[] = {{"Chromium", "/usr/bin/chromium", "/etc/chromium/policies/managed"},
                  {"Google Chrome", "/usr/bin/google-chrome", "/etc/opt/chrome/policies/managed"}};
  // ORVADESK_POLICY_DIRS replaces the folders by position: the first entry serves Chromium and the
  // second Chrome. A browser whose entry is given is checked even when its binary is absent.
  const char* over = std::getenv("ORVADESK_POLICY_DIRS");
  std::vector<std::string> overDirs = over ? Split(over, ':') : std::vector<std::string>{};
  bool anyBrowser = false;
  for (size_t b = 0; b < 2; ++b) {
    const auto& br = browsers[b];
    std::string dir = b < overDirs.size() ? overDirs[b] : br.policyDir;
    if (!Exists(br.binary) && !(b < overDirs.size())) continue;
    anyBrowser = true;
    std::vector<std::string> lna, loopback;
    // Every .json file in the folder is read, up to 1 MiB each, and the two policy lists from all
    // files are concatenated. An unreadable folder or file, or JSON that is not an object,
    // contributes nothing.
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // The name needs at least one character before ".json".
        if (n.size() < 6 || n.compare(n.size() - 5, 5, ".json") != 0) continue;
        std::string text;
        if (platform::ReadWholeFile(platform::JoinPath(dir, n), text, 1u << 20) != 0) continue;
        Json::Value v = Parse(text);
        if (!v.isObject()) continue;
        for (auto& s : PolicyList(v["LocalNetworkAccessAllowedForUrls"])) lna.push_back(s);
        for (auto& s : PolicyList(v["LoopbackNetworkAllowedForUrls"])) loopback.push_back(s);
      }
      ::closedir(d);
    }
    // Formats a list for display, showing "not set" for an empty one.
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& e : v) s += (s.empty() ? "" : ", ") + e;
      return s.empty() ? std::string("not set") : s;
    };
    r.Text(std::string(br.name) + " (" + dir + "): LocalNetworkAccessAllowedForUrls " + join(lna) +
           "; LoopbackNetworkAllowedForUrls " + join(loopback));
    std::vector<std::string> uncovered;
    for (const auto& o : origins) {
      if (o.rfind("https://", 0) != 0) continue;  // loopback pages are not asked
      // An origin must be covered by both policies; an origin covered by only one of them is still
      // listed.
      if (!(Covers(lna, o) && Covers(loopback, o))) uncovered.push_back(o);
    }
    if (uncovered.empty()) {
      r.Ok(std::string(br.name) + ": no allowed public origin needs the user's local-network permission");
      continue;
    }
    std::string list;
    for (const auto& o : uncovered) list += (list.empty() ? "\"" : ", \"") + o + "\"";
    r.Note(std::string(br.name) + ": pages of " + join(uncovered) +
               " ask the user for local network access before they reach the agent",
           "to grant it for every user: sudo mkdir -p " + dir + " && echo '{\"LocalNetworkAccessAllowedForUrls\": [" +
               list + "], \"LoopbackNetworkAllowedForUrls\": [" + list + "]}' | sudo tee " + dir + "/orvadesk.json");
  }
  // Printed as plain text, not as a problem.
  if (!anyBrowser) r.Text("no Chromium or Chrome installed");
}

}  // namespace

// The title goes in before any check writes, and caB64 carries the CA text from CheckIdentity to
// CheckBrowsers.
int CORVADoctor::Run(std::string& strReport) {
  Report r;
  r.Out() = "OrvaDesk " ORVA_VERSION_TEXT " doctor\n";
  r.Text("machine-wide settings: " + CSettingsStore::FilePath(SettingsScope::Machine));
  r.Text("per-user settings:     " + CSettingsStore::FilePath(SettingsScope::User));
  CheckAgent(r);
  CheckKits(r);
  CheckPcscd(r);
  CheckFetchLibraries(r);
  std::string caB64;
  CheckIdentity(r, caB64);
  CheckBrowsers(r, caB64);
  CheckOriginsAndPolicies(r);
  // The summary line reads, for example, "1 problem found; each names its fix." when there is one
  // problem. The same count is returned, so zero means the report has only ok lines, notes and
  // text.
  r.Out() += "\n" + (r.Problems() == 0 ? std::string("No problem found.")
                                       : std::to_string(r.Problems()) + (r.Problems() == 1 ? " problem" : " problems") +
                                             " found; each names its fix.") +
             "\n";
  strReport = r.Out();
  return r.Problems();
}
