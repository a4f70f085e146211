/*
 * Answers the user-interface calls without any window and records each request. Every dialog
 * method asks _TakeAnswer for an answer, which comes from the in-memory queue first and from the
 * script file once that queue is used up. It then turns the answer into its result and passes a
 * request to _Record, which appends it to m_requests under m_lock and, with a script, adds a JSON
 * line to the ".log" file. A "wait" answer first goes through _Hold, and afterwards the method
 * goes on as if the dialog were cancelled. The PIN dialogs loop, recording each refused try and
 * its error box, until an answer passes or none fits.
 */
#include "foundation/ORVAScriptedUI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>

#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAJson.h"
#include "foundation/ResultCodes.h"
#include "foundation/ScopeGuard.h"
#include "platform/AtomicFile.h"

namespace {

// Only ASCII A–Z are changed, so "OK" and "Ok" both match "ok", while any other byte is left as it
// is.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Gives an empty string when the member is missing or is not a string, so {"pin":1234} counts as
// an empty PIN.
std::string Member(const Json::Value& v, const char* name) {
  const Json::Value& m = v[name];
  return m.isString() ? m.asString() : std::string();
}

// With no answer this is "", so every check against "ok" or "wait" fails and the caller takes its
// cancel path; callers dereference the answer only after such a check has passed.
std::string Button(const std::optional<Json::Value>& a) {
  return a ? Lower(Member(*a, "button")) : std::string();
}

// The buttons of a box type, in their identifiers.
std::vector<int> ButtonsOf(uint32_t ulType) {
  // Any type outside the listed button sets, ORVA_MB_OK included, gives a box with OK only.
  switch (ulType & ORVA_MB_TYPEMASK) {
    case ORVA_MB_OKCANCEL:
      return {ORVA_IDOK, ORVA_IDCANCEL};
    case ORVA_MB_ABORTRETRYIGNORE:
      return {ORVA_IDABORT, ORVA_IDRETRY, ORVA_IDIGNORE};
    case ORVA_MB_YESNOCANCEL:
      return {ORVA_IDYES, ORVA_IDNO, ORVA_IDCANCEL};
    case ORVA_MB_YESNO:
      return {ORVA_IDYES, ORVA_IDNO};
    case ORVA_MB_RETRYCANCEL:
      return {ORVA_IDRETRY, ORVA_IDCANCEL};
    case ORVA_MB_CANCELTRYCONTINUE:
      return {ORVA_IDCANCEL, ORVA_IDTRYAGAIN, ORVA_IDCONTINUE};
    default:
      return {ORVA_IDOK};
  }
}

// What closing the box without a choice gives.
int CancellingButton(uint32_t ulType) {
  // Cancel is preferred, then No, then Abort: YESNOCANCEL gives Cancel, YESNO gives No and
  // ABORTRETRYIGNORE gives Abort. An OK-only box falls back to its first button, and ButtonsOf
  // never returns an empty list.
  std::vector<int> b = ButtonsOf(ulType);
  for (int id : {ORVA_IDCANCEL, ORVA_IDNO, ORVA_IDABORT})
    for (int x : b)
      if (x == id) return id;
  return b.front();
}

// Matching is exact, so callers pass the lower-cased name; an unknown name gives 0.
int ButtonId(const std::string& name) {
  static const struct {
    const char* name;
    int id;
  } kNames[] = {{"ok", ORVA_IDOK},         {"cancel", ORVA_IDCANCEL}, {"abort", ORVA_IDABORT},
                {"retry", ORVA_IDRETRY},   {"ignore", ORVA_IDIGNORE}, {"yes", ORVA_IDYES},
                {"no", ORVA_IDNO},         {"close", ORVA_IDCLOSE},   {"tryagain", ORVA_IDTRYAGAIN},
                {"continue", ORVA_IDCONTINUE}};
  for (const auto& n : kNames)
    if (name == n.name) return n.id;
  return 0;
}

// The reverse of ButtonId, used for the recorded answer; any other id is recorded as "none".
const char* ButtonName(int id) {
  switch (id) {
    case ORVA_IDOK: return "ok";
    case ORVA_IDCANCEL: return "cancel";
    case ORVA_IDABORT: return "abort";
    case ORVA_IDRETRY: return "retry";
    case ORVA_IDIGNORE: return "ignore";
    case ORVA_IDYES: return "yes";
    case ORVA_IDNO: return "no";
    case ORVA_IDCLOSE: return "close";
    case ORVA_IDTRYAGAIN: return "tryagain";
    case ORVA_IDCONTINUE: return "continue";
    default: return "none";
  }
}

// Ids that are zero and texts that are empty are left out, while "dialog" and "answer" are always
// written; the text is what _Record appends to the log.
std::string ToJsonLine(const ORVA_UI_REQUEST& r) {
  Json::Value v(Json::objectValue);
  v["dialog"] = r.strDialog;
  if (r.ulTextId) v["id"] = r.ulTextId;
  if (!r.strText.empty()) v["text"] = r.strText;
  if (r.ulCaptionId) v["captionId"] = r.ulCaptionId;
  if (!r.strCaption.empty()) v["caption"] = r.strCaption;
  if (r.ulType) v["type"] = r.ulType;
  if (!r.strOrigin.empty()) v["origin"] = r.strOrigin;
  if (!r.strPath.empty()) v["path"] = r.strPath;
  v["answer"] = r.strAnswer;
  return OrvaJsonWriteFile(v, "");
}

// False for an empty path, a failed stat or anything that is not a directory; stat follows links,
// so a link to a directory counts.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A line that parses to an array, a number or a string is refused as well.
bool ParseUiAnswer(const std::string& strLine, Json::Value& out) {
  return OrvaJsonParse(strLine, out) && out.isObject();
}

// With the variable unset or empty, m_scriptPath stays empty, so no file is read and no log is
// written.
std::shared_ptr<CORVAScriptedUI> CORVAScriptedUI::FromEnvironment() {
  auto ui = std::make_shared<CORVAScriptedUI>();
  const char* path = std::getenv("ORVADESK_UI_SCRIPT");
  if (path && *path) ui->m_scriptPath = path;
  return ui;
}

// Reads the environment on every call, independent of any instance made by FromEnvironment.
bool CORVAScriptedUI::HasScript() {
  const char* path = std::getenv("ORVADESK_UI_SCRIPT");
  return path != nullptr && *path != '\0';
}

// The line is parsed before the lock is taken; the answer is appended behind any not yet taken.
bool CORVAScriptedUI::PushAnswer(const std::string& strJsonLine) {
  Json::Value v;
  if (!ParseUiAnswer(strJsonLine, v)) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  m_answers.push_back(std::move(v));
  return true;
}

// Returns a copy taken under the lock, so a caller may read it while other threads go on
// recording.
std::vector<ORVA_UI_REQUEST> CORVAScriptedUI::Requests() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_requests;
}

