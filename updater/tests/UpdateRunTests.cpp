// Updates end to end against a loopback HTTPS server of the test (python3's http.server
// behind TLS) that serves signed configurations, their signatures and packages: the
// document downloader, the check, downloads with their digests, packages, placement and a
// stand-in installer that records its arguments; every refusal leaves nothing placed and
// starts nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "devices/core/tests/LogCapture.h"
#include "foundation/RegOptions.h"
#include "foundation/ResultCodes.h"
#include "platform/Paths.h"
#include "testing/TestEnv.h"
#include "testing/TestServers.h"
#include "updater/HttpUrlDown.h"
#include "updater/ORVAUpdateFlow.h"
#include "updater/tests/UpdateTestSupport.h"

using namespace updtest;
using orva::testing::HttpFileServer;
using orva::testing::HttpsFileServer;
using orva::testing::MakeTempDir;
using orva::testing::ReadFile;
using orva::testing::WriteFile;

namespace {

const char* const kInstalled = "1.0.16.1";
const char* const kOffered = "1.0.17.0";

// Uses lstat, so a symlink counts as existing even when its target is gone; used to poll for the
// installer's record and to confirm that folders were removed.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// One HTTPS server and two signing keys serve the whole suite; each test gets fresh settings, a
// new program folder and a new record path.
class UpdateRunTest : public ::testing::Test {
 protected:
  // The server serves s_www for the entire suite, so each case publishes into its own sub-folder
  // (see Site), and the request log keeps entries from all earlier cases.
  static void SetUpTestSuite() {
    s_www = new std::string(MakeTempDir("www"));
    s_server = new HttpsFileServer();
    ASSERT_TRUE(s_server->Start(*s_www));
    // SetUp trusts s_key through UpdateSigningKeys; s_other is never registered, so documents it
    // signs must fail verification.
    s_key = new SigningKey(MakeSigningKey());
    s_other = new SigningKey(MakeSigningKey());
  }
  static void TearDownTestSuite() {
    delete s_server;
    delete s_key;
    delete s_other;
    delete s_www;
  }
  // Machine settings point the updater at the server's CA and a fresh temp folder and trust only
  // s_key; clearing UpdateAcceptedVersion makes each test start with no accepted version.
  void SetUp() override {
    SetMachineString("UpdateSigningKeys", s_key->rawBase64);
    SetMachineString("HttpsCAFile", s_server->CaFile());
    SetMachineString("UpdateTempFolder", MakeTempDir("updtemp"));
    DeleteUserValue("UpdateAcceptedVersion");
    // Each test gets a new program folder, so ListFiles(m_app) sees only what that test placed.
    m_app = MakeTempDir("app");
    // The record file does not exist yet; its appearance is what WaitForRecord takes as proof that
    // the installer script ran.
    m_record = MakeTempDir("record") + "/argv.txt";
  }
  // Removes every machine value a test may set, plus the accepted version a run stores, so no test
  // sees another's state.
  void TearDown() override {
    for (const char* v : {"UpdateSigningKeys", "HttpsCAFile", "UpdateTempFolder", "AllowUnsignedUpdates"})
      DeleteMachineValue(v);
    DeleteUserValue("UpdateAcceptedVersion");
  }

  // A folder of the server for one case: "/<name>/".
  std::string Site(const std::string& name) {
    // Creates the folder under the served root; Path then gives the file on disk and Url the same
    // file over HTTPS.
    orva::platform::MakeDirs(*s_www + "/" + name);
    return name;
  }
  std::string Path(const std::string& site, const std::string& file) { return *s_www + "/" + site + "/" + file; }
  std::string Url(const std::string& site, const std::string& file) { return s_server->Url("/" + site + "/" + file); }

  // A stand-in installer: records its arguments, one a line.
  std::string InstallerScript() {
    // The script writes to a .tmp file and then renames it, so the record appears only when
    // complete and WaitForRecord cannot read a partial argument list.
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + m_record + ".tmp'\nmv '" + m_record +
           ".tmp' '" + m_record + "'\n";
  }
  // Publishes the configuration of a site, signed with `key`.
  void Publish(const std::string& site, const std::vector<FileRow>& files, const SigningKey* key = nullptr,
               const std::string& force = "0", const std::string& main = kOffered, const std::string& prefix = "") {
    // Unless a prefix is given, the configuration's file prefix is the site's own URL, so its rows
    // download from this same folder; the document is signed with s_key when no key is passed.
    std::string doc = ConfigXml(main, force, prefix.empty() ? s_server->Url("/" + site + "/") : prefix, files);
    WriteSigned(Path(site, "UpdateConfig.xml"), doc, key ? *key : *s_key);
  }

