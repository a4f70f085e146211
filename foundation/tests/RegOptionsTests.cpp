/*
 * Exercises the settings layer that keeps registry-style keys and values as one JSON file per
 * scope (machine and user), through CRegOptions reads and writes and the CSettingsStore singleton
 * beneath them. Each test points the scope folders at a fresh temporary root and seeds the machine
 * file with literal JSON where needed. It then checks typed reads, case-insensitive lookup,
 * user-over-machine option fallback, the autostart entry, concurrent writers, cleanup of
 * interrupted writes and all-or-nothing edit batches. CSettingsStore::Instance() is shared by
 * every test, so isolation rests on the environment variables set in SetUp.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "foundation/SettingsStore.h"
#include "platform/Paths.h"
#include "testing/TestEnv.h"

namespace {

// Each test gets its own settings folders.
class RegOptionsTest : public ::testing::Test {
 protected:
  // Redirects both scope folders and XDG_CONFIG_HOME under a new temporary root, so no test reads
  // files left by another test or by the real profile.
  void SetUp() override {
    std::string root = orva::testing::MakeTempDir("reg");
    setenv("ORVADESK_MACHINE_DIR", (root + "/machine").c_str(), 1);
    setenv("ORVADESK_USER_DIR", (root + "/user").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  }
  // Replaces the machine-scope file wholesale with the given text, which need not be valid JSON.
  void Machine(const std::string& json) {
    orva::testing::WriteFile(CSettingsStore::FilePath(SettingsScope::Machine), json);
  }
};

}  // namespace

TEST_F(RegOptionsTest, ReadsValuesCaseInsensitivelyWithTypesAndBuffers) {
  // The OrvaDesk key is spelled in two different cases to show that key lookups fold case; names
  // keep their stored spelling when enumerated below.
  Machine(R"({"software\\orva\\ORVADESK": {"LogEnabled": 1, "LogFolder": "/var/x", "Big": 4294967295},
             "SOFTWARE\\ORVA\\OrvaDesk\\SoftKit": {"SDKName": "SoftKit"}})");
  uint8_t buf[16];
  uint32_t len = sizeof buf, type = 0;
  // A DWORD comes back as 4 raw bytes, with ORVA_REG_DWORD in the type out-parameter; the value
  // name "logenabled" matches "LogEnabled".
  ASSERT_EQ(CRegOptions::GetRegSetting(SettingsScope::Machine, "logenabled", buf, &len, &type), 0u);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(type, ORVA_REG_DWORD);
  EXPECT_EQ(buf[0], 1);
  len = sizeof buf;
  ASSERT_EQ(CRegOptions::GetRegSetting(SettingsScope::Machine, "LogFolder", buf, &len, &type), 0u);
  // A string's length counts its terminating NUL: "/var/x" has 6 characters, so 7 bytes.
  EXPECT_EQ(len, 7u);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "/var/x");
  uint32_t big = 0;
  // 4294967295 is the largest 32-bit value and must read back intact, not clamped or refused.
  EXPECT_TRUE(CRegOptions::ReadDword(SettingsScope::Machine, "Big", big));
  EXPECT_EQ(big, 0xFFFFFFFFu);

  // A failed read never reports success and leaves the length 0.
  struct Row {
    const char* name;
    uint32_t bufLen;
    uint32_t res;
  } rows[] = {{"Missing", 16, 2}, {"LogFolder", 6, 234}, {"LogFolder", 0, ORVA_E_INVALID_PARAM}};
  // The 6-byte buffer is one short of the 7 bytes LogFolder needs, and a zero-length buffer is
  // refused as a bad parameter rather than reported as too small.
  for (const auto& r : rows) {
    len = r.bufLen;
    EXPECT_EQ(CRegOptions::GetRegSetting(SettingsScope::Machine, r.name, buf, &len), r.res) << r.name;
    EXPECT_EQ(len, 0u);
  }
  len = sizeof buf;
  // Nothing was written to the user scope, so the name is absent there even though the machine
  // file has it.
  EXPECT_EQ(CRegOptions::GetRegSetting(SettingsScope::User, "LogEnabled", buf, &len), 2u);

  std::vector<std::string> kits;
  // The child key comes back as SoftKit, its stored spelling, not the lower-case form the read
  // below uses.
  ASSERT_EQ(CSettingsStore::Instance().EnumSubKeys(SettingsScope::Machine, kOrvaSettingsKey, kits), 0u);
  EXPECT_EQ(kits, std::vector<std::string>{"SoftKit"});
  std::string s;
  EXPECT_TRUE(CRegOptions::ReadStringEx(SettingsScope::Machine, "SOFTWARE\\ORVA\\OrvaDesk\\softkit",
                                        "sdkname", s, 127));
  EXPECT_EQ(s, "SoftKit");
  // The limit of 5 is below the 6 characters of "/var/x", so the read fails instead of truncating.
  EXPECT_FALSE(CRegOptions::ReadString(SettingsScope::Machine, "LogFolder", s, 5));  // too long
}

TEST_F(RegOptionsTest, UnreadableFilesAreEmptyScopes) {
  // An empty file, non-JSON text, a top-level array and a key whose value is a number rather than
  // an object must each act as an empty scope.
  for (const char* text : {"", "not json", "[1,2]", "{\"SOFTWARE\\\\ORVA\\\\OrvaDesk\": 5}"}) {
    Machine(text);
    uint32_t v = 0;
    EXPECT_FALSE(CRegOptions::ReadDword(SettingsScope::Machine, "LogEnabled", v)) << text;
  }
}

TEST_F(RegOptionsTest, UserOptionsPreferUserScopeAndFallBack) {
  Machine(R"({"SOFTWARE\\ORVA\\OrvaDesk": {"AutoCheckUpdate": 1}})");
  uint32_t v = 99;
  // Option 2 reads AutoCheckUpdate; the user scope has none yet, so the machine value 1 is
  // returned.
  ASSERT_EQ(CRegOptions::GetUserOption(2, &v), 0u);
  EXPECT_EQ(v, 1u);  // machine-wide only
  // Setting an option writes only the user scope, as the byte-for-byte file check at the end
  // confirms.
  ASSERT_EQ(CRegOptions::SetUserOption(2, 0), 0u);
  ASSERT_EQ(CRegOptions::GetUserOption(2, &v), 0u);
  EXPECT_EQ(v, 0u);  // the user's value wins now
  ASSERT_EQ(CRegOptions::GetUserOption(3, &v), 0u);
  EXPECT_EQ(v, 0u);  // missing everywhere is 0, not an error
  // Only ids 1 to 3 are accepted: 0 and 4 fail both ways with ORVA_E_INVALID_PARAM.
  EXPECT_EQ(CRegOptions::GetUserOption(4, &v), ORVA_E_INVALID_PARAM);
  EXPECT_EQ(CRegOptions::SetUserOption(4, 1), ORVA_E_INVALID_PARAM);
  EXPECT_EQ(CRegOptions::GetUserOption(0, &v), ORVA_E_INVALID_PARAM);
  // The machine-wide file was not written by the user's option.
  EXPECT_EQ(orva::testing::ReadFile(CSettingsStore::FilePath(SettingsScope::Machine)),
            R"({"SOFTWARE\\ORVA\\OrvaDesk": {"AutoCheckUpdate": 1}})");
}

TEST_F(RegOptionsTest, AutoRunWritesAndHidesTheAutostartEntry) {
  // Option 1 manages an autostart entry whose Exec line names orvadesk in the executable's folder.
  ASSERT_EQ(CRegOptions::SetUserOption(1, 1), 0u);
  std::string entry = orva::testing::ReadFile(CRegOptions::AutostartFilePath());
  EXPECT_NE(entry.find("Exec=" + orva::platform::ExecutableDir() + "orvadesk\n"), std::string::npos);
  EXPECT_EQ(entry.find("Hidden=true"), std::string::npos);
  // Switching off rewrites the entry with Hidden=true, and the option then reads back as 0.
  ASSERT_EQ(CRegOptions::SetUserOption(1, 0), 0u);
  entry = orva::testing::ReadFile(CRegOptions::AutostartFilePath());
  EXPECT_NE(entry.find("Hidden=true"), std::string::npos);  // kept, not deleted
  uint32_t v = 7;
  ASSERT_EQ(CRegOptions::GetUserOption(1, &v), 0u);
  EXPECT_EQ(v, 0u);
}

TEST_F(RegOptionsTest, FailedUserWriteFallsBackAndReportsFailure) {
  // The per-user folder is a file: the write fails; the machine-wide one takes the value.
  std::string blocker = orva::testing::MakeTempDir("blk") + "/file";
  // A regular file stands where the user folder should be, so no folder can be created below it.
  orva::testing::WriteFile(blocker, "x");
  setenv("ORVADESK_USER_DIR", blocker.c_str(), 1);
  // Option 3 is AutoShowOnline: the call reports ORVA_E_CALL_FAILED, yet the machine scope now
  // holds the value.
  EXPECT_EQ(CRegOptions::SetUserOption(3, 1), ORVA_E_CALL_FAILED);
  uint32_t v = 0;
  EXPECT_TRUE(CRegOptions::ReadDword(SettingsScope::Machine, "AutoShowOnline", v));
  EXPECT_EQ(v, 1u);
}

TEST_F(RegOptionsTest, WritesKeepOtherValuesAndSurviveConcurrency) {
  Machine(R"({"SOFTWARE\\ORVA\\OrvaDesk": {"LogEnabled": 1}, "Other\\Key": {"A": "b"}})");
  const char* name = "Counter";
  std::vector<std::thread> ts;
  // Four threads each write their own value name 20 times into the same file; a lost update would
  // show as a wrong final value or a vanished name.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        uint32_t v = static_cast<uint32_t>(t * 100 + i);
        std::string n = "V" + std::to_string(t);
        CRegOptions::SetRegSetting(SettingsScope::Machine, kOrvaSettingsKey, n.c_str(), ORVA_REG_DWORD, &v, 4);
      }
    });
  for (auto& t : ts) t.join();
  for (int t = 0; t < 4; ++t) {
    uint32_t v = 0;
    EXPECT_TRUE(CRegOptions::ReadDword(SettingsScope::Machine, ("V" + std::to_string(t)).c_str(), v));
    // Each thread's last write must win: thread 2 writes 200 to 219, so V2 must read 219.
    EXPECT_EQ(v, static_cast<uint32_t>(t * 100 + 19));
  }
  uint32_t le = 0;
  // Values present before the writers started, in this key and in an unrelated key, must survive
  // every rewrite of the file.
  EXPECT_TRUE(CRegOptions::ReadDword(SettingsScope::Machine, "LogEnabled", le));
  std::string s;
  EXPECT_TRUE(CRegOptions::ReadStringEx(SettingsScope::Machine, "Other\\Key", "A", s, 10));
  (void)name;
}

// A writer killed between its temporary file and the rename leaves "settings.json.XXXXXX"
// behind; the next start removes exactly those, and strings of any length read back.
TEST_F(RegOptionsTest, InterruptedWritesAreCleanedAndLongValuesKept) {
  std::string path = CSettingsStore::FilePath(SettingsScope::User);
  std::string dir = orva::platform::ParentPath(path);
  // 100000 characters check that string values have no fixed size limit on either write or read.
  std::string big(100000, 'o');
  ASSERT_EQ(CRegOptions::SetRegSetting(SettingsScope::User, kOrvaSettingsKey, "Big", ORVA_REG_SZ,
                                       big.data(), static_cast<uint32_t>(big.size())),
            0u);
  // Only a regular file named settings.json, a dot and exactly six characters counts as an
  // interrupted write; five or seven characters, other suffixes, another base name and directories
  // all stay.
  struct Row {
    std::string name;
    bool bDirectory;
    bool bRemoved;
  } rows[] = {{"settings.json.Ab3xZ9", false, true},
              {"settings.json.000000", false, true},
              {"settings.json.Ab3xZ", false, false},    // not a temporary name
              {"settings.json.Ab3xZ99", false, false},
              {"settings.json.bak", false, false},
              {"settings.json.lock", false, false},
              {"other.json.Ab3xZ9", false, false},
              {"settings.json.Qq7Qq7", true, false}};  // only files
  for (const auto& r : rows) {
    std::string p = dir + "/" + r.name;
    if (r.bDirectory)
      ASSERT_EQ(orva::platform::MakeDirs(p), 0);
    else
      ASSERT_TRUE(orva::testing::WriteFile(p, "{\"half\":"));
  }
  // Exactly the two six-character files go, and the returned count says so.
  EXPECT_EQ(CSettingsStore::Instance().RemoveInterruptedWrites(SettingsScope::User), 2);
  for (const auto& r : rows) {
    struct stat st {};
    EXPECT_EQ(stat((dir + "/" + r.name).c_str(), &st) != 0, r.bRemoved) << r.name;
  }
  std::string back;
  // SIZE_MAX lifts the length limit, so the whole 100000-character value must come back unchanged.
  ASSERT_TRUE(CRegOptions::ReadString(SettingsScope::User, "Big", back, SIZE_MAX));
  EXPECT_EQ(back, big);
  // A scope that was never written has nothing to clean and is not created.
  EXPECT_EQ(CSettingsStore::Instance().RemoveInterruptedWrites(SettingsScope::Machine), 0);
  struct stat st {};
  EXPECT_NE(stat(orva::platform::ParentPath(CSettingsStore::FilePath(SettingsScope::Machine)).c_str(), &st), 0);
}

TEST_F(RegOptionsTest, EditBatchesCreateSetAndDeleteTreesExactly) {
  // Holds key B with its child c in another case, plus siblings BC and B.1 whose names start with
  // B but are not below it.
  Machine(R"({"SOFTWARE\\Classes\\A\\B": {"": "b"}, "software\\classes\\a\\b\\c": {"x": 1},
              "SOFTWARE\\Classes\\A\\BC": {"": "sibling"}, "SOFTWARE\\Classes\\A\\B.1": {"": "dotted"},
              "SOFTWARE\\Classes\\Keep": {"v": "k", "w": "gone"}})");
  CSettingsStore& s = CSettingsStore::Instance();
  // All five edits go in one batch, which succeeds as a whole even though one erases a value under
  // a key that does not exist.
  ASSERT_EQ(s.ApplyEdits(SettingsScope::Machine,
                         {SettingsEdit::EraseTree("SOFTWARE\\Classes\\a\\b"),  // any case, the subtree too
                          SettingsEdit::Create("SOFTWARE\\Classes\\Empty\\"),   // a key without values
                          SettingsEdit::Text("SOFTWARE\\Classes\\keep", "", "default"),
                          SettingsEdit::Erase("SOFTWARE\\Classes\\Keep", "W"),
                          SettingsEdit::Erase("SOFTWARE\\Classes\\Missing", "v")}),  // nothing to do
            0u);
  // The tree erase removed B and its child even though the edit spelled them in lower case.
  EXPECT_FALSE(s.KeyExists(SettingsScope::Machine, "SOFTWARE\\Classes\\A\\B"));
  EXPECT_FALSE(s.KeyExists(SettingsScope::Machine, "SOFTWARE\\Classes\\A\\B\\C"));
  // Siblings that merely share the prefix B survive, so the subtree match stops at a path
  // separator.
  EXPECT_TRUE(s.KeyExists(SettingsScope::Machine, "SOFTWARE\\Classes\\A\\BC"));
  EXPECT_TRUE(s.KeyExists(SettingsScope::Machine, "SOFTWARE\\Classes\\A\\B.1"));
  // The trailing backslash given to Create was dropped, and the new key is found under a different
  // case.
  EXPECT_TRUE(s.KeyExists(SettingsScope::Machine, "SOFTWARE\\Classes\\empty"));
  std::vector<std::string> names;
  EXPECT_EQ(s.EnumValues(SettingsScope::Machine, "SOFTWARE\\Classes\\Empty", names), 0u);
  EXPECT_TRUE(names.empty());
  SettingValue v;
  // The empty value name is the key's default value, set through the lower-case path "keep".
  ASSERT_EQ(s.ReadValue(SettingsScope::Machine, "SOFTWARE\\Classes\\Keep", "", v), 0u);
  EXPECT_EQ(v.text, "default");
  ASSERT_EQ(s.ReadValue(SettingsScope::Machine, "SOFTWARE\\Classes\\Keep", "v", v), 0u);
  EXPECT_EQ(v.text, "k");
  // Erasing "W" removed the value stored as "w", so value names fold case too, while "v" stayed.
  EXPECT_EQ(s.ReadValue(SettingsScope::Machine, "SOFTWARE\\Classes\\Keep", "w", v), 2u);

  // A batch with an empty key path is refused whole: nothing of it is written.
  std::string before = orva::testing::ReadFile(CSettingsStore::FilePath(SettingsScope::Machine));
  // The first edit is valid, but the empty key path of the second makes ApplyEdits return 87, and
  // the file must be byte for byte as before.
  EXPECT_EQ(s.ApplyEdits(SettingsScope::Machine, {SettingsEdit::Text("SOFTWARE\\X", "a", "1"), SettingsEdit::Create("\\")}),
            87u);
  EXPECT_EQ(orva::testing::ReadFile(CSettingsStore::FilePath(SettingsScope::Machine)), before);
  // A folder that cannot be made: the error, and the scope unchanged.
  setenv("ORVADESK_USER_DIR", (CSettingsStore::FilePath(SettingsScope::Machine) + "/sub").c_str(), 1);
  // The user folder now lies below the machine settings file, a regular file, so it cannot be
  // created; the failed user batch must also leave the machine file alone.
  EXPECT_NE(s.ApplyEdits(SettingsScope::User, {SettingsEdit::Text("SOFTWARE\\X", "a", "1")}), 0u);
  EXPECT_EQ(orva::testing::ReadFile(CSettingsStore::FilePath(SettingsScope::Machine)), before);
}
