/*
 * Implements the orvadesk server module: it turns the joined command line into one switch, turns
 * registration into batches of settings edits plus a D-Bus activation file and a systemd user
 * unit, and runs the process as a service, a local server or a tray. ParseCommandLine drives
 * registration through RegisterAppId and RegisterServer, or their undo in reverse order, and
 * m_bPerUser picks the settings scope and the folders for every step. Start picks the mode from
 * the stored LocalService value. _Run then opens the bus door, either hands the command line to an
 * agent already running or becomes the agent, and runs the host's loop. Lock and Unlock count
 * automation objects; in local-server mode a monitor thread posts a quit once the count has sat at
 * zero through a quiet time-out.
 */
#include "app/ORVADeskModule.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "automation/ORVATypeLib.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAUserInterface.h"
#include "foundation/StringConvert.h"
#include "platform/AtomicFile.h"
#include "platform/ErrnoMap.h"
#include "platform/Paths.h"
#include "platform/ServiceManager.h"

namespace {

// Returned as an HRESULT when the module path fails IsWritablePath in RegisterServer;
// OrvaHResultFromWin32 turns 161 (0xA1) into 0x800700A1.
constexpr uint32_t kWinErrorBadPathname = 161;
// The longest LocalService text _ReadLocalService accepts; a longer value is treated like a
// missing one.
constexpr size_t kMaxServiceNameChars = 260;
// LogEvent cuts each text to this many characters before it is logged.
constexpr size_t kMaxEventChars = 255;
// _Run gives up after the HandOver of this attempt number, so there are at most four HandOver
// calls with three pauses of kHandOverPause, 900 ms in all.
constexpr int kHandOverAttempts = 3;
constexpr std::chrono::milliseconds kHandOverPause{300};
// The proxy of dual interfaces, as the type library's registration names it.
constexpr const char* kDualInterfaceProxy = "{00020424-0000-0000-C000-000000000046}";

// Register and remove the same edits' keys: one table, two uses.
std::string Key(std::initializer_list<std::string> parts) {
  // Every key hangs below kOrvaClassesKey: Key({"AppID", kOrvaAppId}) is that key, a backslash,
  // AppID, a backslash and the AppID text. An empty list gives kOrvaClassesKey alone.
  std::string k = kOrvaClassesKey;
  for (const std::string& p : parts) k += "\\" + p;
  return k;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Lowers ASCII only, whatever the locale: 'R' (82) becomes 'r' (114), and every byte outside A to
// Z, UTF-8 bytes included, passes unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The text from `pos` equals `word` (any case) and ends at a blank, a tab or the end.
bool WordAt(const std::string& line, size_t pos, const char* word) {
  size_t n = std::strlen(word);
  // pos equals line.size() when the '-' or '/' is the last character; the difference is then 0, so
  // any non-empty word fails here and no index runs past the end.
  if (line.size() - pos < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(line[pos + i]) != Lower(word[i])) return false;
  // The end check keeps longer switches apart: at "-RegServerPerUser" the word RegServer fails
  // because 'P' follows, so only RegServerPerUser matches.
  return pos + n == line.size() || IsBlank(line[pos + n]);
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string line;
  // One space joins the arguments, so an argument that holds blanks becomes several words for the
  // switch scan: the single argument "x -Service" reads as a Service switch.
  for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  return line;
}

// The first of `words` that follows a "-" or "/", scanning left to right; -1 when none.
int FindFirstWord(const std::string& line, const std::vector<const char*>& words) {
  // Any '-' or '/' counts, not only the first character of an argument: the argument
  // "/tmp/Service" matches the word Service at its second slash.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '-' && line[i] != '/') continue;
    // Each match must end at a blank or the end, so at one position at most one word of the lists
    // used here can match; the leftmost position decides.
    for (size_t w = 0; w < words.size(); ++w)
      if (WordAt(line, i + 1, words[w])) return static_cast<int>(w);
  }
  return -1;
}

// A path as one word of a D-Bus activation Exec line (the bus splits it as a shell would).
std::string DBusExecWord(const std::string& path) {
  // A path counts as plain when it is non-empty and made only of letters, digits and /._+-,:@. A
  // plain path is written as it is; any other goes in single quotes.
  bool plain = !path.empty();
  for (char c : path)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._+-,:@", c) != nullptr);
  if (plain) return path;
  std::string out = "'";
  // Nothing escapes inside single quotes, so each quote closes the quoting, adds an escaped quote
  // and reopens it: /a b's becomes '/a b'\''s', and an empty path becomes ''.
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A path as the command of a unit's ExecStart: quoted, with the specifier character
// doubled (systemd expands no variables in the command itself).
std::string UnitExecWord(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Doubling keeps systemd from reading % as a specifier: /opt/50%/orvadesk is written as
    // "/opt/50%%/orvadesk". Quotes and backslashes are not escaped here; Install refuses such
    // paths through IsUnitExecutable before it writes this text.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// systemd refuses a command whose name holds a quote or a backslash.
bool IsUnitExecutable(const std::string& path) { return path.find_first_of("\"'\\") == std::string::npos; }

// A path that the files can carry: absolute, no control characters.
bool IsWritablePath(const std::string& path) {
  // Both files are line based, so a newline or another control byte in the path would end an Exec
  // line early; relative paths are refused as well.
  if (path.empty() || path[0] != '/') return false;
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

int32_t HResultOfErrno(int err, const std::string& path) {
  // The errno becomes a Windows error number through the platform map, which also gets the path,
  // and then an HRESULT in the same form as the settings store's results.
  return static_cast<int32_t>(OrvaHResultFromWin32(orva::platform::WinErrorFromErrno(err, path)));
}

int32_t HResultOfSettings(uint32_t ulWinError) { return static_cast<int32_t>(OrvaHResultFromWin32(ulWinError)); }

bool FileExists(const std::string& path) {
  struct stat st {};
  // lstat, not stat: a symbolic link counts as present even when its target is missing, so Install
  // keeps it and Uninstall unlinks the link itself.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

uint32_t OrvaHResultFromWin32(uint32_t ulWinError) {
  // Sets the failure bit and facility 7 over the low 16 bits, so 5 becomes 0x80070005; only 0 maps
  // to success.
  return ulWinError == 0 ? 0 : (0x80070000u | (ulWinError & 0xFFFFu));
}

OrvaSwitch OrvaFindSwitch(const std::vector<std::string>& args) {
  const std::string line = JoinArgs(args);
  static const std::vector<const char*> kRegistration = {"UnregServer", "RegServer", "UnregServerPerUser",
                                                         "RegServerPerUser"};
  // The scan looks for the registration switches over the whole line before it looks for Service,
  // so "-Service -RegServer" gives kRegServer. Among those switches the leftmost wins: "-RegServer
  // -UnregServer" gives kRegServer.
  switch (FindFirstWord(line, kRegistration)) {
    case 0:
      return OrvaSwitch::kUnregServer;
    case 1:
      return OrvaSwitch::kRegServer;
    case 2:
      return OrvaSwitch::kUnregServerPerUser;
    case 3:
      return OrvaSwitch::kRegServerPerUser;
    default:
      break;
  }
  // Embedding and the tray's own arguments give kNone.
  return FindFirstWord(line, {"Service"}) == 0 ? OrvaSwitch::kService : OrvaSwitch::kNone;
}

bool OrvaHasSwitchWord(const std::vector<std::string>& args, const char* word) {
  // Case-insensitive and anywhere in the joined line: the same scan OrvaFindSwitch uses.
  return FindFirstWord(JoinArgs(args), {word}) == 0;
}

int OrvaExitStatus(int32_t result) {
  if (result == 0) return 0;
  // An exit status keeps only 8 bits, so the low byte is used: E_FAIL 0x80004005 exits 5 and
  // 0x800700A1 exits 161, while 0x80070100 has a low byte of 0 and exits 1, so it never reads as
  // success.
  int low = static_cast<int>(static_cast<uint32_t>(result) & 0xFF);
  return low != 0 ? low : 1;
}

// ---- module ---------------------------------------------------------------------------------

COrvaDeskModule::COrvaDeskModule() = default;

COrvaDeskModule::~COrvaDeskModule() {
  // The monitor thread uses this object, so it is joined before the members go.
  _StopMonitor();
  // The process-wide module is cleared only while it still names this object, so a module that
  // registered itself later keeps its entry.
  if (&OrvaServerModule() == this) OrvaSetServerModule(nullptr);
}

bool COrvaDeskModule::ParseCommandLine(const std::vector<std::string>& args, int32_t* pnRet) {
  int32_t dummy = 0;
  // pnRet may be null; the result then lands in a local and is dropped.
  int32_t& ret = pnRet ? *pnRet : dummy;
  ret = ORVA_S_OK;
  switch (OrvaFindSwitch(args)) {
    case OrvaSwitch::kUnregServerPerUser:
      // The per-user cases set the flag before any step, so _Scope, ActivationFilePath and
      // UnitFilePath all point at the user's settings and folders; the flag stays set on the
      // object.
      m_bPerUser = true;
      [[fallthrough]];
    case OrvaSwitch::kUnregServer:
      // Undo runs in the reverse order of registration: the class entries and the activation file
      // first, then the AppID and the unit. A failure stops the chain, and its HRESULT is the
      // result.
      ret = UnregisterServer(true);
      if (ret >= 0) ret = UnregisterAppId();
      return false;
    case OrvaSwitch::kRegServerPerUser:
      m_bPerUser = true;
      [[fallthrough]];
    case OrvaSwitch::kRegServer:
      // RegisterAppId runs first so that its LocalService value, set or erased, is already in the
      // store when RegisterServer writes the activation file, whose SystemdService line depends on
      // that value.
      ret = RegisterAppId(false);
      if (ret >= 0) ret = RegisterServer(true);
      return false;
    case OrvaSwitch::kService:
      // Service registers in the scope already in force, machine-wide unless SetPerUser was
      // called, and adds the unit and LocalService.
      ret = RegisterAppId(true);
      if (ret >= 0) ret = RegisterServer(true);
      return false;
    case OrvaSwitch::kNone:
      break;
  }
  return true;
}

std::string COrvaDeskModule::ModulePath() const {
  return m_strModulePath.empty() ? orva::platform::ExecutablePath() : m_strModulePath;
}

std::string COrvaDeskModule::ActivationFilePath() const {
  // The per-user file lives under XdgDataHome(), for example XdgDataHome() +
  // "/dbus-1/services/org.orva.OrvaDesk.service"; the machine-wide file lives under SystemRoot() +
  // "/usr/share".
  std::string dir = m_bPerUser ? orva::platform::XdgDataHome() : orva::platform::SystemRoot() + "/usr/share";
  return dir + "/dbus-1/services/" + kOrvaBusName + ".service";
}

std::string COrvaDeskModule::UnitFilePath() const {
  // Only the folder differs between the scopes: the XDG config home, or SystemRoot plus /etc. The
  // file name is always kOrvaUnitName.
  std::string dir = m_bPerUser ? orva::platform::XdgConfigHome() : orva::platform::SystemRoot() + "/etc";
  return dir + "/systemd/user/" + kOrvaUnitName;
}

std::string COrvaDeskModule::ActivationFileText() const {
  std::string text = "[D-BUS Service]\n";
  text += std::string("Name=") + kOrvaBusName + "\n";
  // The bus starts the executable with the Embedding switch, which _Run reads as a start for a
  // client.
  text += "Exec=" + DBusExecWord(ModulePath()) + " " + kOrvaEmbeddingSwitch + "\n";
  // Registered as a service: a bus run by the service manager starts the unit instead.
  SettingValue v;
  // LocalService is read in the current scope only, unlike _ReadLocalService. A failed read, a
  // non-text value or an empty text leaves the SystemdService line out.
  if (CSettingsStore::Instance().ReadValue(_Scope(), Key({"AppID", kOrvaAppId}), "LocalService", v) == 0 &&
      v.type == ORVA_REG_SZ && !v.text.empty())
    text += std::string("SystemdService=") + kOrvaUnitName + "\n";
  return text;
}

std::string COrvaDeskModule::UnitFileText() const {
  std::string text = "[Unit]\n";
  text += std::string("Description=") + kOrvaServiceName + " certificate agent\n";
  // The session bus is what the agent needs to serve scripts.
  text += "Requires=dbus.socket\n";
  // After= orders the start behind the socket; Requires= alone would not.
  text += "After=dbus.socket\n\n";
  text += "[Service]\n";
  // With Type=notify, systemd counts the unit as started only when _Run sends READY=1 through
  // _Notify; NotifyAccess=main accepts that message only from the main process.
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  // ExecStart passes no switch: a service start is recognised by the LocalService value and the
  // notify socket, not by its command line.
  text += "ExecStart=" + UnitExecWord(ModulePath()) + "\n";
  return text;
}

std::vector<SettingsEdit> COrvaDeskModule::_AppIdScript(bool bRegister) const {
  std::vector<SettingsEdit> edits;
  if (bRegister) {
    edits.push_back(SettingsEdit::Create(Key({"AppID"})));  // never removed
    // The AppID key's default value names the service; the executable-name key points back to the
    // AppID through its AppID value.
    edits.push_back(SettingsEdit::Text(Key({"AppID", kOrvaAppId}), "", kOrvaServiceName));
    edits.push_back(SettingsEdit::Text(Key({"AppID", kOrvaAppExeName}), "AppID", kOrvaAppId));
  } else {
    // Unregistering erases both subtrees, LocalService included, but not the AppID key that
    // registering creates.
    edits.push_back(SettingsEdit::EraseTree(Key({"AppID", kOrvaAppId})));
    edits.push_back(SettingsEdit::EraseTree(Key({"AppID", kOrvaAppExeName})));
  }
  return edits;
}

std::vector<SettingsEdit> COrvaDeskModule::_ClassScripts(bool bRegister, bool bTypeLib) const {
  std::vector<SettingsEdit> edits;
  const std::string raw = ModulePath();
  // LocalServer32's default value gets the quoted path; ServerExecutable and the type library's
  // platform entry get the raw one.
  const std::string quoted = "\"" + raw + "\"";  // a local server's path, quoted
  const ORVA_TYPELIB_DESC& lib = OrvaTypeLib();
  const std::string libid = OrvaGuidToString(lib.libid);
  const std::string version = std::to_string(lib.wMajorVersion) + "." + std::to_string(lib.wMinorVersion);
  for (const ORVA_CLASS_DESC& c : OrvaClasses()) {
    const std::string clsid = OrvaGuidToString(c.clsid);
    const std::string text = std::string(c.name) + " Class";
    const std::string versioned = c.VersionedProgId(), plain = c.ProgId();
    const std::string clsKey = Key({"CLSID", clsid});
    // Undo erases each class's two ProgID keys and its CLSID subtree.
    if (!bRegister) {
      edits.push_back(SettingsEdit::EraseTree(Key({versioned})));
      edits.push_back(SettingsEdit::EraseTree(Key({plain})));
      edits.push_back(SettingsEdit::EraseTree(clsKey));  // the CLSID key itself stays
      continue;
    }
    // The ORVATimestamp class gets no ProgID links under its CLSID key, but it gets a
    // ServerExecutable value and a Version key of 1.0.
    const bool bTimestamp = std::strcmp(c.name, "ORVATimestamp") == 0;
    edits.push_back(SettingsEdit::Text(Key({versioned}), "", text));
    edits.push_back(SettingsEdit::Text(Key({versioned, "CLSID"}), "", clsid));
    edits.push_back(SettingsEdit::Text(Key({plain}), "", text));
    edits.push_back(SettingsEdit::Text(Key({plain, "CLSID"}), "", clsid));
    edits.push_back(SettingsEdit::Text(Key({plain, "CurVer"}), "", versioned));
    edits.push_back(SettingsEdit::Create(Key({"CLSID"})));
    edits.push_back(SettingsEdit::Text(clsKey, "", text));
    if (!bTimestamp) {
      edits.push_back(SettingsEdit::Text(clsKey + "\\ProgID", "", versioned));
      edits.push_back(SettingsEdit::Text(clsKey + "\\VersionIndependentProgID", "", plain));
    }
    edits.push_back(SettingsEdit::Create(clsKey + "\\Programmable"));
    edits.push_back(SettingsEdit::Text(clsKey + "\\LocalServer32", "", quoted));
    if (bTimestamp) {
      edits.push_back(SettingsEdit::Text(clsKey + "\\LocalServer32", "ServerExecutable", raw));
      edits.push_back(SettingsEdit::Text(clsKey + "\\Version", "", "1.0"));
    }
    edits.push_back(SettingsEdit::Text(clsKey + "\\TypeLib", "", libid));
  }
  // Without bTypeLib, registering and undoing both edit only the class entries.
  if (!bTypeLib) return edits;
  // The type library: its version key and the proxy entries of its dual interfaces. The
  // library is compiled into the executable, which the entry names.
  const std::string libKey = Key({"TypeLib", libid});
  const std::string verKey = libKey + "\\" + version;
  // Undo erases only this version's key and the interface keys; UnregisterServer removes the
  // library key itself once no version is left.
  if (!bRegister) {
    edits.push_back(SettingsEdit::EraseTree(verKey));
    for (const ORVA_INTERFACE_DESC* i : OrvaInterfaces())
      edits.push_back(SettingsEdit::EraseTree(Key({"Interface", OrvaGuidToString(i->iid)})));
    return edits;
  }
  // The platform subkey follows this build's pointer size: linux64 for 8-byte pointers, else
  // linux32.
  const char* platformKey = sizeof(void*) == 8 ? "linux64" : "linux32";
  edits.push_back(SettingsEdit::Text(verKey, "", lib.helpString));
  edits.push_back(SettingsEdit::Text(verKey + "\\FLAGS", "", "0"));
  edits.push_back(SettingsEdit::Text(verKey + "\\0\\" + platformKey, "", raw));
  for (const ORVA_INTERFACE_DESC* i : OrvaInterfaces()) {
    const std::string key = Key({"Interface", OrvaGuidToString(i->iid)});
    edits.push_back(SettingsEdit::Text(key, "", i->name));
    // Both proxy keys get the same text, kDualInterfaceProxy; the TypeLib key gets the library id
    // and, as its Version value, the major.minor text, for example 1.0 for major 1 and minor 0.
    edits.push_back(SettingsEdit::Text(key + "\\ProxyStubClsid", "", kDualInterfaceProxy));
    edits.push_back(SettingsEdit::Text(key + "\\ProxyStubClsid32", "", kDualInterfaceProxy));
    edits.push_back(SettingsEdit::Text(key + "\\TypeLib", "", libid));
    edits.push_back(SettingsEdit::Text(key + "\\TypeLib", "Version", version));
  }
  return edits;
}

int32_t COrvaDeskModule::RegisterAppId(bool bService) {
  ORVA_LOG_BEGIN();
  // Any existing unit is removed first, so a registration without bService leaves no unit. If that
  // removal fails, nothing in the store changes.
  if (!Uninstall()) return static_cast<int32_t>(ORVA_HR_E_FAIL);
  std::vector<SettingsEdit> edits = _AppIdScript(true);
  // Erasing LocalService in the same batch turns an earlier service registration back into a plain
  // one before bService may set it again.
  edits.push_back(SettingsEdit::Erase(Key({"AppID", kOrvaAppId}), "LocalService"));
  uint32_t ulRes = CSettingsStore::Instance().ApplyEdits(_Scope(), edits);
  if (ulRes != 0) {
    ORVA_LOG_ERROR("ApplyEdits() failed! ulRes=0x%x", ulRes);
    return HResultOfSettings(ulRes);
  }
  if (bService) {
    // The unit first: a "LocalService" without a unit would make every start a service
    // that nothing can start.
    if (!Install()) return static_cast<int32_t>(ORVA_HR_E_FAIL);
    ulRes = CSettingsStore::Instance().ApplyEdits(
        _Scope(), {SettingsEdit::Text(Key({"AppID", kOrvaAppId}), "LocalService", kOrvaServiceName)});
    if (ulRes != 0) {
      ORVA_LOG_ERROR("ApplyEdits() failed! ulRes=0x%x", ulRes);
      // The unit just written is removed again so that the folder matches the store; the result of
      // this removal is not checked.
      Uninstall();
      return HResultOfSettings(ulRes);
    }
  }
  ORVA_LOG_END();
  return ORVA_S_OK;
}

int32_t COrvaDeskModule::UnregisterAppId() {
  ORVA_LOG_BEGIN();
  // The unit goes before the settings; if its removal fails, the store is not touched.
  if (!Uninstall()) return static_cast<int32_t>(ORVA_HR_E_FAIL);
  // LocalService is erased ahead of the AppID subtree, within one batch.
  std::vector<SettingsEdit> edits = {SettingsEdit::Erase(Key({"AppID", kOrvaAppId}), "LocalService")};
  for (SettingsEdit& e : _AppIdScript(false)) edits.push_back(std::move(e));
  uint32_t ulRes = CSettingsStore::Instance().ApplyEdits(_Scope(), edits);
  if (ulRes != 0) {
    ORVA_LOG_ERROR("ApplyEdits() failed! ulRes=0x%x", ulRes);
    return HResultOfSettings(ulRes);
  }
  ORVA_LOG_END();
  return ORVA_S_OK;
}

int32_t COrvaDeskModule::RegisterServer(bool bRegTypeLib) {
  ORVA_LOG_BEGIN();
  const std::string module = ModulePath();
  // The path is checked before any edit, so a path that fails leaves the store unchanged.
  if (!IsWritablePath(module)) {
    ORVA_LOG_ERROR("The module path cannot be registered: %s", CStringConvert::SanitizeUtf8(module).c_str());
    return static_cast<int32_t>(OrvaHResultFromWin32(kWinErrorBadPathname));
  }
  // A single ApplyEdits call writes every class entry and, with bRegTypeLib, the type library
  // entries; a nonzero result is a Windows error number.
  uint32_t ulRes = CSettingsStore::Instance().ApplyEdits(_Scope(), _ClassScripts(true, bRegTypeLib));
  if (ulRes != 0) {
    ORVA_LOG_ERROR("ApplyEdits() failed! ulRes=0x%x", ulRes);
    return HResultOfSettings(ulRes);
  }
  // The activation file: a client's first call starts the agent.
  const std::string path = ActivationFilePath();
  // Missing folders are made with mode 0755, and the file is written with WriteFileAtomic at mode
  // 0644.
  int err = orva::platform::MakeDirs(orva::platform::ParentPath(path), 0755);
  if (err == 0) err = orva::platform::WriteFileAtomic(path, ActivationFileText(), 0644);
  if (err != 0) {
    ORVA_LOG_ERROR("WriteFileAtomic() failed! errno=%d %s", err, path.c_str());
    // Nothing half-registered stays behind.
    CSettingsStore::Instance().ApplyEdits(_Scope(), _ClassScripts(false, bRegTypeLib));
    return HResultOfErrno(err, path);
  }
  ORVA_LOG_END();
  return ORVA_S_OK;
}

int32_t COrvaDeskModule::UnregisterServer(bool bUnRegTypeLib) {
  ORVA_LOG_BEGIN();
  uint32_t ulRes = CSettingsStore::Instance().ApplyEdits(_Scope(), _ClassScripts(false, bUnRegTypeLib));
  if (ulRes != 0) {
    ORVA_LOG_ERROR("ApplyEdits() failed! ulRes=0x%x", ulRes);
    return HResultOfSettings(ulRes);
  }
  if (bUnRegTypeLib) {
    // The library's key goes with its last version.
    const std::string libKey = Key({"TypeLib", OrvaGuidToString(OrvaTypeLib().libid)});
    std::vector<std::string> versions;
    // The library key is removed only when the enumeration succeeds and finds no subkey; another
    // registered version or a read error keeps it.
    if (CSettingsStore::Instance().EnumSubKeys(_Scope(), libKey, versions) == 0 && versions.empty())
      CSettingsStore::Instance().ApplyEdits(_Scope(), {SettingsEdit::EraseTree(libKey)});
  }
  const std::string path = ActivationFilePath();
  // Only a file whose Name= line holds our bus name is deleted. ENOENT from unlink still counts as
  // done, for example when the file vanished after the check.
  if (_IsOurActivationFile(path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    ORVA_LOG_ERROR("unlink() failed! errno=%d %s", err, path.c_str());
    return HResultOfErrno(err, path);
  }
  ORVA_LOG_END();
  return ORVA_S_OK;
}

bool COrvaDeskModule::_IsOurActivationFile(const std::string& strPath) const {
  std::string text;
  // A missing or unreadable file, and one over 64 KiB, counts as not ours.
  if (orva::platform::ReadWholeFile(strPath, text, 64 * 1024) != 0) return false;
  // The leading newline ties the match to the start of a line; in ActivationFileText the "[D-BUS
  // Service]" header comes before the Name= line.
  return text.find(std::string("\nName=") + kOrvaBusName + "\n") != std::string::npos;
}

void COrvaDeskModule::_ShowServiceError(const char* lpcsText) const {
  ORVA_LOG_ERROR("%s", lpcsText);
  // The same text goes to the log, to standard error and to a message box, which covers a terminal
  // as well as a desktop.
  std::fprintf(stderr, "%s: %s\n", kOrvaServiceName, lpcsText);
  ORVA_MESSAGE msg;
  msg.strText = lpcsText;
  msg.strCaption = kOrvaServiceName;
  msg.ulType = ORVA_MB_OK | ORVA_MB_ICONERROR;
  GetOrvaUserInterface()->ShowMessageBox(msg);
}

bool COrvaDeskModule::Install() {
  ORVA_LOG_BEGIN();
  const std::string path = UnitFilePath();
  // An existing unit file or link is kept as it is; its text is not compared with UnitFileText.
  if (FileExists(path)) return true;
  const std::string module = ModulePath();
  // A path that fails either check shows the generic start error, and nothing is written.
  if (!IsWritablePath(module) || !IsUnitExecutable(module)) {
    ORVA_LOG_ERROR("The service manager cannot start %s", CStringConvert::SanitizeUtf8(module).c_str());
    _ShowServiceError("Could not start service");
    return false;
  }
  int err = orva::platform::MakeDirs(orva::platform::ParentPath(path), 0755);
  if (err == 0) err = orva::platform::WriteFileAtomic(path, UnitFileText(), 0644);
  if (err != 0) {
    ORVA_LOG_ERROR("WriteFileAtomic() failed! errno=%d %s", err, path.c_str());
    // A permission error gets the text for not reaching the Service Manager; any other errno gets
    // the generic start error.
    _ShowServiceError(err == EACCES || err == EPERM ? "Could not open Service Manager" : "Could not start service");
    return false;
  }
  ORVA_LOG_END();
  return true;
}

bool COrvaDeskModule::Uninstall() {
  ORVA_LOG_BEGIN();
  const std::string path = UnitFilePath();
  // Nothing to remove counts as success, and so does an unlink that finds the file already gone.
  if (!FileExists(path)) return true;
  // A running instance of the unit ends with the user's session or its own stop; the unit
  // file goes now.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ORVA_LOG_ERROR("unlink() failed! errno=%d %s", errno, path.c_str());
    _ShowServiceError("Could not delete service");
    return false;
  }
  ORVA_LOG_END();
  return true;
}

bool COrvaDeskModule::_ReadLocalService(std::string& strName) const {
  // The classes key reads per-user first, then machine-wide.
  for (SettingsScope scope : {SettingsScope::User, SettingsScope::Machine}) {
    SettingValue v;
    if (CSettingsStore::Instance().ReadValue(scope, Key({"AppID", kOrvaAppId}), "LocalService", v) != 0) continue;
    // A failed read, a non-text value, an empty text or an over-long text counts as absent, and
    // the next scope is tried. The machine value is read only when the user value is absent or
    // unusable.
    if (v.type != ORVA_REG_SZ || v.text.empty() || v.text.size() > kMaxServiceNameChars) continue;
    strName = v.text;
    return true;
  }
  return false;
}

// ---- run ------------------------------------------------------------------------------------

int COrvaDeskModule::Start(IORVAServerHost& host, const std::vector<std::string>& args) {
  ORVA_LOG_BEGIN();
  // The host and the process-wide module stay set only for this run; both are cleared before Start
  // returns.
  m_pHost = &host;
  OrvaSetServerModule(this);
  // Programs this one starts never speak for it to the service manager.
  m_strNotifySocket = orva::platform::TakeNotifySocket();
  std::string strService;
  int code;
  // The mode comes from the stored LocalService value, not from the command line: after a Service
  // registration, every start takes this branch.
  if (_ReadLocalService(strService)) {
    m_bService = true;
    if (m_strNotifySocket.empty()) {
      ORVA_LOG_ERROR("TakeNotifySocket() found no service manager! ulError=%d", kOrvaNoServiceManager);
      std::fprintf(stderr,
                   "%s: registered as a service; start it with \"systemctl --user start %s\" (or register it "
                   "again with -RegServer)\n",
                   kOrvaServiceName, kOrvaUnitName);
      // A service start outside the service manager does not run; 1063 is returned as the exit
      // code.
      code = kOrvaNoServiceManager;
    } else {
      code = _ServiceMain(host, args);
    }
  } else {
    m_bService = false;
    code = _Run(host, args);
  }
  OrvaSetServerModule(nullptr);
  m_pHost = nullptr;
  ORVA_LOG_END();
  return code;
}

int COrvaDeskModule::_ServiceMain(IORVAServerHost& host, const std::vector<std::string>& args) {
  ORVA_LOG_BEGIN();
  // START_PENDING lets the compare-exchange in _Run move to RUNNING once. A stop that arrives
  // before then leaves STOP_PENDING, and READY=1 is never sent.
  m_ulCurrentState = ORVA_SERVICE_START_PENDING;
  _Notify("STATUS=Starting");
  // A service never ends with its last object.
  m_bDelayShutdown = false;
  int code = _Run(host, args);
  m_ulCurrentState = ORVA_SERVICE_STOPPED;
  LogEvent("Service stopped");
  ORVA_LOG_END();
  return code;
}

int COrvaDeskModule::_Run(IORVAServerHost& host, const std::vector<std::string>& args) {
  ORVA_LOG_BEGIN();
  const bool bEmbedding = OrvaHasSwitchWord(args, "Embedding");
  auto onCommandLine = [this, &host](const std::vector<std::string>& handed) { _SecondStart(host, handed); };
  // A service opens the door without a display; the door stays suspended until ResumeDoor.
  int door = host.OpenDoor(!m_bService, onCommandLine);
  // This user's agent runs already: it gets the command line, this process ends. An agent
  // that was ending meanwhile takes nothing: then this process tries to become the agent.
  for (int attempt = 0; door == ORVA_DOOR_NAME_TAKEN; ++attempt) {
    uint32_t hr = host.HandOver(args);
    // Attempts run from 0 to kHandOverAttempts, so there are four hand-overs at most; this process
    // then exits 0 even when the last one failed.
    if (hr == 0 || attempt >= kHandOverAttempts) {
      if (hr != 0) ORVA_LOG_ERROR("HandOver() failed! hr=0x%x", hr);
      ORVA_LOG_INFO("Another agent of this user serves %s: this start ends.", kOrvaBusName);
      return 0;
    }
    std::this_thread::sleep_for(kHandOverPause);
    // If the name is free now, the loop ends and this process goes on as the agent.
    door = host.OpenDoor(!m_bService, onCommandLine);
  }
  if (door != ORVA_DOOR_OPEN) ORVA_LOG_INFO("No automation door: scripts cannot reach this agent.");

  const bool bTray = host.StartTray(JoinArgs(args));
  // Only a process the bus started for a client, with no tray icon, ends with its last
  // object.
  m_bDelayShutdown = !m_bService && bEmbedding && !bTray && door == ORVA_DOOR_OPEN;
  // The monitor must run before the door resumes, because the first client's Unlock may already
  // request the shutdown. If the thread cannot start, the door closes and E_FAIL is returned.
  if (m_bDelayShutdown && !_StartMonitor()) {
    host.CloseDoor();
    return static_cast<int32_t>(ORVA_HR_E_FAIL);
  }
  // Calls reach the door only from here on, after the lifetime flag and the monitor are set.
  host.ResumeDoor();
  if (m_bService) {
    uint32_t expected = ORVA_SERVICE_START_PENDING;
    // Only the first move from START_PENDING logs the start and sends READY=1 with a status such
    // as "Serving and on the session bus as org.orva.OrvaDesk".
    if (m_ulCurrentState.compare_exchange_strong(expected, ORVA_SERVICE_RUNNING)) {
      LogEvent("Service started/resumed");
      std::string status = std::string("READY=1\nSTATUS=") +
                           (host.IsServing() ? "Serving" : "Running without the loopback service") +
                           (door == ORVA_DOOR_OPEN ? std::string(" and on the session bus as ") + kOrvaBusName : "");
      _Notify(status);
    }
  }
  // A process that the bus started but that no client ever used ends as well.
  if (m_bDelayShutdown && GetLockCount() == 0) _RequestShutdown();
  // Blocks until PostQuit comes from the monitor, a signal or the host; the door closes and the
  // monitor is joined afterwards.
  host.RunLoop();
  host.CloseDoor();
  _StopMonitor();
  ORVA_LOG_END();
  return 0;
}

void COrvaDeskModule::_SecondStart(IORVAServerHost& host, const std::vector<std::string>& args) {
  if (OrvaHasSwitchWord(args, "Embedding")) return;  // the bus's own start: nothing to show
  // A start by the user turns the lifetime rule off for good: the exchange clears the flag, so the
  // monitor's later check finds it false and does not quit.
  if (m_bDelayShutdown.exchange(false))
    ORVA_LOG_INFO("A start by the user keeps this agent running until Exit.");
  // This runs on a door thread; the host shows the result on its main loop.
  host.OnSecondStart(JoinArgs(args));
}

void COrvaDeskModule::_Notify(const std::string& strState) {
  // Without a taken notify socket, as in every non-service run, notifications are dropped.
  if (m_strNotifySocket.empty()) return;
  int err = orva::platform::NotifyServiceManager(m_strNotifySocket, strState);
  if (err != 0) ORVA_LOG_ERROR("sd_notify() failed! errno=%d", err);
}

// ---- lifetime -------------------------------------------------------------------------------

int32_t COrvaDeskModule::Lock() {
  // The count rises first, then activity is marked under the monitor lock. No notify is sent, so a
  // monitor in its quiet wait sees the mark when that wait ends and starts another full time-out.
  int32_t n = ++m_lLockCount;
  std::lock_guard<std::mutex> g(m_monitorLock);
  m_bActivity = true;
  return n;
}

int32_t COrvaDeskModule::Unlock() {
  int32_t n = --m_lLockCount;
  // Only the drop to zero asks for a shutdown, and only while the lifetime rule holds.
  if (n == 0 && m_bDelayShutdown) _RequestShutdown();
  return n;
}

int32_t COrvaDeskModule::GetLockCount() { return m_lLockCount.load(); }

void COrvaDeskModule::_RequestShutdown() {
  {
    std::lock_guard<std::mutex> g(m_monitorLock);
    // Setting m_bActivity as well restarts a quiet wait that is already running, so the time-out
    // counts from the last release.
    m_bActivity = true;
    m_bShutdownRequested = true;
  }
  m_monitorCv.notify_all();
}

bool COrvaDeskModule::_StartMonitor() {
  {
    std::lock_guard<std::mutex> g(m_monitorLock);
    // The flags are reset under the lock before the thread exists, so a request left from an
    // earlier run cannot end this run at once.
    m_bStopMonitor = false;
    m_bShutdownRequested = false;
  }
  try {
    // std::thread reports a failure to start by throwing std::system_error, which is caught here
    // as std::exception.
    m_monitor = std::thread([this] { MonitorShutdown(); });
  } catch (const std::exception& e) {
    ORVA_LOG_ERROR("std::thread() failed! %s", e.what());
    return false;
  }
  return true;
}

void COrvaDeskModule::_StopMonitor() {
  {
    std::lock_guard<std::mutex> g(m_monitorLock);
    // The flag is set under the lock so the monitor cannot miss it between its check and its wait;
    // when no thread was started, only the flag changes.
    m_bStopMonitor = true;
  }
  m_monitorCv.notify_all();
  if (m_monitor.joinable()) m_monitor.join();
}

void COrvaDeskModule::MonitorShutdown() {
  std::unique_lock<std::mutex> g(m_monitorLock);
  for (;;) {
    // Sleeps until a shutdown is requested; the predicate also catches a request made before the
    // wait began.
    m_monitorCv.wait(g, [&] { return m_bShutdownRequested || m_bStopMonitor; });
    if (m_bStopMonitor) return;
    // Quiet for the whole time-out: no object was made or let go meanwhile.
    do {
      m_bActivity = false;
      // With the default 5000 ms: the last object is released at 0 s, and an object made at 3 s
      // (Lock sends no notify) is seen when this window ends at 5 s, so a second window runs to 10
      // s.
      m_monitorCv.wait_for(g, m_shutdownTimeout, [&] { return m_bStopMonitor || m_bActivity; });
    } while (m_bActivity && !m_bStopMonitor);
    // The request is used up; a later Unlock to zero makes a new one.
    m_bShutdownRequested = false;
    if (m_bStopMonitor) return;
    // An object made during the wait keeps the process alive, and so does a user start, which
    // cleared m_bDelayShutdown.
    if (m_lLockCount.load() == 0 && m_bDelayShutdown) {
      ORVA_LOG_INFO("The last automation object is gone: the local server ends.");
      IORVAServerHost* host = m_pHost;
      // The lock is released before PostQuit, and the thread returns, so the monitor ends at most
      // one run.
      g.unlock();
      if (host) host->PostQuit();
      return;
    }
  }
}

// ---- service control ------------------------------------------------------------------------

void COrvaDeskModule::Handler(uint32_t ulControl) {
  switch (ulControl) {
    case ORVA_SERVICE_CONTROL_STOP:
      // STOP_PENDING also keeps _Run from sending READY=1 when the stop comes during start-up.
      m_ulCurrentState = ORVA_SERVICE_STOP_PENDING;
      _Notify("STOPPING=1");
      if (m_pHost) m_pHost->PostQuit();
      break;
    case ORVA_SERVICE_CONTROL_PAUSE:
    case ORVA_SERVICE_CONTROL_CONTINUE:
    case ORVA_SERVICE_CONTROL_INTERROGATE:
    case ORVA_SERVICE_CONTROL_SHUTDOWN:
      break;
    default:
      // Any other number, such as 128 or 129 from OnSignal, is only logged.
      LogEvent("Bad service request");
      break;
  }
}

void COrvaDeskModule::OnSignal(int sig) {
  ORVA_LOG_INFO("Signal %d.", sig);
  if (m_bService) {
    // The service manager stops a unit with SIGTERM; the user-defined signals stand for
    // controls the service does not know.
    switch (sig) {
      case SIGTERM:
      case SIGINT:
        Handler(ORVA_SERVICE_CONTROL_STOP);
        break;
      case SIGHUP:
        Handler(ORVA_SERVICE_CONTROL_INTERROGATE);
        break;
      default:
        // SIGUSR2 maps to 129, and SIGUSR1 and any other signal map to 128; both values fall into
        // Handler's default branch and are logged as bad requests.
        Handler(128 + static_cast<uint32_t>(sig == SIGUSR2));
        break;
    }
    return;
  }
  // Outside service mode only these three signals end the loop; any other signal is just logged.
  if ((sig == SIGTERM || sig == SIGINT || sig == SIGHUP) && m_pHost) m_pHost->PostQuit();
}

void COrvaDeskModule::LogEvent(const std::string& strText) {
  // A shorter text is kept whole.
  std::string text = strText.substr(0, kMaxEventChars);
  orva::platform::WriteSystemLog(kOrvaServiceName, text);
  if (!m_bService) {
    // Flushed at once, so a terminal or a pipe sees the event while the process keeps running.
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
}