  // One onStage callback as recorded: its code and result, plus the value and text carried in the
  // ORVA_UPDATE_TEXT.
  struct Stage {
    uint32_t code, result, value;
    std::string text;
  };
  // Everything one RunUpdate observes: the check's result and availability, every stage in order,
  // the counts of both hooks, and the flow's state read after completion.
  struct Run {
    uint32_t checkRes = 0;
    bool available = false;
    std::vector<Stage> stages;
    int completions = 0;
    int adminNotices = 0;
    uint32_t lastResult = 0;
    bool installerStarted = false;
    std::string downloadFolder;
    bool Has(uint32_t code) const {
      for (const Stage& s : stages)
        if (s.code == code) return true;
      return false;
    }
    // Returns the latest stage with the code, or nullptr when none was reported; callers that
    // dereference it rely on that code having occurred.
    const Stage* Last(uint32_t code) const {
      const Stage* found = nullptr;
      for (const Stage& s : stages)
        if (s.code == code) found = &s;
      return found;
    }
    // Joins the codes with a trailing space and collapses consecutive 6 stages; for example, codes
    // 5 6 6 6 5 6 give "5 6 5 6 ".
    std::string Codes() const {
      std::string out;
      uint32_t prev = 0;
      for (const Stage& s : stages) {
        if (s.code == 6 && prev == 6) continue;  // one 6 per run of progress
        out += std::to_string(s.code) + " ";
        prev = s.code;
      }
      return out;
    }
  };

