// ORVAStreamFactory through Invoke: file streams, whole-file reads and writes, folders, the
// choosers, and the file access rule for a caller with a web origin.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "automation/ORVAStreamFactory.h"
#include "automation/tests/ObjectTestSupport.h"
#include "foundation/ORVAScriptedUI.h"
#include "foundation/SettingsStore.h"
#include "platform/Paths.h"
#include "testing/TestEnv.h"

using namespace orva::testing::automation;
using orva::testing::MakeTempDir;
using orva::testing::ReadFile;
using orva::testing::WriteFile;

namespace {

// lstat does not follow a symbolic link, so a link counts as present even when its target is gone.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A sparse file of that size (no blocks written).
void SparseFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the file without writing data, so the size limits can be checked without
  // spending 100 MiB or 4 GiB of disk.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

class StreamFactory : public ::testing::Test {
 protected:
  // A scripted UI takes the place of the current one, which is kept for TearDown to put back, and
  // run grants are reset so that no file chosen in an earlier test is reachable here.
  void SetUp() override {
    dir = MakeTempDir("sf");
    ui = std::make_shared<CORVAScriptedUI>();
    previous = SetOrvaUserInterface(ui);
    CORVAFileAccess::Instance().ResetRunGrants();
  }
  void TearDown() override { SetOrvaUserInterface(previous); }

  // Built in the member initializer with a default caller, before SetUp runs; the last test shows
  // that such a caller is not limited to chosen files.
  ORVADispatchPtr sf = Create("OrvaDesk.ORVAStreamFactory");
  std::string dir;
  std::shared_ptr<CORVAScriptedUI> ui;
  OrvaUserInterfacePtr previous;
};

}  // namespace

TEST_F(StreamFactory, WholeFiles) {
  const std::string text = dir + "/text.txt", bin = dir + "/bin.dat", keep = dir + "/keep.txt";
  const std::string big = dir + "/big", huge = dir + "/huge", empty = dir + "/empty";
  // 104857601 is 100 × 1024 × 1024 + 1, the one byte over the limit that its row names.
  SparseFile(big, 104857601);
  SparseFile(huge, (off_t(1) << 32) + 1);  // its low 32 bits say 1 byte
  // An existing file of zero bytes, which ReadFile is expected to refuse with INVALID_PARAM rather
  // than return as empty text.
  WriteFile(empty, "");
  WriteFile(keep, "precious");
  struct Row {
    const char* what;
    const char* member;
    std::vector<CORVAVariant> args;
    uint32_t hr;
    std::string result;  // Base64 text for reads; "" for the others
  } rows[] = {
      {"text in the program's code page", "WriteFile", {T(text), T("中文 text")}, 0, ""},
      {"read back as Base64 of those bytes", "ReadFile", {T(text)}, 0, B64(std::string("中文 text"))},
      {"binary", "WriteFile", {T(bin), T(B64(std::string("\x00\x01\xff", 3))), CORVAVariant::Bool(true)}, 0, ""},
      {"binary read back", "ReadFile", {T(bin)}, 0, B64(std::string("\x00\x01\xff", 3))},
      {"any non-zero flag is binary", "WriteFile", {T(bin), T(B64(std::string("AB"))), CORVAVariant::I4(7)}, 0, ""},
      {"its bytes", "ReadFile", {T(bin)}, 0, B64(std::string("AB"))},
      {"content that is not Base64 leaves the file as it was", "WriteFile",
       {T(keep), T("%%%"), CORVAVariant::Bool(true)}, ORVA_E_BASE64, ""},
      {"still there", "ReadFile", {T(keep)}, 0, B64(std::string("precious"))},
      {"empty content", "WriteFile", {T(keep), T("")}, ORVA_E_INVALID_PARAM, ""},
      {"one byte over the limit", "ReadFile", {T(big)}, ORVA_E_DATA_TOO_LONG, ""},
      {"over 4 GiB is not 1 byte", "ReadFile", {T(huge)}, ORVA_E_DATA_TOO_LONG, ""},
      {"an empty file", "ReadFile", {T(empty)}, ORVA_E_INVALID_PARAM, ""},
      {"a missing file", "ReadFile", {T(dir + "/missing")}, ORVA_E_CREATE_FILE, ""},
      {"a folder", "ReadFile", {T(dir)}, ORVA_E_CREATE_FILE, ""},
      {"no path", "ReadFile", {T("")}, ORVA_E_INVALID_PARAM, ""},
      {"a zero inside the path", "ReadFile", {CORVAVariant::Bstr(CStringConvert::Utf8ToUtf16(text) + u'\0' + u"x")},
       ORVA_E_INVALID_PARAM, ""},
      {"delete", "DestroyFile", {T(text)}, 0, ""},
      {"delete again", "DestroyFile", {T(text)}, ORVA_E_FILE_NOT_FOUND, ""},
      {"delete nothing", "DestroyFile", {T("")}, ORVA_E_INVALID_PARAM, ""},
      {"no HTTP streams", "GetHttpStream", {T("http://127.0.0.1/"), U(1)}, ORVA_E_NOT_SUPPORTED, ""},
  };
  // Rows run in order and share files, so each read checks what the write before it left; for
  // example "its bytes" expects "AB" because the I4(7) write replaced the three bytes written
  // before it.
  for (const Row& r : rows) {
    Answer a = Call(sf, r.member, r.args);
    EXPECT_EQ(a.hr, r.hr) << r.what;
    // Only the read rows carry an expected text; an empty string skips the result check.
    if (!r.result.empty()) {
      EXPECT_EQ(a.Text(), r.result) << r.what;
    }
  }
  // text.txt is gone after the first DestroyFile, and keep.txt still holds its first content after
  // the refused Base64 and empty writes.
  EXPECT_FALSE(Exists(text));
  EXPECT_EQ(ReadFile(keep), "precious");
}