// Only the records are cleared; the answer queue and the script position stay where they were.
void CORVAScriptedUI::ClearRequests() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_requests.clear();
}

// Taken answers stay in m_answers, and m_nextAnswer only grows while it is below the size, so this
// difference is the number still waiting.
size_t CORVAScriptedUI::PendingAnswers() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_answers.size() - m_nextAnswer;
}

// The whole lookup holds m_lock, so concurrent requests never take the same answer. The head is
// only peeked at first; m_nextAnswer or the script counters move at the end, and only when the
// head fits.
std::optional<Json::Value> CORVAScriptedUI::_TakeAnswer(const char* dialog, uint32_t ulTextId) {
  std::lock_guard<std::mutex> lock(m_lock);
  Json::Value head;
  bool bFromFile = false;
  uint64_t nextOffset = 0;  // where the file goes on after the line taken
  if (m_nextAnswer < m_answers.size()) {
    head = m_answers[m_nextAnswer];
  } else if (!m_scriptPath.empty()) {
    // Lines may have been appended since the last request. While the file still holds the
    // lines used, ending with a line break at m_scriptOffset, it is read on from there, a
    // piece at a time; otherwise (rewritten, or caught while being rewritten) its lines are
    // counted from the start again. Blank lines and lines that are not objects are skipped,
    // and counted as used.
    constexpr size_t kPiece = 4096;
    // Once text holds 16 MiB, readMore stops, so lines beyond that point in the file are never
    // reached.
    constexpr size_t kMaxScript = 16u << 20;
    std::string text;
    // The copy of the file may hold PINs, and this wipes it on every return path.
    ScopeGuard wipe([&text] { OrvaSecureZero(text); });
    // Reading starts one byte before the end of the used lines so that byte can be checked to be
    // the '\n' that ended them: an offset of 120 reads from 119.
    uint64_t base = m_scriptOffset > 0 ? m_scriptOffset - 1 : 0;
    // The next piece of the file after what `text` holds; false at its end. A larger buffer
    // takes the text over, and the old one is wiped.
    auto readMore = [&]() {
      if (text.size() >= kMaxScript) return false;
      if (text.capacity() - text.size() < kPiece) {
        std::string larger;
        // The buffer at least doubles: with 4096 bytes held, 16384 are reserved.
        larger.reserve(2 * (text.size() + kPiece));
        larger.assign(text);
        OrvaSecureZero(text);
        text.swap(larger);
      }
      size_t before = text.size();
      // New bytes land at the end of text from file offset base plus what is held; the result is
      // false on a read error or when nothing new arrives.
      return orva::platform::ReadFileFrom(m_scriptPath, base + before, kPiece, text) == 0 && text.size() > before;
    };
    // Returns the index just after the next '\n' at or after `from`, reading more pieces as
    // needed; a last line without a break ends at text.size(), so it still counts as a line.
    auto lineEnd = [&](size_t from) {
      for (;;) {
        size_t nl = text.find('\n', from);
        if (nl != std::string::npos) return nl + 1;
        from = text.size();
        if (!readMore()) return text.size();
      }
    };
    size_t pos = 0;
    // This is the fast path, where the byte before the old offset is still a line break. An offset
    // of 0 or 1 gives base 0 and always goes to the recount below.
    if (base > 0 && readMore() && text[0] == '\n') {
      pos = 1;
    } else {
      OrvaSecureZero(text);
      text.clear();
      base = 0;
      size_t n = 0;
      // Skips as many lines from the start as were used before. For example, with 3 used and the
      // file now holding 2 lines, n ends at 2.
      for (; n < m_scriptLinesUsed && (pos < text.size() || readMore()); ++n) pos = lineEnd(pos);
      // Fewer lines than were used: nothing new, and no place to go on from.
      m_scriptOffset = n == m_scriptLinesUsed ? pos : 0;
      if (n < m_scriptLinesUsed) return std::nullopt;
    }
    bool found = false;
    // Blank lines and lines that are not objects move m_scriptLinesUsed and m_scriptOffset on at
    // once, so they are skipped for good even when no answer is found.
    while (pos < text.size() || readMore()) {
      size_t next = lineEnd(pos);
      std::string line = text.substr(pos, next - pos);
      ScopeGuard wipeLine([&line] { OrvaSecureZero(line); });
      if (!line.empty() && line.back() == '\n') line.pop_back();
      // A line holding only spaces, tabs or CR is blank; the CR of a CRLF line is left on the line
      // and is whitespace to the JSON parser.
      if (line.find_first_not_of(" \t\r") != std::string::npos) {
        if (ParseUiAnswer(line, head)) {
          found = true;
          // Only remembered here: the counters move past this line at the end, once dialog and id
          // fit.
          nextOffset = base + next;
          break;
        }
        ORVA_LOG_ERROR("Script line %u is not a JSON object; skipped.",
                       static_cast<unsigned>(m_scriptLinesUsed + 1));
      }
      ++m_scriptLinesUsed;
      m_scriptOffset = base + next;
      pos = next;
    }
    if (!found) return std::nullopt;
    bFromFile = true;
  } else {
    return std::nullopt;
  }
  // A head for another dialog is not consumed, so the file line stays unused and the queue index
  // stays put for a later request.
  if (Lower(Member(head, "dialog")) != dialog) return std::nullopt;
  const Json::Value& id = head["id"];
  // The id is checked only when the caller gives a nonzero text id and the answer's "id" is an
  // unsigned integer. An answer without an id fits any message; with ulTextId 150, {"id":151} does
  // not fit.
  if (ulTextId != 0 && id.isUInt() && id.asUInt() != ulTextId) return std::nullopt;
  if (bFromFile) {
    ++m_scriptLinesUsed;
    m_scriptOffset = nextOffset;
  } else {
    ++m_nextAnswer;
  }
  return head;
}

