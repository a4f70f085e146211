// libcardstrap.so as an installer uses it: a C program linked against the library calls Add
// once per case; a stand-in for the vendor's setup library records whether it was loaded and
// what it was called with. Each case lays out its own folder and machine-wide settings.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <set>
#include <string>

#include "foundation/StringConvert.h"
#include "platform/Paths.h"
#include "testing/ChildProcess.h"
#include "testing/ExportedSymbols.h"
#include "testing/TestEnv.h"

namespace {

const std::u16string kHardwareId = u"USB\\Vid_096e&Pid_0303";

enum class Plant { None, StandIn, WithoutExport, NotALibrary };

struct Row {
  const char* what;
  bool key;            // the settings key exists
  Json::Value value;   // UpdaterPath ("%R" stands for the case's folder); null: absent
  size_t valueBytes;   // when not 0: "%R/<filler>/Updater" of exactly this many bytes (its
                       // buffer holds 259 and the terminating zero)
  const char* plantAt; // folder under %R whose CCID/libSetupTool.so is planted
  Plant plant;
  const char* cwd;     // working folder under %R, or null
  int result;
  bool loaded;
  const char* inf;     // expected first argument under %R; null: no call
};

// Replaces every "%R": with root "/tmp/x", "%R/Tool/Updater.exe" becomes
// "/tmp/x/Tool/Updater.exe".
std::string Replace(std::string text, const std::string& root) {
  for (size_t at; (at = text.find("%R")) != std::string::npos;) text.replace(at, 2, root);
  return text;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::string data = orva::testing::ReadFile(from);
  return !data.empty() && orva::testing::WriteFile(to, data);
}

std::u16string Utf16At(const std::string& bytes, size_t& at) {
  std::u16string out;
  while (at + 1 < bytes.size()) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                       static_cast<unsigned char>(bytes[at + 1]) << 8);
    at += 2;
    if (c == 0) break;
    out += c;
  }
  return out;
}

