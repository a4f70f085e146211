// Zip packages, package folders, placement helpers, progress arithmetic and the installer
// start. Archives come from minizip's writer (entry by entry, hostile ones included) and
// from the `zip` command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/ResultCodes.h"
#include "platform/Paths.h"
#include "testing/ChildProcess.h"
#include "testing/TestEnv.h"
#include "updater/ORVAUpdateFlow.h"
#include "updater/ORVAUpdateThread.h"
#include "updater/ZipArchive.h"
#include "updater/tests/UpdateTestSupport.h"

using namespace updtest;
using orva::testing::MakeTempDir;
using orva::testing::ReadFile;
using orva::testing::WriteFile;

namespace {

// Uses lstat, so a link left behind by an archive counts as present even when it points nowhere or
// at a folder; stat would follow the link and could miss it.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// One archive mixes every kind of well-formed entry: Unix folders, a deep file, a folder known
// only by its attribute, a stored entry, an empty file, an executable and a name with a blank.
TEST(ZipTest, WellFormedArchivesUnpackWhole) {
  std::string dir = MakeTempDir("zip");
  // 300000 bytes whose values change from byte to byte, so a chunk written at the wrong offset
  // breaks the comparison; for example, byte 40 is 280 % 251 = 29.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  // The made-by value 0x0014 has host byte 0, so the attribute 0x10 on "dosdir" is read as the
  // folder bit rather than as Unix mode bits.
  ASSERT_TRUE(MakeZip(dir + "/a.zip", {
                                          {"top.txt", "top"},
                                          {"dir/", "", UnixAttr(S_IFDIR | 0755)},
                                          {"dir/sub/deep.bin", big},
                                          {"dosdir", "", 0x10, 0x0014},  // a folder by attribute only
                                          {"dosdir/x.txt", "x", 0x20, 0x0014},
                                          {"stored.txt", "kept as is", 0, 0x031E, 0},
                                          {"empty.txt", ""},
                                          {"run.sh", "#!/bin/sh\n", UnixAttr(S_IFREG | 0755)},
                                          {"name with blank.txt", "b"},
                                      }));
  std::string out = dir + "/a/";
  // The expected list names files only, in sorted order; "dir/" and "dosdir" show up only through
  // the files inside them.
  ASSERT_EQ(UnZipToDirectory(dir + "/a.zip", out), 0);
  EXPECT_EQ(ListFiles(out), (std::vector<std::string>{"dir/sub/deep.bin", "dosdir/x.txt", "empty.txt",
                                                      "name with blank.txt", "run.sh", "stored.txt", "top.txt"}));
  EXPECT_EQ(ReadFile(out + "dir/sub/deep.bin"), big);
  EXPECT_EQ(ReadFile(out + "stored.txt"), "kept as is");
  struct stat st {};
  ASSERT_EQ(stat((out + "run.sh").c_str(), &st), 0);
  // run.sh was packed as 0755 and comes out 0700: group and other bits are dropped, and the
  // owner's execute bit is kept.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((out + "top.txt").c_str(), &st), 0);
  // An entry packed without Unix mode bits comes out 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The zip command line's own archives: folder entries with a trailing "/".
  std::string src = MakeTempDir("zipsrc");
  WriteFile(src + "/pkg/UpdateConfig.xml", "<a/>");
  WriteFile(src + "/pkg/lib/data.txt", "data");
  std::string log;
  // The zip tool runs through sh from inside the source folder, so the stored names start at
  // "pkg/"; its output is collected in log and printed when the call fails.
  ASSERT_EQ(orva::testing::RunProgram({"sh", "-c", "cd '" + src + "' && zip -qr '" + dir + "/b.zip' pkg"}, log), 0)
      << log;
  ASSERT_EQ(UnZipToDirectory(dir + "/b.zip", dir + "/b"), 0);
  // The zip tool also stores "pkg/" and "pkg/lib/" as folder entries; they produce folders only,
  // never files.
  EXPECT_EQ(ListFiles(dir + "/b"), (std::vector<std::string>{"pkg/UpdateConfig.xml", "pkg/lib/data.txt"}));
}

// Each row is one archive that must be refused with a nonzero result and must leave nothing
// outside its target folder.
TEST(ZipTest, HostileArchivesWriteNothingAnywhere) {
  std::string dir = MakeTempDir("evil");
  struct Row {
    const char* what;
    std::vector<ZipRow> entries;
    // Size cap passed for this row; in "over the cap", two 600-byte entries add up to 1200, which
    // is more than 1000.
    uint64_t cap;
  } rows[] = {
      {"parent", {{"ok.txt", "ok"}, {"../evil", "x"}}, CZipArchive::kMaxUnpackedBytes},
      {"parent inside", {{"ok.txt", "ok"}, {"a/../../evil", "x"}}, CZipArchive::kMaxUnpackedBytes},
      {"parent folder", {{"../evildir/", "", UnixAttr(S_IFDIR | 0755)}}, CZipArchive::kMaxUnpackedBytes},
      {"absolute", {{"ok.txt", "ok"}, {"/tmp/evil-abs", "x"}}, CZipArchive::kMaxUnpackedBytes},
      {"link", {{"ok.txt", "ok"}, {"link", "/etc", UnixAttr(S_IFLNK | 0777)}}, CZipArchive::kMaxUnpackedBytes},
      {"link then through it", {{"l", "..", UnixAttr(S_IFLNK | 0777)}, {"l/evil", "x"}}, CZipArchive::kMaxUnpackedBytes},
      {"fifo", {{"f", "", UnixAttr(S_IFIFO | 0644)}}, CZipArchive::kMaxUnpackedBytes},
      {"backslash", {{"..\\evil", "x", 0x20, 0x0014}}, CZipArchive::kMaxUnpackedBytes},
      {"dot part", {{"./ok.txt", "x"}}, CZipArchive::kMaxUnpackedBytes},
      {"empty part", {{"a//b", "x"}}, CZipArchive::kMaxUnpackedBytes},
      {"control character", {{"a\nb", "x"}}, CZipArchive::kMaxUnpackedBytes},
      {"bzip2 method", {{"a", "x", 0, 0x031E, 0}}, CZipArchive::kMaxUnpackedBytes},  // method patched below
      {"over the cap", {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}, 1000},
      {"duplicate name", {{"a", "1"}, {"a", "2"}}, CZipArchive::kMaxUnpackedBytes},
      {"file then folder of that name", {{"a", "1"}, {"a/b", "2"}}, CZipArchive::kMaxUnpackedBytes},
  };
  int i = 0;
  for (const Row& r : rows) {
    std::string zip = dir + "/z" + std::to_string(i) + ".zip";
    // The target sits two levels below out<i>, so an entry that climbs out by one ".." lands in
    // out<i>, which is where the check below looks for it.
    std::string target = dir + "/out" + std::to_string(i) + "/inner/";
    // Incremented here, so i - 1 names the current row in the checks that follow.
    ++i;
    ASSERT_TRUE(MakeZip(zip, r.entries)) << r.what;
    if (std::string(r.what) == "bzip2 method") {
      // minizip writes no bzip2: the stored entry's method is changed in both headers.
      std::string bytes = ReadFile(zip);
      // The method field sits 8 bytes after the local header signature and 10 bytes after the
      // central one; 12 is the zip standard's code for bzip2. Only the low byte is written,
      // because the stored method 0 already has a zero high byte.
      bytes[bytes.find(std::string("PK\x03\x04", 4)) + 8] = 12;
      bytes[bytes.find(std::string("PK\x01\x02", 4)) + 10] = 12;
      WriteFile(zip, bytes);
    }
    EXPECT_NE(UnZipToDirectory(zip, target, r.cap), 0) << r.what;
    // Nothing beside or above the target folder.
    EXPECT_FALSE(Exists(dir + "/evil")) << r.what;
    EXPECT_FALSE(Exists(dir + "/evildir")) << r.what;
    EXPECT_FALSE(Exists(dir + "/out" + std::to_string(i - 1) + "/evil")) << r.what;
    EXPECT_FALSE(Exists("/tmp/evil-abs")) << r.what;
  }
  // Refusals found before any write leave the target without a single file.
  for (int k = 0; k <= 12; ++k)
    EXPECT_TRUE(ListFiles(dir + "/out" + std::to_string(k)).empty()) << rows[k].what;
}

TEST(ZipTest, DamagedArchives) {
  std::string dir = MakeTempDir("damaged");
  std::string data(5000, 'q');
  // Stored (method 0), so the 'q' bytes lie verbatim in the archive and can be found and changed
  // below; deflated data could not be located this way.
  ASSERT_TRUE(MakeZip(dir + "/ok.zip", {{"a.txt", data, 0, 0x031E, 0}}));
  std::string bytes = ReadFile(dir + "/ok.zip");
  // A flipped byte in the stored data fails the entry's CRC.
  std::string crc = bytes;
  // Changes one byte in the middle of the entry's data. The headers stay valid, so only the CRC
  // check at the end of the entry can catch it.
  crc[crc.find(std::string(100, 'q')) + 50] = 'Q';
  WriteFile(dir + "/crc.zip", crc);
  // A central directory that announces fewer bytes than the entry holds.
  std::string lie = bytes;
  // The central header keeps the uncompressed size as 4 little-endian bytes at offset 24. The real
  // size 5000 is 0x1388, and its upper two bytes are already zero, so writing 10 and 0 makes it
  // announce 10 bytes while the entry delivers 5000.
  size_t central = lie.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  lie[central + 24] = 10;  // uncompressed size, low byte
  lie[central + 25] = 0;
  WriteFile(dir + "/lie.zip", lie);
  WriteFile(dir + "/text.zip", "this is not an archive");
  // Cut in half, the archive loses its central directory.
  WriteFile(dir + "/cut.zip", bytes.substr(0, bytes.size() / 2));
  struct Row {
    const char* file;
    bool ok;
  } rows[] = {{"ok.zip", true}, {"crc.zip", false}, {"lie.zip", false},
              {"text.zip", false}, {"cut.zip", false}, {"missing.zip", false}};
  for (const Row& r : rows)
    EXPECT_EQ(UnZipToDirectory(dir + "/" + r.file, dir + "/o-" + r.file) == 0, r.ok) << r.file;
  // An empty archive path or an empty target folder gives -1 at once.
  EXPECT_EQ(UnZipToDirectory("", dir + "/x"), -1);
  EXPECT_EQ(UnZipToDirectory(dir + "/ok.zip", ""), -1);
}

// The folder name is the package name without its last extension. A dot in a parent folder or at
// the start of the name is not an extension. When the name is taken, the suffixes _0001, _0002 and
// so on are tried in turn.
TEST(PackageFolderTest, NamesBesideThePackage) {
  std::string dir = MakeTempDir("pkgdir");
  struct Row {
    const char* what;
    std::string package;
    std::vector<std::string> existing;
    std::string folder;
  } rows[] = {
      {"free", dir + "/a/pkg.zip", {}, dir + "/a/pkg"},
      {"taken", dir + "/b/pkg.zip", {dir + "/b/pkg"}, dir + "/b/pkg_0001"},
      {"two taken", dir + "/c/pkg.zip", {dir + "/c/pkg", dir + "/c/pkg_0001"}, dir + "/c/pkg_0002"},
      {"no extension", dir + "/d/pkg", {dir + "/d/pkg"}, dir + "/d/pkg_0001"},
      {"dot in a folder name only", dir + "/e.x/pkg", {dir + "/e.x/pkg"}, dir + "/e.x/pkg_0001"},
      {"hidden name", dir + "/f/.pkg", {dir + "/f/.pkg"}, dir + "/f/.pkg_0001"},
      {"two extensions", dir + "/g/pkg.tar.zip", {}, dir + "/g/pkg.tar"},
  };
  for (const Row& r : rows) {
    orva::platform::MakeDirs(orva::platform::ParentPath(r.package));
    // Makes these names taken before the call.
    for (const std::string& e : r.existing) orva::platform::MakeDirs(e);
    EXPECT_EQ(CORVAUpdateThread::MakePackageFolder(r.package), r.folder) << r.what;
  }
  // The numbered names end: a parent that does not exist makes none.
  EXPECT_EQ(CORVAUpdateThread::MakePackageFolder(dir + "/none/pkg.zip"), "");
}

// With total 0, only the complete flag decides (100, otherwise 0). Otherwise done / total is
// capped at 100, and complete forces 100. For example, 1 of 3 gives 33, and 98 of 100 marked
// complete gives 100.
TEST(ProgressTest, Percentages) {
  struct Row {
    uint64_t done, total;
    bool complete;
    uint32_t percent;
  } rows[] = {
      {0, 0, false, 0},     {0, 0, true, 100},    {5, 0, false, 0},          {1, 3, false, 33},
      {3, 3, true, 100},    {4, 3, false, 100},   // more than announced never shows over 100
      {98, 100, true, 100},                        // complete although the sizes said more
      {1ull << 40, 1ull << 41, false, 50},         // beyond 32 bits
      {(1ull << 32) + 1, 1ull << 33, false, 50},   // a 32-bit product would wrap
  };
  for (const Row& r : rows)
    EXPECT_EQ(CORVAUpdateThread::Percent(r.done, r.total, r.complete), r.percent) << r.done << "/" << r.total;
}

// The fake installer writes each argument on its own line to a .tmp file and then moves it into
// place, so the test never reads a half-written record. The blank in the installer's name checks
// that the path is not split into words.
TEST(InstallerStartTest, SilentSwitchesEachAsItsOwnArgument) {
  std::string dir = MakeTempDir("installer");
  std::string record = dir + "/argv.txt";
  std::string installer = dir + "/setup with blank.sh";
  WriteFile(installer, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + ".tmp'\nmv '" +
                           record + ".tmp' '" + record + "'\n");
  chmod(installer.c_str(), 0700);
  const std::vector<std::string> switches = {"/verysilent", "/suppressmsgboxes", "/norestart",
                                             "/NOCLOSEAPPLICATIONS"};
  struct Row {
    int language;  // LanguageID, absent when < 0
    const char* lang;
  } rows[] = {{1033, "/LANG=English"}, {2052, "/LANG=Chinese"}, {-1, "/LANG=Chinese"}, {1034, "/LANG=Chinese"}};
  for (const Row& r : rows) {
    // Removed first, so that the previous row's record cannot end the wait below.
    unlink(record.c_str());
    if (r.language >= 0) SetMachineDword("LanguageID", static_cast<uint32_t>(r.language));
    else DeleteMachineValue("LanguageID");
    ASSERT_EQ(CORVAUpdateThread::StartInstaller(installer), ORVA_OK);
    // The installer is started without waiting for it; the test polls for up to 200 × 25 ms = 5 s.
    for (int i = 0; i < 200 && !Exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::vector<std::string> expected = switches;
    expected.push_back(r.lang);
    std::string want;
    for (const auto& s : expected) want += s + "\n";
    EXPECT_EQ(ReadFile(record), want) << r.language;
  }
  DeleteMachineValue("LanguageID");
  // An empty path starts nothing and still returns ORVA_OK.
  EXPECT_EQ(CORVAUpdateThread::StartInstaller(""), ORVA_OK);  // nothing to start
  EXPECT_NE(CORVAUpdateThread::StartInstaller(dir + "/missing.sh"), ORVA_OK);
}

TEST(FolderTest, WritableForThisUserOnly) {
  std::string dir = MakeTempDir("writable");
  EXPECT_TRUE(CORVAUpdateFlow::IsFolderWritable(dir));
  EXPECT_FALSE(CORVAUpdateFlow::IsFolderWritable(dir + "/missing"));
  EXPECT_FALSE(CORVAUpdateFlow::IsFolderWritable(""));
  // A folder of another user (root's 0755 here when the tests run as root; a 0555 folder
  // otherwise) is not writable for an ordinary user.
  chmod(dir.c_str(), 0755);
  std::string ro = dir + "/ro";
  mkdir(ro.c_str(), 0555);
  // Checks by permission bits always pass for root, so a child process drops to an unprivileged
  // group and user and makes the check there. Exit 3 means the drop failed, 1 means the folder was
  // wrongly reported as writable, and 0 means it was correctly reported as not writable.
  if (geteuid() == 0) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is changed first, because after setuid the process can no longer change its
      // group.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      _exit(CORVAUpdateFlow::IsFolderWritable(dir) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    EXPECT_FALSE(CORVAUpdateFlow::IsFolderWritable(ro));
  }

  // Private download folders: new, 0700, under the configured parent.
  std::string parent = MakeTempDir("updtemp");
  SetMachineString("UpdateTempFolder", parent);
  // Two calls must give two different folders, each a direct child of the configured parent with
  // mode 0700.
  std::string a = CORVAUpdateFlow::MakeDownloadFolder();
  std::string b = CORVAUpdateFlow::MakeDownloadFolder();
  // Removed before the last call, which must then fall back to AgentCacheDir.
  DeleteMachineValue("UpdateTempFolder");
  EXPECT_NE(a, b);
  EXPECT_EQ(orva::platform::ParentPath(a), parent);
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(orva::platform::ParentPath(CORVAUpdateFlow::MakeDownloadFolder()), orva::platform::AgentCacheDir());
}

}  // namespace