// Writes the log line outside the lock, then appends the record and the log line under it, so
// records and log lines keep the same order.
void CORVAScriptedUI::_Record(ORVA_UI_REQUEST req) {
  // The reason a page gets 0x81000007 on a machine without a display goes into the log.
  if (m_scriptPath.empty() && req.strAnswer == "cancel" &&
      (req.strDialog == "pin" || req.strDialog == "pin_change" || req.strDialog == "unlock"))
    ORVA_LOG_ERROR("The %s question of \"%s\" is answered \"cancel\": %s", req.strDialog.c_str(),
                   req.strOrigin.c_str(), kHeadlessNotice);
  std::string line = ToJsonLine(req);
  std::lock_guard<std::mutex> lock(m_lock);
  m_requests.push_back(std::move(req));
  if (!m_scriptPath.empty()) {
    std::string logPath = m_scriptPath + ".log";
    // The log is opened and closed for each record, and it is created with mode 0600 when missing.
    // A failed open or write is ignored.
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t w = ::write(fd, line.data(), line.size());
      (void)w;
      ::close(fd);
    }
  }
}

// Held lives on the heap because the cancel callback can run on another thread until Forget drops
// it.
void CORVAScriptedUI::_Hold(const Json::Value& answer, ORVA_UI_REQUEST req) {
  struct Held {
    std::mutex lock;
    std::condition_variable cv;
    bool bEnded = false;
  };
  auto held = std::make_shared<Held>();
  const Json::Value& ms = answer["ms"];
  // "ms" must be a non-negative integer: {"ms":-5} waits 60000 ms, and {"ms":0} returns right
  // after recording.
  int nMs = ms.isInt() && ms.asInt() >= 0 ? ms.asInt() : 60000;
  // This is the dialog cancel CORVADialogCancelScope installed on this thread; without one, only
  // the time limit ends the wait.
  OrvaDialogCancelPtr cancel = OrvaCurrentDialogCancel();
  uint64_t key = 0;
  // If the caller is already cancelled, OnCancel runs the callback at once and returns 0, so the
  // wait below ends immediately.
  if (cancel)
    key = cancel->OnCancel([held] {
      std::lock_guard<std::mutex> g(held->lock);
      held->bEnded = true;
      held->cv.notify_all();
    });
  req.strAnswer = "waiting";
  _Record(std::move(req));
  {
    std::unique_lock<std::mutex> lk(held->lock);
    // The predicate covers a notify that comes before the wait begins, and also spurious wakeups.
    held->cv.wait_for(lk, std::chrono::milliseconds(nMs), [&] { return held->bEnded; });
  }
  // Drops the callback so a later cancel no longer reaches Held; a key of 0 was never registered.
  if (cancel && key) cancel->Forget(key);
}