TEST(Cardstrap, AddFindsAndCallsTheSetupLibrary) {
  const std::string build = orva::testing::BinaryDir() + "/cardstrap/";
  const Json::Value none;
  const Row rows[] = {
      {"updater in the tool folder", true, "%R/Tool/Updater.exe", 0, "Tool", Plant::StandIn, nullptr, -5, true,
       "Tool/CCID/usbccid.inf"},
      {"folder with blanks and Chinese", true, "%R/证书 工具/Updater", 0, "证书 工具", Plant::StandIn, nullptr, -5,
       true, "证书 工具/CCID/usbccid.inf"},
      {"value naming the folder itself", true, "%R/Tool/", 0, "Tool", Plant::StandIn, nullptr, -5, true,
       "Tool/CCID/usbccid.inf"},
      {"longest value that fits", true, none, 259, nullptr, Plant::StandIn, nullptr, -5, true, ""},
      {"value one byte too long", true, none, 260, nullptr, Plant::StandIn, nullptr, 0, false, nullptr},
      {"no key", false, none, 0, "Tool", Plant::StandIn, nullptr, 0, false, nullptr},
      {"no value", true, none, 0, "Tool", Plant::StandIn, nullptr, 0, false, nullptr},
      {"value is a number", true, 7, 0, "Tool", Plant::StandIn, nullptr, 0, false, nullptr},
      {"empty value", true, "", 0, "", Plant::StandIn, ".", 0, false, nullptr},
      {"relative value", true, "Tool/Updater.exe", 0, "Tool", Plant::StandIn, ".", 0, false, nullptr},
      {"value without a folder", true, "Updater.exe", 0, "", Plant::StandIn, ".", 0, false, nullptr},
      {"setup library missing", true, "%R/Tool/Updater.exe", 0, nullptr, Plant::None, nullptr, 0, false, nullptr},
      {"setup library without the function", true, "%R/Tool/Updater.exe", 0, "Tool", Plant::WithoutExport, nullptr,
       0, true, nullptr},
      {"setup library is not a library", true, "%R/Tool/Updater.exe", 0, "Tool", Plant::NotALibrary, nullptr, 0,
       false, nullptr},
  };
  // Each row gets a fresh folder, settings file and record path, so no case sees another case's
  // record files.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string root = orva::testing::MakeTempDir("cardstrap");
    // Only string values go through %R replacement; a null or numeric value leaves value empty.
    std::string value = r.value.isString() ? Replace(r.value.asString(), root) : "";
    std::string plantAt = r.plantAt ? Replace(std::string("%R/") + r.plantAt, root) : "";
    std::string inf = r.inf ? root + "/" + r.inf : "";
    if (r.valueBytes) {
      const std::string tail = "/Updater";
      // Builds a value of exactly valueBytes bytes. With a 20-byte root and 259 bytes, the filler
      // is 259 - 20 - 1 - 8 = 230 'd's. Add strips "Updater", so the library and the .inf file are
      // expected under the filler folder.
      std::string folder = root + "/" + std::string(r.valueBytes - root.size() - 1 - tail.size(), 'd');
      value = folder + tail;
      ASSERT_EQ(value.size(), r.valueBytes);
      plantAt = folder;
      if (r.inf) inf = folder + "/CCID/usbccid.inf";
    }

    Json::Value settings(Json::objectValue);
    if (r.key) {
      Json::Value& key = settings["SOFTWARE\\ORVA\\OrvaTokenTool"] = Json::Value(Json::objectValue);
      // The other value keeps the key present, so "no value" tests a missing value rather than a
      // missing key.
      key["Other"] = "x";
      if (r.value.isString() || r.valueBytes) key["UpdaterPath"] = value;
      // A JSON integer gives UpdaterPath a non-string type, the case Add must refuse without any
      // call.
      if (r.value.isInt()) key["UpdaterPath"] = r.value;
    }
    // Add reads this key through SettingsScope::Machine, so the file is written in the
    // machine-wide settings folder.
    ASSERT_TRUE(orva::testing::WriteFile(orva::platform::MachineSettingsDir() + "/settings.json",
                                         Json::writeString(Json::StreamWriterBuilder(), settings)));

    const std::string planted = plantAt + "/CCID/libSetupTool.so";
    switch (r.plant) {
      case Plant::None:
        break;
      case Plant::StandIn:
        ASSERT_TRUE(CopyFile(build + "standin/libSetupTool.so", planted));
        break;
      case Plant::WithoutExport:
        ASSERT_TRUE(CopyFile(build + "standin-noexport/libSetupTool.so", planted));
        break;
      case Plant::NotALibrary:
        ASSERT_TRUE(orva::testing::WriteFile(planted, "not a library\n"));
        break;
    }

    // The driver program links libcardstrap.so as an installer would. The extra argument makes it
    // change to r.cwd first, so a relative value would be resolved against the case's own folder,
    // where a library could be found.
    std::vector<std::string> argv = {build + "cardstrap_add"};
    if (r.cwd) argv.push_back(root + "/" + r.cwd);
    const std::string record = root + "/record";
    std::string out;
    ASSERT_EQ(orva::testing::RunProgram(argv, out, 10000,
                                        {"CARDSTRAP_STANDIN_RECORD=" + record, "CARDSTRAP_STANDIN_RESULT=-5"}),
              0)
        << out;
    EXPECT_EQ(out, std::to_string(r.result) + "\n");
    EXPECT_EQ(access((record + ".loaded").c_str(), F_OK) == 0, r.loaded);
    std::string call = orva::testing::ReadFile(record + ".call");
    // With no expected call, the record must read as empty.
    if (!r.inf) {
      EXPECT_EQ(call, "") << "the setup function must not be called";
      continue;
    }
    size_t at = 0;
    std::u16string gotInf = Utf16At(call, at);
    std::u16string gotId = Utf16At(call, at);
    EXPECT_EQ(gotInf, CStringConvert::Utf8ToUtf16(inf));
    EXPECT_EQ(gotId, kHardwareId);
    // at reaching the end shows nothing follows the two strings.
    EXPECT_EQ(at, call.size());
  }
}

// Only Add leaves the library: the static code inside it cannot take the place of the
// caller's own symbols.
TEST(Cardstrap, OnlyAddIsExported) {
  // The exported set must be exactly {"Add"}: any other name, including eb_Cardstrap or a helper,
  // fails the test.
  EXPECT_EQ(orva::testing::ExportedSymbols(orva::testing::BinaryDir() + "/cardstrap/libcardstrap.so"),
            (std::set<std::string>{"Add"}));
}

}  // namespace
