// ORVAVersion through Invoke: the version and the three user options of the settings store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "automation/ORVAVersion.h"
#include "automation/tests/ObjectTestSupport.h"
#include "foundation/RegOptions.h"

using namespace orva::testing::automation;

TEST(VersionObject, VersionAndUserOptions) {
  ORVADispatchPtr v = Create("OrvaDesk.ORVAVersion.1");
  Answer a = Call(v, "GetVersion");
  EXPECT_EQ(a.hr, 0u);
  EXPECT_EQ(a.Text(), ORVA_VERSION_TEXT);
  struct Row {
    const char* what;
    const char* member;
    std::vector<CORVAVariant> args;
    uint32_t hr;
    uint32_t value;  // GetUserOption's
  } rows[] = {
      {"unset reads 0", "GetUserOption", {U(2)}, 0, 0},
      {"set", "SetUserOption", {U(2), U(1)}, 0, 0},
      {"read back", "GetUserOption", {U(2)}, 0, 1},
      {"show online", "SetUserOption", {U(3), U(7)}, 0, 0},
      {"its value", "GetUserOption", {U(3)}, 0, 7},
      {"no option 4", "GetUserOption", {U(4)}, ORVA_E_CALL_FAILED, 0},
      {"nor option 0", "SetUserOption", {U(0), U(1)}, ORVA_E_CALL_FAILED, 0},
      {"a number given as text", "GetUserOption", {T("3")}, 0, 7},
  };
  for (const Row& r : rows) {
    a = Call(v, r.member, r.args);
    EXPECT_EQ(a.hr, r.hr) << r.what;
    if (std::string(r.member) == "GetUserOption" && r.hr == 0) {
      EXPECT_TRUE(a.result == U(r.value)) << r.what;
    }
  }
  // Option 1 also keeps the autostart entry of the desktop.
  EXPECT_EQ(Call(v, "SetUserOption", {U(1), U(1)}).hr, 0u);
  struct stat st {};
  EXPECT_EQ(::stat(CRegOptions::AutostartFilePath().c_str(), &st), 0);
}

TEST(VersionObject, AUserWhoMayNotWriteTheirSettingsIsTold) {
  // A per-user settings folder that cannot exist (below a plain file): the value lands
  // machine-wide and the member still reports the failure.
  const std::string saved = orva::platform::UserSettingsDir();
  const std::string blocker = orva::testing::MakeTempDir("ro") + "/file";
  ASSERT_TRUE(orva::testing::WriteFile(blocker, "x"));
  ::setenv("ORVADESK_USER_DIR", (blocker + "/orvadesk").c_str(), 1);
  EXPECT_EQ(Call(Create("OrvaDesk.ORVAVersion"), "SetUserOption", {U(2), U(1)}).hr, ORVA_E_CALL_FAILED);
  ::setenv("ORVADESK_USER_DIR", saved.c_str(), 1);
  uint32_t machine = 0;
  EXPECT_TRUE(CRegOptions::ReadDword(SettingsScope::Machine, "AutoCheckUpdate", machine));
  EXPECT_EQ(machine, 1u);
}