int CORVAScriptedUI::ShowPinInputDlg(const std::string& strOrigin, COrvaSecret& strPin) {
  for (;;) {
    auto a = _TakeAnswer("pin", 0);
    ORVA_UI_REQUEST r;
    r.strDialog = "pin";
    r.strOrigin = strOrigin;
    // After the hold the button is still "wait", so the next check records "cancel": a held dialog
    // leaves a "waiting" record and a "cancel" record.
    if (Button(a) == "wait") _Hold(*a, r);
    if (Button(a) != "ok") {
      r.strAnswer = "cancel";
      _Record(std::move(r));
      return ORVA_IDCANCEL;
    }
    // A missing or non-string "pin" is empty too; the PIN itself is never put into a record.
    std::string pin = Member(*a, "pin");
    if (!pin.empty()) {
      // OrvaTakeSecret copies the text into the secret and wipes this local string.
      strPin = OrvaTakeSecret(pin);
      r.strAnswer = "ok";
      _Record(std::move(r));
      return ORVA_IDOK;
    }
    // The dialog refuses an empty PIN with [137] and stays open: the next answer is the
    // user's next try.
    r.strAnswer = "empty";
    _Record(std::move(r));
    CORVAResource& res = CORVAResource::Instance();
    // This stands for the error box the real dialog shows; it takes no answer from the queue. The
    // fields follow ORVA_UI_REQUEST: dialog, text id, text, caption id, caption, type, origin,
    // path, answer.
    _Record({"message", IDS_PIN_EMPTY, res.LoadString(IDS_PIN_EMPTY), IDS_CAPTION_ERROR,
             res.LoadString(IDS_CAPTION_ERROR), ORVA_MB_OK | ORVA_MB_ICONERROR, {}, {}, "ok"});
  }
}