TEST_F(StreamFactory, StreamsPassBetweenMembers) {
  const std::string path = dir + "/s.bin";
  // Flags 0, 3 and 4 are refused as arguments; flag 1 then needs an existing file, while flag 2
  // creates one.
  for (uint32_t flags : {0u, 3u, 4u}) EXPECT_EQ(Call(sf, "GetFileStream", {T(path), U(flags)}).hr, ORVA_E_INVALID_PARAM);
  EXPECT_EQ(Call(sf, "GetFileStream", {T(path), U(1)}).hr, ORVA_E_CREATE_FILE);  // not there yet

  Answer w = Call(sf, "GetFileStream", {T(path), U(2)});
  ASSERT_EQ(w.hr, 0u);
  // The stream comes back as an IUnknown-type variant, so a script can only hand it back to the
  // factory's members.
  ASSERT_EQ(w.result.vt(), ORVA_VT_UNKNOWN);
  CORVAVariant stream = w.result;
  ORVAUnknownPtr unk;
  // It answers IStream but not IDispatch, which is why it cannot be scripted directly.
  EXPECT_EQ(stream.ObjectValue()->QueryInterface(ORVA_IID_IStream, &unk), 0u);
  EXPECT_EQ(stream.ObjectValue()->QueryInterface(ORVA_IID_IDispatch, &unk), ORVA_E_NOINTERFACE);
  EXPECT_EQ(Call(sf, "WriteStream", {stream, T("head ")}).hr, 0u);
  // A true third argument makes the text Base64, so bytes 01 02 follow "head " and the file holds
  // seven bytes in all.
  EXPECT_EQ(Call(sf, "WriteStream", {stream, T(B64(std::string("\x01\x02", 2))), CORVAVariant::Bool(true)}).hr, 0u);
  EXPECT_EQ(Call(sf, "WriteStream", {stream, T("")}).hr, ORVA_E_INVALID_PARAM);
  // While the stream writes, nobody else opens the file.
  EXPECT_EQ(Call(sf, "GetFileStream", {T(path), U(1)}).hr, ORVA_E_CREATE_FILE);
  EXPECT_EQ(Call(sf, "CloseStream", {stream}).hr, 0u);
  // The variant still holds the object after CloseStream, but the factory no longer accepts it for
  // writing.
  EXPECT_EQ(Call(sf, "WriteStream", {stream, T("late")}).hr, ORVA_E_INVALID_CALL);  // closed

  Answer r = Call(sf, "GetFileStream", {T(path), U(1)});
  ASSERT_EQ(r.hr, 0u);
  // ReadStream starts from the beginning whatever was read before.
  EXPECT_EQ(Call(sf, "ReadStream", {r.result}).Text(), B64(std::string("head \x01\x02", 7)));
  // A second read returns the same seven bytes instead of nothing, because each read starts again
  // at the beginning.
  EXPECT_EQ(Call(sf, "ReadStream", {r.result}).Text(), B64(std::string("head \x01\x02", 7)));
  // No stream, or an object that is not one.
  EXPECT_EQ(Call(sf, "ReadStream", {CORVAVariant::Object(nullptr)}).hr, ORVA_E_INVALID_PARAM);
  EXPECT_EQ(Call(sf, "CloseStream", {CORVAVariant()}).hr, ORVA_E_INVALID_PARAM);
  // A dispatch object, even the factory itself, counts as the wrong type rather than a missing
  // stream; so does a plain string.
  EXPECT_EQ(Call(sf, "ReadStream", {CORVAVariant::Object(sf, ORVA_VT_DISPATCH)}).hr, ORVA_DISP_E_TYPEMISMATCH);
  EXPECT_EQ(Call(sf, "ReadStream", {T("s.bin")}).hr, ORVA_DISP_E_TYPEMISMATCH);
}