  // One update as the tray drives it: the check on this thread, the run on the update thread,
  // completion handed back to this thread. `onStage` may act at a stage (and cancel at 6).
  Run RunUpdate(const std::string& url, const std::string& current = kInstalled,
                std::function<int(const Stage&)> onStage = nullptr, const std::string& appFolder = "") {
    Run run;
    std::mutex lock;
    std::condition_variable cv;
    ORVA_UPDATE_HOOKS hooks;
    // The hooks capture run, lock and cv by reference; onCompleted may fire on the update thread,
    // so the counter changes under the lock and the waiter is woken.
    hooks.onCompleted = [&] {
      std::lock_guard<std::mutex> g(lock);
      ++run.completions;
      cv.notify_all();
    };
    hooks.onAdministratorRequired = [&] {
      std::lock_guard<std::mutex> g(lock);
      ++run.adminNotices;
    };
    // The stage is stored under the lock, but onStage is called after the lock is released, so a
    // callback may edit served files or take time without holding it.
    hooks.onStage = [&](uint32_t code, uint32_t result, const ORVA_UPDATE_TEXT& text) {
      Stage s{code, result, text.ulValue, text.strText};
      {
        std::lock_guard<std::mutex> g(lock);
        run.stages.push_back(s);
      }
      // The returned value goes back to the flow; in the cancellation case, a nonzero value at
      // stage 6 becomes the run's last result.
      return onStage ? onStage(s) : 0;
    };
    {
      // The flow lives only in this block, so it is destroyed while run, lock and cv, which its
      // hooks reference, still exist, and before run is returned.
      CORVAUpdateFlow flow(hooks, appFolder.empty() ? m_app : appFolder);
      // The check runs on this thread; a run follows only when the check succeeds and reports an
      // update, so refused checks return with zero completions.
      run.checkRes = flow.OnCheckUpdate(url, current, &run.available);
      if (run.checkRes == ORVA_OK && run.available) {
        std::unique_lock<std::mutex> g(lock);
        // Waits at most 30 seconds for onCompleted; the predicate covers spurious wakeups and a
        // completion that happened before the wait began.
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return run.completions > 0; }))
            << "no completion; stages: " << run.Codes();
        // The lock is released before OnUpdateCompleted so that any hook fired while the flow
        // finishes can take it.
        g.unlock();
        // Called on this thread after completion, as the tray does; afterwards the flow must
        // report that no update is running.
        flow.OnUpdateCompleted();
        EXPECT_FALSE(flow.IsRunning());
      }
      // Read after the run has finished, so these values reflect its final state, including the
      // download folder it used.
      run.lastResult = flow.GetLastResult();
      run.installerStarted = flow.InstallerStarted();
      run.downloadFolder = flow.GetDownloadFolder();
    }
    return run;
  }

  std::string WaitForRecord() {
    // Polls up to 400 times at 25 ms, about 10 seconds, because the installer runs on its own;
    // ReadFile then reads whatever exists.
    for (int i = 0; i < 400 && !Exists(m_record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return ReadFile(m_record);
  }

  // Heap-allocated statics shared across the suite, created in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static std::string* s_www;
  static HttpsFileServer* s_server;
  static SigningKey* s_key;
  static SigningKey* s_other;
  std::string m_app;
  std::string m_record;
};
std::string* UpdateRunTest::s_www;
HttpsFileServer* UpdateRunTest::s_server;
SigningKey* UpdateRunTest::s_key;
SigningKey* UpdateRunTest::s_other;

// The expected record: the installer receives exactly these five arguments, one per line as the
// script prints them.
const char* const kSilentSwitches = "/verysilent\n/suppressmsgboxes\n/norestart\n/NOCLOSEAPPLICATIONS\n/LANG=Chinese\n";

TEST_F(UpdateRunTest, DocumentDownloads) {
  std::string site = Site("docs");
  // 8192 bytes fill the buffer exactly, 8193 is one byte more, and the empty file tests a
  // zero-length body.
  WriteFile(Path(site, "8192.xml"), std::string(8192, 'd'));
  WriteFile(Path(site, "8193.xml"), std::string(8193, 'd'));
  WriteFile(Path(site, "empty.xml"), "");
  // A plain HTTP server over the same root, for the row with an upper-case HTTP scheme that needs
  // no CA file.
  HttpFileServer plain;
  ASSERT_TRUE(plain.Start(*s_www));
  std::string otherCa = MakeTempDir("otherca") + "/ca.pem";
  std::string out;
  ASSERT_EQ(orva::testing::RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                                       otherCa + ".key", "-out", otherCa},
                                      out, 20000),
            0);
  struct Row {
    const char* what;
    std::string url;
    std::string caFile;  // HttpsCAFile
    uint32_t capacity;   // 0: ask for the length
    bool ok;
    uint32_t length;
  } rows[] = {
      {"exactly the buffer", Url(site, "8192.xml"), s_server->CaFile(), 8192, true, 8192},
      {"one byte over", Url(site, "8193.xml"), s_server->CaFile(), 8192, false, 8192},
      {"length only", Url(site, "8193.xml"), s_server->CaFile(), 0, true, 8193},
      {"empty document", Url(site, "empty.xml"), s_server->CaFile(), 8192, false, 8192},
      {"empty document's length", Url(site, "empty.xml"), s_server->CaFile(), 0, false, 0},
      {"not found", Url(site, "none.xml"), s_server->CaFile(), 8192, false, 8192},
      {"not found, length", Url(site, "none.xml"), s_server->CaFile(), 0, false, 0},
      {"certificate of no trusted authority", Url(site, "8192.xml"), "", 8192, false, 8192},
      {"another authority", Url(site, "8192.xml"), otherCa, 8192, false, 8192},
      {"plain http, upper-case scheme", "HTTP://127.0.0.1:" + std::to_string(plain.Port()) + "/docs/8192.xml", "", 8192,
       true, 8192},
      {"empty URL", "", "", 8192, false, 8192},
  };
  // Each row sets or removes HttpsCAFile before its download; the rows rely on the setting being
  // read at each call.
  for (const Row& r : rows) {
    if (r.caFile.empty()) DeleteMachineValue("HttpsCAFile");
    else SetMachineString("HttpsCAFile", r.caFile);
    CHttpUrlDown down;
    // With capacity 0 a null buffer is passed, which asks only for the length; the rows expect len
    // to stay at the capacity when a buffered download fails, e.g. 8192 for the 8193-byte file.
    std::vector<uint8_t> buf(r.capacity);
    uint32_t len = r.capacity;
    devtest::LogCapture log;
    EXPECT_EQ(down.OpenURLToBuffer(r.url, r.capacity ? buf.data() : nullptr, &len), r.ok) << r.what << log.Dump();
    EXPECT_EQ(len, r.length) << r.what;
    // The log states the needed length in hex: 0x2001 is 8193, the size of the file.
    if (std::string(r.what) == "one byte over") {
      EXPECT_TRUE(log.Contains("Buffer is too small! Request length is:0x2001")) << log.Dump();
    }
  }
}

