// The reader driver setup: finds the token vendor's setup library beside the token tool and
// hands it the driver's setup information file. No exception leaves Add.
#include "cardstrap/Cardstrap.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/RegOptions.h"
#include "foundation/StringConvert.h"
#include "platform/DynamicLibrary.h"

namespace {

constexpr const char* kToolKey = "SOFTWARE\\ORVA\\OrvaTokenTool";
constexpr const char* kUpdaterPathValue = "UpdaterPath";
// The value's buffer, terminating zero included.
constexpr uint32_t kUpdaterPathBytes = 260;
constexpr const char* kSetupToolFile = "CCID/libSetupTool.so";
constexpr const char* kInfFile = "CCID/usbccid.inf";
constexpr const char* kSetupFunction = "eb_Cardstrap";
constexpr char16_t kHardwareId[] = u"USB\\Vid_096e&Pid_0303";

// Setup libraries stay loaded once called: the vendor's code may have left threads or
// callbacks behind.
std::mutex g_loadedLock;
std::vector<std::unique_ptr<orva::platform::CDynamicLibrary>> g_loaded;

// The token tool's folder with its trailing "/", or empty when the value is missing, not a
// string, too long, holds a zero, or is not an absolute path: nothing is ever looked up
// relative to the caller's working folder.
std::string _ToolFolder() {
  char buf[kUpdaterPathBytes] = {};
  uint32_t ulLen = sizeof buf, ulType = 0;
  if (CRegOptions::GetRegSettingEx(SettingsScope::Machine, kToolKey, kUpdaterPathValue, buf, &ulLen, &ulType) != 0 ||
      ulType != ORVA_REG_SZ || ulLen == 0 || std::strlen(buf) + 1 != ulLen)
    return {};
  std::string path(buf);
  if (path.empty() || path[0] != '/' || !CStringConvert::IsValidUtf8(path)) return {};
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

extern "C" int Add(void) {
  try {
    const std::string folder = _ToolFolder();
    if (folder.empty()) return 0;
    uint32_t ulWinError = 0;
    auto tool = orva::platform::CDynamicLibrary::Open(folder + kSetupToolFile, ulWinError);
    if (!tool) return 0;
    auto fn = tool->Function<PFN_EB_CARDSTRAP>(kSetupFunction);
    if (fn == nullptr) return 0;
    const std::u16string inf = CStringConvert::Utf8ToUtf16(folder + kInfFile);
    {
      std::lock_guard<std::mutex> g(g_loadedLock);
      g_loaded.push_back(std::move(tool));
    }
    return fn(inf.c_str(), kHardwareId);
  } catch (...) {
    return 0;
  }
}