TEST_F(StreamFactory, Folders) {
  // tree is removed by the DestroyFolder row, and the checks after the loop depend on that.
  const std::string tree = dir + "/t";
  WriteFile(dir + "/plain.txt", "x");
  struct Row {
    const char* what;
    const char* member;
    std::string path;
    uint32_t hr;
  } rows[] = {
      {"three characters", "CreateFolder", "/ab", ORVA_E_INVALID_PARAM},
      {"two new levels with forward slashes", "CreateFolder", tree + "/a/b", 0},
      {"backslashes are separators", "CreateFolder", tree + "\\c\\d", 0},
      {"an existing folder", "CreateFolder", tree + "/a", 0},
      {"under a file", "CreateFolder", dir + "/plain.txt/x", ORVA_E_PATH_NOT_FOUND},
      {"open an existing folder", "OpenFolder", tree + "/a", 0},
      {"a file is never opened", "OpenFolder", dir + "/plain.txt", ORVA_E_INVALID_PARAM},
      {"a missing folder is not opened", "OpenFolder", tree + "/none", ORVA_E_INVALID_PARAM},
      {"open nothing", "OpenFolder", "", ORVA_E_INVALID_PARAM},
      {"delete a tree", "DestroyFolder", tree, 0},
      {"delete it again", "DestroyFolder", tree, ORVA_E_CALL_FAILED},
      {"the home folder stays", "DestroyFolder", orva::platform::HomeDir(), ORVA_E_ACCESS_DENIED},
      {"delete nothing", "DestroyFolder", "", ORVA_E_INVALID_PARAM},
  };
  // Rows depend on earlier ones: "an existing folder" and "open an existing folder" need t/a from
  // the second row, and "delete it again" fails with CALL_FAILED only because the row before
  // removed the tree.
  for (const Row& r : rows) EXPECT_EQ(Call(sf, r.member, {T(r.path)}).hr, r.hr) << r.what;
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(Exists(orva::platform::HomeDir()));
  auto requests = ui->Requests();
  // Of the four OpenFolder rows only the existing folder reaches the UI; the refused rows make no
  // request.
  ASSERT_EQ(requests.size(), 1u);  // only the folder was handed to the desktop
  EXPECT_EQ(requests[0].strDialog, "open_folder");
  EXPECT_EQ(requests[0].strPath, tree + "/a");
}

TEST_F(StreamFactory, Choosers) {
  // Only one answer is queued, so the second dialog call finds none and reports it as a cancel:
  // empty text with success.
  ui->PushAnswer(R"({"dialog":"file","button":"ok","path":"/home/u/a.txt"})");
  Answer a = Call(sf, "OpenFileDialog", {T("Pick one"), T("")});
  EXPECT_EQ(a.hr, 0u);
  EXPECT_EQ(a.Text(), "/home/u/a.txt");
  a = Call(sf, "OpenFileDialog", {T("Pick one"), T("Text|*.txt")});  // cancelled: nothing, and success
  EXPECT_EQ(a.hr, 0u);
  EXPECT_EQ(a.Text(), "");
  // A filter of 256 characters is refused before any dialog is shown, which the request count
  // below relies on.
  EXPECT_EQ(Call(sf, "OpenFileDialog", {T("Pick"), T(std::string(256, 'f'))}).hr, ORVA_E_INVALID_PARAM);
  ui->PushAnswer(R"({"dialog":"file","button":"ok","path":"/)" + std::string(300, 'p') + R"("})");
  // The answer's path is 301 characters, "/" plus 300 'p'; it is dropped to empty text while the
  // call still succeeds.
  a = Call(sf, "OpenFileDialog", {T("Pick"), T("")});  // a path the dialog could not hold
  EXPECT_EQ(a.hr, 0u);
  EXPECT_EQ(a.Text(), "");
  ui->PushAnswer(R"({"dialog":"folder","button":"ok","path":"/home/u/docs"})");
  // The starting path passed as the second argument has no effect on the path returned.
  a = Call(sf, "OpenPathDialog", {T("Where"), T("/ignored")});
  EXPECT_EQ(a.hr, 0u);
  EXPECT_EQ(a.Text(), "/home/u/docs");
  auto requests = ui->Requests();
  // Four requests: the answered file dialog, the cancelled one, the one with the long path, and
  // the folder dialog; the refused long filter adds none.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].strDialog, "file");
  EXPECT_EQ(requests[0].strText, "Pick one");
  EXPECT_EQ(requests[3].strDialog, "folder");
  EXPECT_EQ(requests[3].strText, "Where");
}