TEST_F(UpdateRunTest, ConfigurationOverHttps) {
  std::string site = Site("cfg");
  Publish(site, {});
  std::string big = Site("cfgbig");
  std::string doc = ConfigXml(kOffered, "0", "https://127.0.0.1/", {});
  // Pads with spaces before </Update> to exactly one byte over kMaxConfigBytes, and the ASSERT
  // confirms the arithmetic; the padded document is still signed.
  doc.insert(doc.find("</Update>"), std::string(CUpdateManager::kMaxConfigBytes + 1 - doc.size(), ' '));
  ASSERT_EQ(doc.size(), CUpdateManager::kMaxConfigBytes + 1);
  WriteSigned(Path(big, "UpdateConfig.xml"), doc, *s_key);
  std::string nosig = Site("cfgnosig");
  // Written with WriteFile instead of WriteSigned, so no signature file lies beside it.
  WriteFile(Path(nosig, "UpdateConfig.xml"), ConfigXml(kOffered, "0", "https://127.0.0.1/", {}));
  // Each row gives a URL, the result expected of OpenUpdateConfig and a text the log must contain;
  // the upper-case row swaps the first five characters, "https", for "HTTPS".
  struct Row {
    const char* what;
    std::string url;
    uint32_t res;
    const char* logged;
  } rows[] = {
      {"signed", Url(site, "UpdateConfig.xml"), ORVA_OK, "Update config URL:"},
      {"upper-case scheme", "HTTPS" + Url(site, "UpdateConfig.xml").substr(5), ORVA_OK, "Update config URL:"},
      {"one byte over the limit", Url(big, "UpdateConfig.xml"), ORVA_E_DOWNLOAD_MISSING, "OpenURLToBuffer() failed!"},
      {"no signature beside it", Url(nosig, "UpdateConfig.xml"), ORVA_E_VERIFY_SIGNATURE, "with the signature"},
      {"no document", Url(site, "none.xml"), ORVA_E_DOWNLOAD_MISSING, "OpenURLToBuffer() failed!"},
  };
  for (const Row& r : rows) {
    // The capture lives for one row, so Contains sees only that row's log lines.
    devtest::LogCapture log;
    CUpdateManager m;
    EXPECT_EQ(m.OpenUpdateConfig(r.url), r.res) << r.what;
    EXPECT_TRUE(log.Contains(r.logged)) << r.what << "\n" << log.Dump();
  }
}

TEST_F(UpdateRunTest, SignedUpdateEndToEnd) {
  std::string site = Site("full");
  // The package: its own configuration, an installer, a file into a sub-folder, and a zip
  // that is a file to place (not to unpack).
  std::string pkgdir = MakeTempDir("pkgsrc");
  WriteFile(pkgdir + "/setup.sh", InstallerScript());
  // inner.zip is read back so its bytes can go into the package and later be compared with the
  // placed copy.
  ASSERT_TRUE(MakeZip(pkgdir + "/inner.zip", {{"x.txt", "x"}}));
  std::string innerZip = ReadFile(pkgdir + "/inner.zip");
  std::string inner = ConfigXml(kOffered, "0", "unused/",
                                {{"setup.sh", 255, 1}, {"lib/data.txt", 0, 1}, {"inner.zip", 2, 1}});
  // setup.sh gets Unix mode 0755 and lib/ gets an explicit folder entry; the package carries its
  // own UpdateConfig.xml listing what it holds.
  ASSERT_TRUE(MakeZip(Path(site, "pkg.zip"), {{"UpdateConfig.xml", inner},
                                              {"setup.sh", InstallerScript(), UnixAttr(S_IFREG | 0755)},
                                              {"lib/", "", UnixAttr(S_IFDIR | 0755)},
                                              {"lib/data.txt", "library data"},
                                              {"inner.zip", innerZip}}));
  std::string readme(70000, 'r');
  WriteFile(Path(site, "readme.txt"), readme);
  // readme.txt comes first and pkg.zip second, each with its size and digest from RowFor; force
  // "1" makes stage 3 report the value 2 checked below.
  Publish(site, {RowFor("readme.txt", 0, Path(site, "readme.txt")), RowFor("pkg.zip", 2, Path(site, "pkg.zip"))},
          nullptr, "1");

  Run run = RunUpdate(Url(site, "UpdateConfig.xml"));
  ASSERT_EQ(run.checkRes, ORVA_OK);
  ASSERT_TRUE(run.available);
  // Each of the two files gives one 5 followed by its collapsed 6s; 7 follows the downloads, then
  // 9, 10 and 11.
  EXPECT_EQ(run.Codes(), "1 2 3 4 5 6 5 6 7 9 10 11 ");
  EXPECT_EQ(run.completions, 1);
  EXPECT_EQ(run.lastResult, ORVA_OK);
  EXPECT_EQ(run.Last(3)->value, 2u);  // available and forced
  // stages[4] is the first stage 5, which names the first listed file.
  EXPECT_EQ(run.stages[4].text, "readme.txt");
  EXPECT_EQ(run.Last(7)->result, ORVA_OK);
  // Progress: per file up to 100, overall rising to 100 at the end.
  uint32_t lastOverall = 0;
  // Stage 6 carries the per-file percentage in result and the overall percentage in value; the
  // overall value may repeat but must never fall.
  for (const Stage& s : run.stages)
    if (s.code == 6) {
      EXPECT_LE(s.result, 100u);
      EXPECT_GE(s.value, lastOverall);
      lastOverall = s.value;
    }
  EXPECT_EQ(lastOverall, 100u);

  // Placement: files into the program's folder, the package unpacked beside itself, the
  // installer into the private download folder and started there.
  EXPECT_EQ(ListFiles(m_app), (std::vector<std::string>{"inner.zip", "lib/data.txt", "readme.txt"}));
  EXPECT_EQ(ReadFile(m_app + "/readme.txt"), readme);
  EXPECT_EQ(ReadFile(m_app + "/lib/data.txt"), "library data");
  EXPECT_EQ(ReadFile(m_app + "/inner.zip"), innerZip);
  std::string folder = run.downloadFolder;
  ASSERT_FALSE(folder.empty());
  // Stage 10 names the installer's path inside the run's download folder.
  EXPECT_EQ(run.Last(10)->text, folder + "/setup.sh");
  EXPECT_TRUE(Exists(folder + "/pkg/UpdateConfig.xml"));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The download folder must have mode 0700, so only its owner can use it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(run.installerStarted);
  // The script recorded exactly the expected arguments, which shows the installer was started with
  // them.
  EXPECT_EQ(WaitForRecord(), kSilentSwitches);

  // A second check of the same configuration, now that it is accepted: still offered.
  Run again = RunUpdate(Url(site, "UpdateConfig.xml"));
  EXPECT_EQ(again.checkRes, ORVA_OK);
  EXPECT_EQ(again.completions, 1);
}