int CORVAScriptedUI::ShowPinChangeDlg(const std::string& strOrigin, COrvaSecret& strOldPin,
                                      COrvaSecret& strNewPin) {
  for (;;) {
    auto a = _TakeAnswer("pin_change", 0);
    ORVA_UI_REQUEST r;
    r.strDialog = "pin_change";
    r.strOrigin = strOrigin;
    if (Button(a) == "wait") _Hold(*a, r);
    if (Button(a) != "ok") {
      r.strAnswer = "cancel";
      _Record(std::move(r));
      return ORVA_IDCANCEL;
    }
    std::string oldPin = Member(*a, "old"), newPin = Member(*a, "new");
    // Without "confirm", the new PIN confirms itself, so a mismatch happens only when the script
    // supplies one.
    std::string confirm = (*a).isMember("confirm") ? Member(*a, "confirm") : newPin;
    // An empty old PIN is refused first, then the new PIN's rule, then the confirmation.
    uint32_t ulMsg = CheckNewPinInput(&oldPin, newPin, confirm);
    OrvaSecureZero(confirm);
    if (ulMsg == 0) {
      strOldPin = OrvaTakeSecret(oldPin);
      strNewPin = OrvaTakeSecret(newPin);
      r.strAnswer = "ok";
      _Record(std::move(r));
      return ORVA_IDOK;
    }
    // The refused PINs are wiped before the loop takes the next try.
    OrvaSecureZero(oldPin);
    OrvaSecureZero(newPin);
    r.strAnswer = "refused";
    _Record(std::move(r));
    CORVAResource& res = CORVAResource::Instance();
    _Record({"message", ulMsg, res.LoadString(ulMsg), IDS_CAPTION_ERROR,
             res.LoadString(IDS_CAPTION_ERROR), ORVA_MB_OK | ORVA_MB_ICONERROR, {}, {}, "ok"});
  }
}

int CORVAScriptedUI::ShowUnlockDlg(uint32_t ulMode, const std::string& strOrigin,
                                   COrvaSecret& strNewPin) {
  for (;;) {
    auto a = _TakeAnswer("unlock", 0);
    ORVA_UI_REQUEST r;
    r.strDialog = "unlock";
    r.strOrigin = strOrigin;
    // The mode is kept in ulType so the log shows which kind of unlock was asked.
    r.ulType = ulMode;
    if (Button(a) == "wait") _Hold(*a, r);
    if (Button(a) != "ok") {
      r.strAnswer = "cancel";
      _Record(std::move(r));
      return ORVA_IDCANCEL;
    }
    std::string newPin = Member(*a, "pin");
    std::string confirm = (*a).isMember("confirm") ? Member(*a, "confirm") : newPin;
    // No old PIN is checked here, so only the new PIN's rule and its confirmation can refuse.
    uint32_t ulMsg = CheckNewPinInput(nullptr, newPin, confirm);
    OrvaSecureZero(confirm);
    if (ulMsg == 0) {
      strNewPin = OrvaTakeSecret(newPin);
      r.strAnswer = "ok";
      _Record(std::move(r));
      return ORVA_IDOK;
    }
    OrvaSecureZero(newPin);
    r.strAnswer = "refused";
    _Record(std::move(r));
    CORVAResource& res = CORVAResource::Instance();
    _Record({"message", ulMsg, res.LoadString(ulMsg), IDS_CAPTION_ERROR,
             res.LoadString(IDS_CAPTION_ERROR), ORVA_MB_OK | ORVA_MB_ICONERROR, {}, {}, "ok"});
  }
}

OrvaConsent CORVAScriptedUI::AskConsent(const std::string& strOrigin) {
  auto a = _TakeAnswer("consent", 0);
  std::string b = Button(a);
  if (b == "wait") {
    ORVA_UI_REQUEST r;
    r.strDialog = "consent";
    r.strOrigin = strOrigin;
    _Hold(*a, r);
  }
  // Any other button, including none, an unknown one or "wait" after its hold, refuses: "Always"
  // lowers to "always" and allows for good.
  OrvaConsent c = b == "always" ? OrvaConsent::AlwaysAllow
                  : b == "once" ? OrvaConsent::AllowOnce
                                : OrvaConsent::Refuse;
  ORVA_UI_REQUEST r;
  r.strDialog = "consent";
  r.strOrigin = strOrigin;
  r.strAnswer = c == OrvaConsent::AlwaysAllow ? "always" : c == OrvaConsent::AllowOnce ? "once" : "refuse";
  _Record(std::move(r));
  return c;
}