TEST_F(StreamFactory, AWebOriginReachesOnlyWhatItsUserChose) {
  ORVA_CALLER page;
  // A caller with a client id and a web origin, which the factory treats differently from the
  // default caller used by sf.
  page.ulClientId = 5;
  page.origin = "https://portal.example";
  ORVADispatchPtr web = Create("OrvaDesk.ORVAStreamFactory", page);
  const std::string chosen = dir + "/chosen.txt", other = dir + "/other.txt", folder = dir + "/docs";
  WriteFile(chosen, "mine");
  WriteFile(other, "not mine");
  ASSERT_EQ(orva::platform::MakeDirs(folder, 0700), 0);
  struct Row {
    const char* what;
    const char* member;
    std::vector<CORVAVariant> args;
    uint32_t hr;
  } before[] = {
      {"read", "ReadFile", {T(chosen)}, ORVA_E_INVALID_CALL},
      {"stream", "GetFileStream", {T(chosen), U(1)}, ORVA_E_INVALID_CALL},
      {"write", "WriteFile", {T(folder + "/new.txt"), T("x")}, ORVA_E_INVALID_CALL},
      {"delete", "DestroyFile", {T(other)}, ORVA_E_INVALID_CALL},
      {"folder", "CreateFolder", {T(folder + "/sub")}, ORVA_E_INVALID_CALL},
      {"open", "OpenFolder", {T(folder)}, ORVA_E_INVALID_CALL},
      {"remove", "DestroyFolder", {T(folder)}, ORVA_E_INVALID_CALL},
  };
  // Before any choice every file member is refused with INVALID_CALL, including the paths that the
  // rows after it allow.
  for (const Row& r : before) EXPECT_EQ(Call(web, r.member, r.args).hr, r.hr) << r.what;

  // Answers are taken in queue order: the first goes to OpenFileDialog and the second to
  // OpenPathDialog, and choosing through them is what opens access for this origin.
  ui->PushAnswer(R"({"dialog":"file","button":"ok","path":")" + chosen + R"("})");
  ui->PushAnswer(R"({"dialog":"folder","button":"ok","path":")" + folder + R"("})");
  ASSERT_EQ(Call(web, "OpenFileDialog", {T("t"), T("")}).Text(), chosen);
  ASSERT_EQ(Call(web, "OpenPathDialog", {T("t"), T("")}).Text(), folder);
  Row after[] = {
      {"the chosen file", "ReadFile", {T(chosen)}, 0},
      {"another file beside it", "ReadFile", {T(other)}, ORVA_E_INVALID_CALL},
      {"climbing out of the chosen folder", "ReadFile", {T(folder + "/../other.txt")}, ORVA_E_INVALID_CALL},
      {"a new file in the chosen folder", "WriteFile", {T(folder + "/new.txt"), T("x")}, 0},
      {"a folder in it", "CreateFolder", {T(folder + "/sub/deeper")}, 0},
      {"the chosen folder itself is never deleted", "DestroyFolder", {T(folder)}, ORVA_E_INVALID_CALL},
      {"what is below it is", "DestroyFolder", {T(folder + "/sub")}, 0},
  };
  // The file choice covers only that file, and the folder choice covers what lies below the
  // folder; a path that climbs out through ".." is refused even though it starts with the folder.
  for (const Row& r : after) EXPECT_EQ(Call(web, r.member, r.args).hr, r.hr) << r.what;
  // Another origin inherits nothing; a local program is not restricted.
  page.origin = "https://other.example";
  // Grants follow the origin: a new object with the same client id but another origin is still
  // refused.
  EXPECT_EQ(Call(Create("OrvaDesk.ORVAStreamFactory", page), "ReadFile", {T(chosen)}).hr, ORVA_E_INVALID_CALL);
  // sf has the default caller, so it reads other.txt although nobody chose it.
  EXPECT_EQ(Call(sf, "ReadFile", {T(other)}).hr, 0u);
}