TEST_F(UpdateRunTest, InstallerAloneAndPlacementTypes) {
  std::string site = Site("alone");
  WriteFile(Path(site, "setup.sh"), InstallerScript());
  WriteFile(Path(site, "orvadesk.bin"), "new program");
  // An existing program file with mode 0751, to be replaced by the downloaded orvadesk.bin.
  WriteFile(m_app + "/orvadesk.bin", "old program");
  chmod((m_app + "/orvadesk.bin").c_str(), 0751);
  Publish(site, {RowFor("orvadesk.bin", 0, Path(site, "orvadesk.bin")), RowFor("setup.sh", 255, Path(site, "setup.sh"))});
  Run run = RunUpdate(Url(site, "UpdateConfig.xml"));
  EXPECT_EQ(run.Codes(), "1 2 3 4 5 6 5 6 7 9 10 11 ");
  EXPECT_EQ(run.lastResult, ORVA_OK);
  EXPECT_EQ(ReadFile(m_app + "/orvadesk.bin"), "new program");
  struct stat st {};
  ASSERT_EQ(stat((m_app + "/orvadesk.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);  // a replaced file keeps its mode
  EXPECT_EQ(ListFiles(m_app), (std::vector<std::string>{"orvadesk.bin"}));
  EXPECT_EQ(WaitForRecord(), kSilentSwitches);
  // The installer was started from the download folder, not from the program folder.
  EXPECT_EQ(run.Last(10)->text, run.downloadFolder + "/setup.sh");
}

// Each refused update: nothing placed in the program's folder, no installer started, and at
// most one completion.
TEST_F(UpdateRunTest, RefusedUpdatesPlaceAndStartNothing) {
  // Shared pieces: an installer and a package holding one.
  std::string pkgdir = MakeTempDir("refsrc");
  WriteFile(pkgdir + "/setup.sh", InstallerScript());
  // innerOk lists the installer and app.txt; innerWin adds sys.dll of type 1; innerMissing lists
  // gone.txt, which no package holds.
  std::string innerOk = ConfigXml(kOffered, "0", "u/", {{"setup.sh", 255, 1}, {"app.txt", 0, 1}});
  std::string innerWin = ConfigXml(kOffered, "0", "u/", {{"app.txt", 0, 1}, {"sys.dll", 1, 1}, {"setup.sh", 255, 1}});
  std::string innerMissing = ConfigXml(kOffered, "0", "u/", {{"app.txt", 0, 1}, {"gone.txt", 0, 1}, {"setup.sh", 255, 1}});
  // Zips the inner configuration, the script and app.txt plus any extra entries, and returns a
  // type 2 row for pkg.zip with its size and digest.
  auto package = [&](const std::string& site, const std::string& innerConfig, std::vector<ZipRow> extra = {}) {
    std::vector<ZipRow> rows = {{"UpdateConfig.xml", innerConfig}, {"setup.sh", InstallerScript()}, {"app.txt", "a"}};
    rows.insert(rows.end(), extra.begin(), extra.end());
    EXPECT_TRUE(MakeZip(Path(site, "pkg.zip"), rows));
    return RowFor("pkg.zip", 2, Path(site, "pkg.zip"));
  };

  // Per case: a builder that publishes and returns the URL, the installed version to pass, the
  // expected check result, the expected completion count, the run's expected last result when it
  // completes, and an optional stage callback.
  struct Row {
    const char* what;
    std::function<std::string()> prepare;  // publishes, returns the configuration URL
    std::string current;
    uint32_t checkRes;   // of the tray's check
    int completions;
    uint32_t result;     // of the run
    std::function<int(const Stage&)> onStage;
  };
  // The swapped case's builder sets this and its stage callback reads it; both capture it by
  // reference.
  std::string tamperSite;
  std::vector<Row> rows = {
      {"tampered byte in the configuration",
       [&] {
         std::string s = Site("tamper");
         Publish(s, {package(s, innerOk)});
         std::string doc = ReadFile(Path(s, "UpdateConfig.xml"));
         // "Size=\"" is six characters long, so this overwrites the first digit of the first Size
         // value after signing, which must break the signature.
         doc[doc.find("Size=\"") + 6] = '9';
         WriteFile(Path(s, "UpdateConfig.xml"), doc);
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_E_VERIFY_SIGNATURE, 0, 0, nullptr},
      {"signed by another key",
       [&] {
         std::string s = Site("otherkey");
         // Signed with s_other, which SetUp never registers.
         Publish(s, {package(s, innerOk)}, s_other);
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_E_VERIFY_SIGNATURE, 0, 0, nullptr},
      {"no signature",
       [&] {
         std::string s = Site("nosig");
         Publish(s, {package(s, innerOk)});
         // WriteSigned puts the signature in a ".sig" file beside the document; removing it leaves
         // a document with nothing to verify it against.
         unlink((Path(s, "UpdateConfig.xml") + ".sig").c_str());
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_E_VERIFY_SIGNATURE, 0, 0, nullptr},
      {"older than the last accepted",
       [&] {
         std::string s = Site("older");
         Publish(s, {package(s, innerOk)});
         CRegOptions::SetRegSetting(SettingsScope::User, kOrvaSettingsKey, "UpdateAcceptedVersion", ORVA_REG_SZ,
                                    "1.0.18.0", 8);
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_E_BAD_INPUT, 0, 0, nullptr},
      {"older than installed",
       [&] {
         std::string s = Site("belowinstalled");
         Publish(s, {package(s, innerOk)});
         return Url(s, "UpdateConfig.xml");
       },
       "1.0.18.1", ORVA_E_BAD_INPUT, 0, 0, nullptr},
      {"package whose digest differs",
       [&] {
         std::string s = Site("digest");
         FileRow row = package(s, innerOk);
         // Flips the first hex digit of the digest ('0' becomes '1', anything else '0'), so the
         // configuration stays validly signed but names a wrong digest.
         row.sha256[0] = row.sha256[0] == '0' ? '1' : '0';
         Publish(s, {row});
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_OK, 1, ORVA_E_VERIFY_DIGEST, nullptr},
      {"package longer than announced",
       [&] {
         std::string s = Site("longer");
         FileRow row = package(s, innerOk);
         // Announces one byte fewer than the zip holds, so the download runs over and the run ends
         // with ORVA_E_DATA_TOO_LONG.
         row.bytes -= 1;
         Publish(s, {row});
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_OK, 1, ORVA_E_DATA_TOO_LONG, nullptr},
      {"configuration swapped after the tray's check",
       [&] {
         std::string s = Site("swapped");
         tamperSite = s;
         Publish(s, {package(s, innerOk)});
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_OK, 1, ORVA_E_VERIFY_SIGNATURE,
       [&](const Stage& st) {
         if (st.code == 2) {
           std::string doc = ReadFile(Path(tamperSite, "UpdateConfig.xml"));
           // "ForceUpdate>" is twelve characters long, so index 12 is the 0, which becomes 1; the
           // edit happens at stage 2, after the check returned ORVA_OK, and the run must catch it
           // by the signature.
           doc[doc.find("ForceUpdate>0") + 12] = '1';
           WriteFile(Path(tamperSite, "UpdateConfig.xml"), doc);
         }
         return 0;
       }},
      {"second file without its digest",
       [&] {
         std::string s = Site("nodigest");
         FileRow first = package(s, innerOk);
         FileRow bare = first;  // a second entry with its size but no digest
         bare.name = "pkg2.zip";
         bare.sha256.clear();
         Publish(s, {first, bare});
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_OK, 1, ORVA_E_XML_PARSE, nullptr},
      {"update without files",
       [&] {
         std::string s = Site("nofiles");
         // A signed configuration with no file rows passes the check but fails the run with
         // ORVA_E_XML_PARSE.
         Publish(s, {});
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_OK, 1, ORVA_E_XML_PARSE, nullptr},
      {"package with a parent entry",
       [&] {
         std::string s = Site("evilpkg");
         // The extra entry's name climbs out of the unpack folder; the cases that refuse a package
         // expect a last result of 1.
         Publish(s, {package(s, innerOk, {{"../evil.txt", "x"}})});
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_OK, 1, 1, nullptr},
      {"package listing a Windows-folder file",
       [&] {
         std::string s = Site("winpkg");
         // sys.dll is listed with type 1 in the inner configuration and is also present in the
         // zip.
         Publish(s, {package(s, innerWin, {{"sys.dll", "d"}})});
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_OK, 1, 1, nullptr},
      {"package lacking a listed file",
       [&] {
         std::string s = Site("lackpkg");
         Publish(s, {package(s, innerMissing)});
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_OK, 1, 1, nullptr},
      {"package without its own configuration",
       [&] {
         std::string s = Site("nocfgpkg");
         // The package holds only the installer, without an UpdateConfig.xml of its own.
         EXPECT_TRUE(MakeZip(Path(s, "pkg.zip"), {{"setup.sh", InstallerScript()}}));
         Publish(s, {RowFor("pkg.zip", 2, Path(s, "pkg.zip"))});
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_OK, 1, 1, nullptr},
      {"a Windows-folder file beside an installer",
       [&] {
         std::string s = Site("winfile");
         WriteFile(Path(s, "setup.sh"), InstallerScript());
         WriteFile(Path(s, "sys.dll"), "d");
         // Here sys.dll is a top-level row of type 1 next to the installer, and the run must end
         // with ORVA_E_NOT_SUPPORTED.
         Publish(s, {RowFor("sys.dll", 1, Path(s, "sys.dll")), RowFor("setup.sh", 255, Path(s, "setup.sh"))});
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_OK, 1, ORVA_E_NOT_SUPPORTED, nullptr},
      {"cancelled at the first progress",
       [&] {
         // The stage callback for this case returns 0x1234 at the first stage 6, and the run must
         // end with that value as its result.
         std::string s = Site("cancel");
         Publish(s, {package(s, innerOk)});
         return Url(s, "UpdateConfig.xml");
       },
       kInstalled, ORVA_OK, 1, 0x1234, [](const Stage& st) { return st.code == 6 ? 0x1234 : 0; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each case starts with no accepted version, a fresh program folder and no record file, so the
    // checks below see only this case.
    DeleteUserValue("UpdateAcceptedVersion");
    m_app = MakeTempDir("app");
    unlink(m_record.c_str());
    std::string url = r.prepare();
    // RunUpdate uses m_app, reassigned above, as the program folder.
    Run run = RunUpdate(url, r.current, r.onStage);
    EXPECT_EQ(run.checkRes, r.checkRes);
    EXPECT_EQ(run.completions, r.completions) << run.Codes();
    // Only completed runs have a result to compare; refused checks never start a run.
    if (r.completions) {
      EXPECT_EQ(run.lastResult, r.result) << run.Codes();
    }
    EXPECT_TRUE(ListFiles(m_app).empty());
    EXPECT_FALSE(run.installerStarted);
    // The run's private folder is removed when nothing was started from it.
    if (!run.downloadFolder.empty()) {
      EXPECT_FALSE(Exists(run.downloadFolder));
    }
  }
  // The installer runs on its own, so the test waits 300 ms before concluding that no case wrote
  // the record.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Exists(m_record)) << "an installer was started";
}

TEST_F(UpdateRunTest, SecondOfThreeDownloadsMissing) {
  std::string site = Site("missing");
  WriteFile(Path(site, "a.bin"), "aaaa");
  WriteFile(Path(site, "b.bin"), "bbbb");
  WriteFile(Path(site, "c.bin"), "cccc");
  WriteFile(Path(site, "setup.sh"), InstallerScript());
  Publish(site, {RowFor("a.bin", 0, Path(site, "a.bin")), RowFor("b.bin", 0, Path(site, "b.bin")),
                 RowFor("c.bin", 0, Path(site, "c.bin")), RowFor("setup.sh", 255, Path(site, "setup.sh"))});
  // b.bin is deleted after its size and digest were published, so its download finds no document.
  unlink(Path(site, "b.bin").c_str());
  Run run = RunUpdate(Url(site, "UpdateConfig.xml"));
  // a.bin gives 5 6 and b.bin a 5 followed by the failing 7; c.bin never gets a 5, and no 9 or 10
  // follows.
  EXPECT_EQ(run.Codes(), "1 2 3 4 5 6 5 7 11 ");
  ASSERT_NE(run.Last(7), nullptr);
  EXPECT_EQ(run.Last(7)->result, ORVA_E_DOWNLOAD_MISSING);
  EXPECT_EQ(run.completions, 1);
  EXPECT_EQ(run.lastResult, ORVA_E_DOWNLOAD_MISSING);
  EXPECT_FALSE(run.Has(9));
  EXPECT_TRUE(ListFiles(m_app).empty());
  EXPECT_FALSE(run.installerStarted);
  // The request log spans the whole suite; site names are unique, so these paths can only come
  // from this test.
  std::string requests = s_server->RequestLog();
  EXPECT_NE(requests.find("/missing/a.bin"), std::string::npos);
  EXPECT_NE(requests.find("/missing/b.bin"), std::string::npos);
  EXPECT_EQ(requests.find("/missing/c.bin"), std::string::npos) << "downloads go on after a failure";
}

TEST_F(UpdateRunTest, ProgramFolderNotWritable) {
  std::string site = Site("readonly");
  WriteFile(Path(site, "a.bin"), "aaaa");
  Publish(site, {RowFor("a.bin", 0, Path(site, "a.bin"))});
  // The program folder given does not exist; the run must report an administrator notice and
  // ORVA_E_ACCESS_DENIED before any file is fetched.
  Run run = RunUpdate(Url(site, "UpdateConfig.xml"), kInstalled, nullptr, m_app + "/not-there");
  EXPECT_EQ(run.adminNotices, 1);
  EXPECT_EQ(run.completions, 1);
  EXPECT_EQ(run.lastResult, ORVA_E_ACCESS_DENIED);
  EXPECT_FALSE(run.Has(4)) << "no download before the folder is known to be writable";
  EXPECT_EQ(s_server->RequestLog().find("/readonly/a.bin"), std::string::npos);
}

TEST_F(UpdateRunTest, StopEndsAStalledDownload) {
  std::string site = Site("slow");
  // 200000 bytes served under a /stall/ prefix, so the download makes progress and then stalls.
  std::string big(200000, 's');
  WriteFile(Path(site, "big.bin"), big);
  Publish(site, {RowFor("big.bin", 0, Path(site, "big.bin"))}, nullptr, "0", kOffered,
          s_server->Url("/stall/" + site + "/"));
  std::mutex lock;
  std::condition_variable cv;
  bool progressed = false;
  std::vector<uint32_t> codes;
  uint32_t downloadResult = 0;
  ORVA_UPDATE_HOOKS hooks;
  // This test does not wait for completion; it stops the run itself once progress is seen.
  hooks.onCompleted = [] {};
  // Records every code and the result of stage 7, and notifies so that the wait below can see the
  // first progress.
  hooks.onStage = [&](uint32_t code, uint32_t result, const ORVA_UPDATE_TEXT&) {
    std::lock_guard<std::mutex> g(lock);
    codes.push_back(code);
    if (code == 6) progressed = true;
    if (code == 7) downloadResult = result;
    cv.notify_all();
    return 0;
  };
  {
    CORVAUpdateFlow flow(hooks, m_app);
    bool available = false;
    ASSERT_EQ(flow.OnCheckUpdate(Url(site, "UpdateConfig.xml"), kInstalled, &available), ORVA_OK);
    ASSERT_TRUE(available);
    std::unique_lock<std::mutex> g(lock);
    // Waits at most 20 seconds for the first stage 6, which proves the download had started before
    // it is stopped.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return progressed; }));
    g.unlock();
    flow.OnUpdateCompleted();  // as at the process's end: the stalled download is cancelled
    EXPECT_FALSE(flow.IsRunning());
  }
  // Read under the lock after the flow is gone: the download must have ended with
  // ORVA_E_CANCELLED, and the last stage must be ORVA_UPDATE_THREAD_END.
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(downloadResult, ORVA_E_CANCELLED);
  EXPECT_EQ(codes.back(), ORVA_UPDATE_THREAD_END);
  EXPECT_TRUE(ListFiles(m_app).empty());
}

}  // namespace