int CORVAScriptedUI::ShowMessageBox(const ORVA_MESSAGE& msg) {
  auto a = _TakeAnswer("message", msg.ulTextId);
  // The result starts as the cancelling button and changes only to a named button the box has: a
  // YESNO box answered "retry" returns No.
  int id = CancellingButton(msg.ulType);
  if (Button(a) == "wait") {
    // The fields come from the message, and _Hold sets the answer to "waiting".
    _Hold(*a, {"message", msg.ulTextId, msg.strText, msg.ulCaptionId, msg.strCaption,
               msg.ulType, {}, {}, {}});
  } else if (a) {
    int wanted = ButtonId(Button(a));
    for (int b : ButtonsOf(msg.ulType))
      if (b == wanted) id = wanted;
  }
  // The recorded answer is the name of the button returned, so a refused choice shows as the
  // cancelling one.
  _Record({"message", msg.ulTextId, msg.strText, msg.ulCaptionId, msg.strCaption, msg.ulType,
           {}, {}, ButtonName(id)});
  return id;
}

bool CORVAScriptedUI::ChooseFile(ORVA_FILE_DIALOG& req, std::string& strPath) {
  auto a = _TakeAnswer("file", 0);
  ORVA_UI_REQUEST r;
  r.strDialog = "file";
  r.strText = req.strTitle;
  r.ulType = req.bSave ? 1 : 0;
  if (Button(a) == "wait") _Hold(*a, r);
  // Both an "ok" button and a non-empty string "path" are needed; anything else is a cancel.
  bool ok = Button(a) == "ok" && !Member(*a, "path").empty();
  if (ok) {
    strPath = Member(*a, "path");
    const Json::Value& fi = (*a)["filterIndex"];
    // The filter index changes only for an unsigned integer above 0; otherwise req keeps what it
    // had.
    if (fi.isUInt() && fi.asUInt() > 0) req.ulFilterIndex = fi.asUInt();
    r.strPath = strPath;
  }
  r.strAnswer = ok ? "ok" : "cancel";
  _Record(std::move(r));
  return ok;
}

bool CORVAScriptedUI::ChooseFolder(const std::string& strTitle, std::string& strPath) {
  auto a = _TakeAnswer("folder", 0);
  ORVA_UI_REQUEST r;
  r.strDialog = "folder";
  r.strText = strTitle;
  if (Button(a) == "wait") _Hold(*a, r);
  // The path is taken as given; nothing checks that it exists.
  bool ok = Button(a) == "ok" && !Member(*a, "path").empty();
  if (ok) {
    strPath = Member(*a, "path");
    r.strPath = strPath;
  }
  r.strAnswer = ok ? "ok" : "cancel";
  _Record(std::move(r));
  return ok;
}

void CORVAScriptedUI::ShowCertificate(const std::vector<uint8_t>& certDer,
                                      const std::vector<std::vector<uint8_t>>& chainDer,
                                      const std::string& strTitle) {
  ORVA_UI_REQUEST r;
  r.strDialog = "cert";
  r.strText = strTitle;
  // The record keeps the title and the certificate's size in bytes, not its contents.
  r.ulType = static_cast<uint32_t>(certDer.size());
  r.strAnswer = "shown";
  _Record(std::move(r));
}

void CORVAScriptedUI::ShowBalloon(uint32_t ulInfoFlags, const std::string& strTitle,
                                  const std::string& strText) {
  // The flags go in ulType and the title in the caption field.
  _Record({"balloon", 0, strText, 0, strTitle, ulInfoFlags, {}, {}, "shown"});
}

uint32_t CORVAScriptedUI::OpenFolder(const std::string& strPath) {
  // Nothing is opened; the request is recorded, and it is refused unless the path is an existing
  // directory.
  bool ok = IsDirectory(strPath);
  _Record({"open_folder", 0, {}, 0, {}, 0, {}, strPath, ok ? "shown" : "refused"});
  return ok ? ORVA_OK : ORVA_E_INVALID_PARAM;
}

uint32_t CORVAScriptedUI::OpenUrl(const std::string& strUrl) {
  // Nothing is opened; the address is only checked and recorded.
  bool ok = OrvaIsWebAddress(strUrl);
  _Record({"open_url", 0, {}, 0, {}, 0, {}, strUrl, ok ? "shown" : "refused"});
  return ok ? ORVA_OK : ORVA_E_INVALID_PARAM;
}
