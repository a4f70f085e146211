/*
 * Tests the user-interface layer: the PIN rules and their message ids, the formatter for resource
 * texts, the CORVAResource singleton that switches between built-in Chinese texts and an English
 * JSON file, and two non-interactive front ends. CORVAScriptedUI takes JSON answers pushed onto a
 * queue and records every request it serves. The headless default from GetOrvaUserInterface reads
 * answers from the file named by ORVADESK_UI_SCRIPT and logs each request next to it. Dialogs that
 * enforce PIN rules show the matching message after a refusal and then take the next answer, so
 * both answer order and recorded request order are checked.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <sys/stat.h>
#include <thread>

#include "foundation/ORVAResource.h"
#include "foundation/ORVAScriptedUI.h"
#include "foundation/ORVAUserInterface.h"
#include "foundation/ResultCodes.h"
#include "foundation/SettingsStore.h"
#include "platform/Paths.h"
#include "testing/TestEnv.h"

namespace {

// Path of the English resource file in the source tree, used as input and as the file whose
// completeness is checked.
std::string EnglishFile() {
  return orva::testing::SourceDir() + "/app/resources/" + kOrvaEnglishResourceFile;
}

// Overwrites the machine settings file, where the resource module reads LanguageID and
// ClientAppPath.
void MachineSettings(const std::string& json) {
  orva::testing::WriteFile(CSettingsStore::FilePath(SettingsScope::Machine), json);
}

class ResourceTest : public ::testing::Test {
 protected:
  // Only the machine folder is redirected; m_folder is the client folder that rows point
  // ClientAppPath at.
  void SetUp() override {
    std::string root = orva::testing::MakeTempDir("res");
    setenv("ORVADESK_MACHINE_DIR", (root + "/machine").c_str(), 1);
    m_folder = root + "/client";
    orva::platform::MakeDirs(m_folder);
  }
  // CORVAResource is process-wide, so each test drops any module it loaded and leaves the next one
  // on the built-in texts.
  void TearDown() override { CORVAResource::Instance().ReleaseResourceModule(); }
  std::string m_folder;
};

}  // namespace

TEST(PinRule, Table) {
  // Checks go in a fixed order: null or empty, then allowed characters, then length, then at least
  // two character classes; five characters are too short, sixteen pass and seventeen fail.
  struct Row {
    const char* pin;
    uint32_t res;
    uint32_t msg;
  } rows[] = {
      {"", ORVA_E_INVALID_PARAM, IDS_PIN_EMPTY},
      {"abcdefgh", ORVA_E_BAD_INPUT, IDS_PIN_WEAK},        // eight letters
      {"12345678", ORVA_E_BAD_INPUT, IDS_PIN_WEAK},        // eight digits
      {"!@#$%^&*", ORVA_E_BAD_INPUT, IDS_PIN_WEAK},        // listed characters only
      {"abcd1234", ORVA_OK, 0},                            // letters and digits
      {"abcd!@#$", ORVA_OK, 0},                            // letters and punctuation
      {"1234.,/;", ORVA_OK, 0},                            // digits and punctuation
      {"~`!@#%$^&*()_-=+|{}[]:;<>,./", ORVA_E_PIN_LEN, IDS_PIN_LENGTH},  // all 28 pass the set
      {"ab12c", ORVA_E_PIN_LEN, IDS_PIN_LENGTH},           // five characters
      {"abcd1234abcd1234", ORVA_OK, 0},                    // sixteen
      {"abcd1234abcd12345", ORVA_E_PIN_LEN, IDS_PIN_LENGTH},  // seventeen
      {"abcd 1234", ORVA_E_PIN_INVALID, IDS_PIN_BAD_CHAR}, // blank
      {"abcd?1234", ORVA_E_PIN_INVALID, IDS_PIN_BAD_CHAR}, // question mark
      {"abc\"1234", ORVA_E_PIN_INVALID, IDS_PIN_BAD_CHAR}, // quote, not in the list
      {"abc'1234", ORVA_E_PIN_INVALID, IDS_PIN_BAD_CHAR},
      {"abc\\1234", ORVA_E_PIN_INVALID, IDS_PIN_BAD_CHAR},
      {"pässwort1", ORVA_E_PIN_INVALID, IDS_PIN_BAD_CHAR}, // non-ASCII letter
      {"ab?", ORVA_E_PIN_INVALID, IDS_PIN_BAD_CHAR},       // character check before length
      {"abc", ORVA_E_PIN_LEN, IDS_PIN_LENGTH},             // length before classes
  };
  for (const auto& r : rows) {
    EXPECT_EQ(CheckPinRule(r.pin), r.res) << r.pin;
    // PinRuleMessageId turns each result into the message a dialog would show, with 0 for ORVA_OK,
    // meaning no message.
    EXPECT_EQ(PinRuleMessageId(CheckPinRule(r.pin)), r.msg) << r.pin;
  }
  // A null PIN is handled like the empty one.
  EXPECT_EQ(CheckPinRule(nullptr), ORVA_E_INVALID_PARAM);
  // An unexpected result such as ORVA_E_FAIL gets the generic rule-failed message instead of 0.
  EXPECT_EQ(PinRuleMessageId(ORVA_E_FAIL), IDS_PIN_RULE_FAILED);
}

TEST(PinRule, DialogInputChecksInOrder) {
  std::string empty, old = "old12345";
  // oldPin is a pointer so the set and unlock dialogs, which have no old PIN, can pass null; an
  // empty old PIN is still checked and reported first.
  struct Row {
    const std::string* oldPin;
    const char* newPin;
    const char* confirm;
    uint32_t msg;
  } rows[] = {
      {&empty, "abcd1234", "abcd1234", IDS_PIN_EMPTY},  // empty old PIN first
      {&old, "", "", IDS_PIN_EMPTY},
      {&old, "abcdefgh", "abcdefgh", IDS_PIN_WEAK},
      {&old, "abcd 1234", "abcd 1234", IDS_PIN_BAD_CHAR},
      {&old, "ab1", "xx", IDS_PIN_LENGTH},              // the rule comes before the confirmation
      {&old, "abcd1234", "abcd1235", IDS_PIN_MISMATCH},
      {&old, "abcd1234", "abcd1234", 0},
      {nullptr, "abcd1234", "abcd1234", 0},             // set/unlock: no old PIN
      {nullptr, "abcd1234", "", IDS_PIN_MISMATCH},
  };
  // The result is the message id to show, or 0 when the input can be taken.
  for (const auto& r : rows)
    EXPECT_EQ(CheckNewPinInput(r.oldPin, r.newPin, r.confirm), r.msg) << r.newPin << "/" << r.confirm;
}

TEST(ResourceText, FormatsTypedArgumentsAndNeverTrustsTheFormat) {
  // Arguments are typed: text given to %d prints as text, a number given to %s prints as digits,
  // and a missing argument prints nothing.
  struct Row {
    const char* fmt;
    std::vector<OrvaTextArg> args;
    const char* out;
  } rows[] = {
      {"剩余次数：%d 次!", {5}, "剩余次数：5 次!"},
      {"0x%08X", {0x81000050u}, "0x81000050"},
      {"0x%x", {0x2Au}, "0x2a"},
      {"介质 %s 已接入！", {"OrvaDesk Demo"}, "介质 OrvaDesk Demo 已接入！"},
      {"%d%%", {50}, "50%"},
      {"[%5d][%-4s][%05d]", {42, "ab", -7}, "[   42][ab  ][-0007]"},
      {"%s and %s", {"one"}, "one and "},         // missing argument
      {"%d", {"text"}, "text"},                   // text meets a number conversion
      {"%s", {7}, "7"},
      {"%n%p%f", {1, 2}, "%n%p%f"},               // never interpreted
      {"%ld %lu", {-1, 3u}, "-1 3"},
      {"trailing %", {}, "trailing %"},
      {"%99999999999999d", {1}, nullptr},         // absurd width: bounded, no crash
  };
  for (const auto& r : rows) {
    // Widths, zero padding, left alignment and %% behave as in printf, while %n, %p and %f are
    // copied literally and a lone trailing % stays.
    std::string got = FormatResourceText(r.fmt, r.args);
    // The huge width is not honoured literally; the result only has to stay under 200 characters.
    if (r.out) EXPECT_EQ(got, r.out) << r.fmt;
    else EXPECT_LT(got.size(), 200u) << r.fmt;
  }
}

TEST_F(ResourceTest, LanguageAndFolderChooseTheModule) {
  // The English file is copied into m_folder so rows can point ClientAppPath at a folder that has
  // it or at one that does not.
  CORVAResource& res = CORVAResource::Instance();
  std::string english = orva::testing::ReadFile(EnglishFile());
  ASSERT_FALSE(english.empty());
  orva::testing::WriteFile(m_folder + "/" + kOrvaEnglishResourceFile, english);

  struct Row {
    const char* settings;
    bool english;
  } rows[] = {
      {"{}", false},  // LanguageID absent: 2052
      {R"({"SOFTWARE\\ORVA\\OrvaDesk": {"LanguageID": 2052, "ClientAppPath": "@"}})", false},
      {R"({"SOFTWARE\\ORVA\\OrvaDesk": {"LanguageID": 1033, "ClientAppPath": "@"}})", true},
      {R"({"SOFTWARE\\ORVA\\OrvaDesk": {"LanguageID": 1033, "ClientAppPath": "@/none"}})", false},
      {R"({"SOFTWARE\\ORVA\\OrvaDesk": {"LanguageID": "1033", "ClientAppPath": "@"}})", false},
      // ClientAppPath absent: the executable's folder, which has no English file.
      {R"({"SOFTWARE\\ORVA\\OrvaDesk": {"LanguageID": 1033}})", false},
  };
  for (const auto& r : rows) {
    std::string s = r.settings;
    // Each @ becomes m_folder, so "@/none" names a subfolder that does not exist.
    for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, m_folder);
    MachineSettings(s);
    // English is chosen only when LanguageID is the number 1033 and ClientAppPath names a folder
    // holding the English file; the string "1033" does not count.
    EXPECT_EQ(res.SelectResourceModule(), r.english) << s;
    EXPECT_EQ(res.IsEnglish(), r.english);
    EXPECT_EQ(res.LoadString(IDS_CAPTION_ERROR), r.english ? "Error" : "错误") << s;
    EXPECT_EQ(res.DialogText(IDD_PIN_INPUT, "1002"), r.english ? "UKey PIN:" : "UKey PIN码：");
    // Dialog and menu texts are looked up by their control or command id written as a string, in
    // both languages.
    EXPECT_EQ(res.MenuText(IDR_TRAY_MENU, "40003"), r.english ? "Exit" : "退      出");
    // The seven labels exist only with the English file.
    const char* labels[] = {"Yes", "No", "OK", "Cancel", "Close", "Retry", "Continue"};
    // Button labels have no built-in text, so without the English file each one, and IDS_BTN_YES,
    // comes back empty.
    for (int i = 0; i < 7; ++i)
      EXPECT_EQ(res.ButtonLabel(static_cast<OrvaButtonLabel>(i)), r.english ? labels[i] : "");
    EXPECT_EQ(res.LoadString(IDS_BTN_YES), r.english ? "Yes" : "");
  }
}

TEST_F(ResourceTest, BrokenOrPartialFilesFallBack) {
  CORVAResource& res = CORVAResource::Instance();
  std::string path = m_folder + "/part.json";
  // Not JSON, not an object, hostile members: the built-in texts stay.
  for (const char* bad : {"{", "[1,2]", "", "\xff\xfe"}) {
    // The last text is two bytes that are not valid UTF-8; every one of these files must be
    // refused and leave the built-in texts in place.
    orva::testing::WriteFile(path, bad);
    EXPECT_FALSE(res.LoadEnglishFile(path)) << bad;
    EXPECT_EQ(res.LoadString(IDS_CAPTION_ERROR), "错误");
  }
  // Bad members are skipped one by one instead of failing the whole file: string 150 and dialog
  // member 1002 are numbers, so IDS_PIN_WRONG_TRIES and that label keep their built-in texts.
  orva::testing::WriteFile(path, R"({"strings": {"119": "Error", "150": 5, "x": "y", "99999999999": "z",
      "142": "A very long label that runs well past thirty-one characters"},
      "dialogs": {"101": {"caption": "Verify", "1002": 7}, "abc": {"1": "x"}}, "menus": []})");
  // A file with at least one usable entry loads, and ModulePath then reports it.
  ASSERT_TRUE(res.LoadEnglishFile(path));
  EXPECT_EQ(res.ModulePath(), path);
  EXPECT_EQ(res.LoadString(IDS_CAPTION_ERROR), "Error");
  EXPECT_EQ(res.LoadString(IDS_PIN_WRONG_TRIES), "证书PIN码验证失败！PIN码错误，剩余次数：%d 次!");
  EXPECT_EQ(res.DialogText(IDD_PIN_INPUT, "caption"), "Verify");
  EXPECT_EQ(res.DialogText(IDD_PIN_INPUT, "1002"), "UKey PIN码：");
  // Entry 142 is the Yes label, cut to its first 31 characters.
  EXPECT_EQ(res.ButtonLabel(OrvaButtonLabel::Yes), "A very long label that runs wel");
  EXPECT_EQ(res.ButtonLabel(OrvaButtonLabel::No), "");  // missing: the platform's text stays
  // An id with no entry anywhere gives an empty string.
  EXPECT_EQ(res.LoadString(1), "");
  // Releasing goes back to the built-in texts: not English and no module path.
  res.ReleaseResourceModule();
  EXPECT_FALSE(res.IsEnglish());
  EXPECT_EQ(res.ModulePath(), "");
}

// The shipped English file translates every built-in entry (strings, dialogs, menu) and
// uses the same conversions in its format strings.
TEST(ShippedEnglishFile, TranslatesEveryEntry) {
  Json::Value root;
  ASSERT_TRUE(ParseUiAnswer(orva::testing::ReadFile(EnglishFile()), root));
  CORVAResource& res = CORVAResource::Instance();
  // Released so that LoadString below yields the built-in texts to compare against.
  res.ReleaseResourceModule();
  // Collects the conversion letter of each % directive, skipping flags, width and l or h: "%05d of
  // %s" gives "ds" and "%d%%" gives "d%".
  auto conversions = [](const std::string& s) {
    std::string c;
    for (size_t i = 0; i + 1 < s.size(); ++i)
      if (s[i] == '%') {
        size_t j = i + 1;
        while (j < s.size() && std::strchr("-0123456789lh", s[j])) ++j;
        if (j < s.size()) c.push_back(s[j]);
        i = j;
      }
    return c;
  };
  // Each built-in name is a slash-separated path into the JSON, so a name like "strings/119" leads
  // to root["strings"]["119"]; a missing member reads as null and fails the string check.
  for (const std::string& name : CORVAResource::BuiltinEntryNames()) {
    const Json::Value* v = &root;
    size_t from = 0;
    std::vector<std::string> parts;
    for (size_t at; (at = name.find('/', from)) != std::string::npos; from = at + 1)
      parts.push_back(name.substr(from, at - from));
    parts.push_back(name.substr(from));
    for (const auto& p : parts) v = &(*v)[p];
    ASSERT_TRUE(v->isString()) << name;
    EXPECT_FALSE(v->asString().empty()) << name;
    // An English string must use the same conversions in the same order as the built-in one, since
    // both are formatted with the same arguments.
    if (parts[0] == "strings") {
      uint32_t id = static_cast<uint32_t>(std::stoul(parts[1]));
      EXPECT_EQ(conversions(v->asString()), conversions(res.LoadString(id))) << name;
    }
  }
  // Ids 142 to 148 are the seven button labels, which come back empty without the English file and
  // so are checked here.
  for (int id = 142; id <= 148; ++id) EXPECT_TRUE(root["strings"][std::to_string(id)].isString());
}

TEST(ScriptedUI, PinDialogsFollowTheScriptAndCheckNewPins) {
  // Answers are taken in the order they were pushed.
  auto ui = std::make_shared<CORVAScriptedUI>();
  for (const char* line : {
           R"({"dialog":"pin","button":"ok","pin":"demo1234"})",
           R"({"dialog":"pin","button":"cancel"})",
           R"({"dialog":"pin","button":"ok","pin":""})",  // refused: [137], next try follows
           R"({"dialog":"pin","button":"ok","pin":"x1"})",
           R"({"dialog":"pin_change","button":"ok","old":"demo1234","new":"abcdefgh"})",
           R"({"dialog":"pin_change","button":"ok","old":"demo1234","new":"abcd1234","confirm":"abcd1235"})",
           R"({"dialog":"pin_change","button":"ok","old":"demo1234","new":"abcd1234"})",
           R"({"dialog":"unlock","button":"ok","pin":"ab cd1234"})",
           R"({"dialog":"unlock","button":"cancel"})",
       })
    ASSERT_TRUE(ui->PushAnswer(line)) << line;
  // A line that is not JSON is refused and not queued.
  EXPECT_FALSE(ui->PushAnswer("not json"));

  COrvaSecret pin, oldPin, newPin;
  // The origin passed in is recorded with the request, as reqs[0] shows below.
  EXPECT_EQ(ui->ShowPinInputDlg("https://a.example", pin), ORVA_IDOK);
  EXPECT_EQ(pin, "demo1234");
  EXPECT_EQ(ui->ShowPinInputDlg("", pin), ORVA_IDCANCEL);
  // The empty PIN was refused inside the earlier call, which showed its message and went on to the
  // next answer; this call takes "x1".
  EXPECT_EQ(ui->ShowPinInputDlg("", pin), ORVA_IDOK);
  EXPECT_EQ(pin, "x1");  // no rule for an entered PIN
  // The weak new PIN and then the mismatched confirmation are each refused with a message, and the
  // third answer, with no confirm given, is accepted.
  EXPECT_EQ(ui->ShowPinChangeDlg("", oldPin, newPin), ORVA_IDOK);
  EXPECT_EQ(oldPin, "demo1234");
  EXPECT_EQ(newPin, "abcd1234");
  // The blank in the PIN breaks the character rule, so the dialog shows IDS_PIN_BAD_CHAR and then
  // takes the cancel answer.
  EXPECT_EQ(ui->ShowUnlockDlg(ORVA_UNLOCK_MODE_UNLOCK, "", newPin), ORVA_IDCANCEL);
  EXPECT_EQ(ui->PendingAnswers(), 0u);

  // What was asked, in order, with the dialogs' own messages.
  struct Want {
    const char* dialog;
    uint32_t id;
    const char* answer;
  } want[] = {{"pin", 0, "ok"},          {"pin", 0, "cancel"},
              {"pin", 0, "empty"},       {"message", IDS_PIN_EMPTY, "ok"},
              {"pin", 0, "ok"},          {"pin_change", 0, "refused"},
              {"message", IDS_PIN_WEAK, "ok"}, {"pin_change", 0, "refused"},
              {"message", IDS_PIN_MISMATCH, "ok"}, {"pin_change", 0, "ok"},
              {"unlock", 0, "refused"},  {"message", IDS_PIN_BAD_CHAR, "ok"},
              {"unlock", 0, "cancel"}};
  auto reqs = ui->Requests();
  ASSERT_EQ(reqs.size(), std::size(want));
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].strDialog, want[i].dialog) << i;
    EXPECT_EQ(reqs[i].ulTextId, want[i].id) << i;
    EXPECT_EQ(reqs[i].strAnswer, want[i].answer) << i;
  }
  EXPECT_EQ(reqs[0].strOrigin, "https://a.example");
  EXPECT_EQ(reqs[3].strCaption, "错误");
  // Rule messages carry the error caption and an OK box with the error icon.
  EXPECT_EQ(reqs[3].ulType, ORVA_MB_OK | ORVA_MB_ICONERROR);
  // For unlock requests ulType holds the unlock mode, not a message box style.
  EXPECT_EQ(reqs[12].ulType, ORVA_UNLOCK_MODE_UNLOCK);
}

TEST(ScriptedUI, MessageBoxesConsentChoosersAndShell) {
  auto ui = std::make_shared<CORVAScriptedUI>();
  // Answers for the wrong kind or the wrong text stay queued; the request is cancelled.
  ASSERT_TRUE(ui->PushAnswer(R"({"dialog":"message","id":150,"button":"retry"})"));
  // The queued answer names message id 150, so neither the PIN dialog nor a message with another
  // id can use it, and the PIN dialog has nothing to take.
  COrvaSecret pin;
  EXPECT_EQ(ui->ShowPinInputDlg("", pin), ORVA_IDCANCEL);
  ORVA_MESSAGE other{IDS_PIN_LOCKED, "locked", IDS_CAPTION_ERROR, "错误", ORVA_MB_OK | ORVA_MB_ICONERROR};
  // With no matching answer, an OK box returns ORVA_IDOK, its only button.
  EXPECT_EQ(ui->ShowMessageBox(other), ORVA_IDOK);
  EXPECT_EQ(ui->PendingAnswers(), 1u);
  ORVA_MESSAGE wrong{IDS_PIN_WRONG_TRIES, "tries", IDS_CAPTION_ERROR, "错误",
                     ORVA_MB_RETRYCANCEL | ORVA_MB_ICONERROR};
  // IDS_PIN_WRONG_TRIES matches id 150, so the queued retry is taken.
  EXPECT_EQ(ui->ShowMessageBox(wrong), ORVA_IDRETRY);

  // Buttons the box does not have are ignored; without an answer the cancelling one.
  struct Row {
    uint32_t type;
    const char* button;
    int id;
  } rows[] = {
      {ORVA_MB_OK, nullptr, ORVA_IDOK},           {ORVA_MB_OK, "retry", ORVA_IDOK},
      {ORVA_MB_OKCANCEL, nullptr, ORVA_IDCANCEL}, {ORVA_MB_OKCANCEL, "ok", ORVA_IDOK},
      {ORVA_MB_YESNO, nullptr, ORVA_IDNO},        {ORVA_MB_YESNO, "YES", ORVA_IDYES},
      {ORVA_MB_YESNOCANCEL, nullptr, ORVA_IDCANCEL}, {ORVA_MB_RETRYCANCEL, "retry", ORVA_IDRETRY},
      {ORVA_MB_ABORTRETRYIGNORE, nullptr, ORVA_IDABORT}, {ORVA_MB_ABORTRETRYIGNORE, "ignore", ORVA_IDIGNORE},
      {ORVA_MB_CANCELTRYCONTINUE, "continue", ORVA_IDCONTINUE}, {ORVA_MB_YESNO, "cancel", ORVA_IDNO},
  };
  // An answer without an id fits any message, and button names fold case; a button the box lacks
  // is dropped, so the default applies: NO for yes/no, CANCEL where the box has one, ABORT for
  // abort/retry/ignore.
  for (const auto& r : rows) {
    if (r.button) ui->PushAnswer(std::string(R"({"dialog":"message","button":")") + r.button + "\"}");
    EXPECT_EQ(ui->ShowMessageBox({0, "t", 0, "c", r.type | ORVA_MB_ICONQUESTION}), r.id)
        << r.type << " " << (r.button ? r.button : "-");
  }

  for (const char* line : {R"({"dialog":"consent","button":"always"})",
                           R"({"dialog":"consent","button":"once"})",
                           R"({"dialog":"consent","button":"refuse"})"})
    ui->PushAnswer(line);
  // always, once and refuse map to the three consent values, and with the queue empty the result
  // is Refuse.
  EXPECT_EQ(ui->AskConsent("https://a.example"), OrvaConsent::AlwaysAllow);
  EXPECT_EQ(ui->AskConsent("https://b.example"), OrvaConsent::AllowOnce);
  EXPECT_EQ(ui->AskConsent("https://c.example"), OrvaConsent::Refuse);
  EXPECT_EQ(ui->AskConsent("https://d.example"), OrvaConsent::Refuse);  // none left

  ui->PushAnswer(R"({"dialog":"file","button":"ok","path":"/tmp/a.cer","filterIndex":2})");
  ui->PushAnswer(R"({"dialog":"folder","button":"ok","path":"/tmp"})");
  ORVA_FILE_DIALOG fd;
  fd.bSave = true;
  fd.strTitle = "保存证书文件";
  std::string path;
  // The chosen path comes back, and the answer's filterIndex is written into fd.ulFilterIndex.
  EXPECT_TRUE(ui->ChooseFile(fd, path));
  EXPECT_EQ(path, "/tmp/a.cer");
  EXPECT_EQ(fd.ulFilterIndex, 2u);
  EXPECT_TRUE(ui->ChooseFolder("t", path));
  EXPECT_EQ(path, "/tmp");
  // Both answers are used up, so these calls report that nothing was chosen.
  EXPECT_FALSE(ui->ChooseFile(fd, path));
  EXPECT_FALSE(ui->ChooseFolder("t", path));

  std::string dir = orva::testing::MakeTempDir("open");
  orva::testing::WriteFile(dir + "/f.txt", "x");
  // Only an existing directory is accepted; a file, a missing path and the empty string are
  // refused.
  EXPECT_EQ(ui->OpenFolder(dir), ORVA_OK);
  EXPECT_EQ(ui->OpenFolder(dir + "/f.txt"), ORVA_E_INVALID_PARAM);  // never a file
  EXPECT_EQ(ui->OpenFolder(dir + "/missing"), ORVA_E_INVALID_PARAM);
  EXPECT_EQ(ui->OpenFolder(""), ORVA_E_INVALID_PARAM);
  struct UrlRow {
    const char* url;
    uint32_t res;
  } urls[] = {{"https://www.tavroca.example/", ORVA_OK}, {"HTTP://127.0.0.1:8080/home", ORVA_OK},
              {"file:///etc/passwd", ORVA_E_INVALID_PARAM}, {"javascript:alert(1)", ORVA_E_INVALID_PARAM},
              {"https://a.example/ --x", ORVA_E_INVALID_PARAM}, {"https://", ORVA_E_INVALID_PARAM},
              {"https:///x", ORVA_E_INVALID_PARAM}, {"/usr/bin/xterm", ORVA_E_INVALID_PARAM},
              {"https://a.example/\"x", ORVA_E_INVALID_PARAM}};
  // Only http or https, in any case, with a host are accepted; other schemes, a missing host, a
  // bare path and URLs with blanks or quotes are refused.
  for (const auto& u : urls) EXPECT_EQ(ui->OpenUrl(u.url), u.res) << u.url;
  // Balloons and the certificate viewer need no answer but are still recorded as the last two
  // requests.
  ui->ShowBalloon(ORVA_BALLOON_INFO, "提示", "Kestova已自动更新完毕！");
  ui->ShowCertificate({1, 2, 3}, {}, "证书属性查看");
  auto reqs = ui->Requests();
  EXPECT_EQ(reqs[reqs.size() - 2].strDialog, "balloon");
  EXPECT_EQ(reqs[reqs.size() - 2].strCaption, "提示");
  EXPECT_EQ(reqs.back().strDialog, "cert");
  EXPECT_EQ(reqs.back().strText, "证书属性查看");
}

// The headless default: answers from $ORVADESK_UI_SCRIPT (lines appended while running are
// seen), one log line per request without any PIN; without the variable, all cancelled.
TEST(HeadlessUI, ScriptFileAndLog) {
  std::string dir = orva::testing::MakeTempDir("script");
  std::string script = dir + "/answers.jsonl";
  orva::testing::WriteFile(script, "{\"dialog\":\"consent\",\"button\":\"once\"}\n\nnot json\n"
                                   "{\"dialog\":\"pin\",\"button\":\"ok\",\"pin\":\"Secret99\"}\n");
  setenv("ORVADESK_UI_SCRIPT", script.c_str(), 1);
  // Clearing the installed interface makes the next GetOrvaUserInterface build the default again,
  // so it sees the variable just set.
  SetOrvaUserInterface(nullptr);
  auto ui = GetOrvaUserInterface();
  EXPECT_FALSE(ui->IsInteractive());
  // The blank line and the "not json" line are skipped; the consent line and then the pin line are
  // used.
  EXPECT_EQ(ui->AskConsent("https://a.example"), OrvaConsent::AllowOnce);
  COrvaSecret pin;
  EXPECT_EQ(ui->ShowPinInputDlg("https://a.example", pin), ORVA_IDOK);
  EXPECT_EQ(pin, "Secret99");
  EXPECT_EQ(ui->ShowPinInputDlg("", pin), ORVA_IDCANCEL);  // file used up
  {
    // The file grows while the interface is in use; the next request must still find the new line.
    std::string more = orva::testing::ReadFile(script) +
                       "{\"dialog\":\"message\",\"id\":172,\"button\":\"ok\"}\n";
    orva::testing::WriteFile(script, more);
  }
  // The appended answer carries id 172, which matches IDS_PIN_ENHANCE_ASK, so OK is returned.
  EXPECT_EQ(OrvaMessageBox(IDS_PIN_ENHANCE_ASK, IDS_CAPTION_PROMPT, ORVA_MB_OKCANCEL), ORVA_IDOK);
  // No answer is left, so the retry/cancel box falls back to cancel; {3} fills the %d of the
  // built-in text, as the log shows.
  EXPECT_EQ(OrvaMessageBox(IDS_PIN_WRONG_TRIES, IDS_CAPTION_ERROR,
                           ORVA_MB_RETRYCANCEL | ORVA_MB_ICONERROR, {3}),
            ORVA_IDCANCEL);

  // The log sits beside the script with ".log" added, and the PIN from the script must never
  // appear in it.
  std::string log = orva::testing::ReadFile(script + ".log");
  EXPECT_EQ(log.find("Secret99"), std::string::npos);
  std::vector<Json::Value> lines;
  size_t from = 0;
  // Every log line must parse as one complete JSON object.
  for (size_t at; (at = log.find('\n', from)) != std::string::npos; from = at + 1) {
    Json::Value v;
    ASSERT_TRUE(ParseUiAnswer(log.substr(from, at - from), v));
    lines.push_back(v);
  }
  // Five requests: consent, two PIN dialogs and two message boxes.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["dialog"].asString(), "consent");
  EXPECT_EQ(lines[0]["origin"].asString(), "https://a.example");
  EXPECT_EQ(lines[0]["answer"].asString(), "once");
  EXPECT_EQ(lines[1]["answer"].asString(), "ok");
  EXPECT_EQ(lines[2]["answer"].asString(), "cancel");
  EXPECT_EQ(lines[3]["id"].asUInt(), IDS_PIN_ENHANCE_ASK);
  EXPECT_EQ(lines[3]["caption"].asString(), "提示");
  EXPECT_EQ(lines[4]["text"].asString(), "证书PIN码验证失败！PIN码错误，剩余次数：3 次!");
  EXPECT_EQ(lines[4]["type"].asUInt(), ORVA_MB_RETRYCANCEL | ORVA_MB_ICONERROR);
  EXPECT_EQ(lines[4]["answer"].asString(), "cancel");

  // Without the variable, the rebuilt default has no answers: every dialog cancels and consent is
  // refused.
  unsetenv("ORVADESK_UI_SCRIPT");
  SetOrvaUserInterface(nullptr);
  ui = GetOrvaUserInterface();
  EXPECT_EQ(ui->ShowPinInputDlg("", pin), ORVA_IDCANCEL);
  EXPECT_EQ(ui->AskConsent("https://a.example"), OrvaConsent::Refuse);
  COrvaSecret a, b;
  EXPECT_EQ(ui->ShowPinChangeDlg("", a, b), ORVA_IDCANCEL);
  EXPECT_EQ(ui->ShowUnlockDlg(ORVA_UNLOCK_MODE_SET, "", a), ORVA_IDCANCEL);
}

// The answer file is read on from where the last answer ended while it only grows; a file
// rewritten (or caught half rewritten) has its lines counted from the start again, so no
// answer is ever taken twice.
TEST(HeadlessUI, ScriptFileGrowsOrIsRewritten) {
  std::string dir = orva::testing::MakeTempDir("script");
  std::string script = dir + "/answers.jsonl";
  // Builds one PIN answer line.
  auto pin = [](const char* p) { return std::string("{\"dialog\":\"pin\",\"button\":\"ok\",\"pin\":\"") + p + "\"}"; };
  enum How { kKeep, kAppend, kReplace };
  struct Step {
    How how;
    std::string text;
    const char* want;  // the PIN the next dialog gets, or null for none
  } steps[] = {
      {kReplace, pin("Aaaaaa11") + "\r\n" + pin("Bbbbbb22") + "\n", "Aaaaaa11"},
      {kKeep, "", "Bbbbbb22"},
      {kKeep, "", nullptr},                                           // used up
      {kAppend, "\n" + pin("Cccccc33"), "Cccccc33"},                    // no final line break
      {kAppend, "\n" + pin("Dddddd44") + "\n", "Dddddd44"},             // the next line
      {kReplace, "", nullptr},                                        // emptied while rewritten...
      {kReplace, pin("Aaaaaa11") + "\r\n" + pin("Bbbbbb22") + "\n\n" + pin("Cccccc33") + "\n" +
                     pin("Dddddd44") + "\n" + pin("Eeeeee55") + "\n",
       "Eeeeee55"},                                                   // ...and back, one line longer
      {kReplace, pin("Ffffff66") + "\n", nullptr},                     // shorter: its line counts as used
      {kAppend, "\n\n\n\n\n" + pin("Gggggg77") + "\n", "Gggggg77"},      // line 7 of this file
      {kAppend, "{\"dialog\":\"pin\",", nullptr},                       // half a line: skipped
  };
  setenv("ORVADESK_UI_SCRIPT", script.c_str(), 1);
  SetOrvaUserInterface(nullptr);
  auto ui = GetOrvaUserInterface();
  COrvaSecret got;
  // Each step changes the file as its row says, then asks for exactly one PIN.
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    if (st.how == kAppend) orva::testing::WriteFile(script, orva::testing::ReadFile(script) + st.text);
    if (st.how == kReplace) orva::testing::WriteFile(script, st.text);
    int id = ui->ShowPinInputDlg("", got);
    if (st.want) {
      EXPECT_EQ(id, ORVA_IDOK) << "step " << i;
      EXPECT_EQ(got, st.want) << "step " << i;
    } else {
      EXPECT_EQ(id, ORVA_IDCANCEL) << "step " << i;
    }
  }
  unsetenv("ORVADESK_UI_SCRIPT");
  SetOrvaUserInterface(nullptr);
}

// Many connection threads asking at once each get exactly one answer from the queue.
TEST(ScriptedUI, ConcurrentCallersShareTheQueue) {
  auto ui = std::make_shared<CORVAScriptedUI>();
  // 40 answers meet 80 requests from 8 threads of 10: exactly 40 must be allowed, the rest refused
  // for lack of answers, and all 80 recorded.
  for (int i = 0; i < 40; ++i) ui->PushAnswer(R"({"dialog":"consent","button":"once"})");
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (ui->AskConsent("https://a.example") == OrvaConsent::AllowOnce) ++allowed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 40);
  EXPECT_EQ(ui->Requests().size(), 80u);
}
