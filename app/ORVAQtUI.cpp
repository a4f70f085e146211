/*
 * Presents PIN, consent, message, file and certificate dialogs for callers on any thread, always
 * building the window on this object's own GUI thread. _Run is the common path. A caller on the
 * GUI thread gets a modal window answered inside a nested event loop. Any other caller posts the
 * window's construction and blocks on a condition variable until the dialog's finished handler
 * delivers an answer. Shut-down or a cancelled request ends the wait with a per-dialog fallback
 * value, and windows are tracked through guarded pointers so deleted ones drop out.
 */
#include "app/ORVAQtUI.h"

#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QMessageBox>
#include <QThread>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "app/ORVACertViewDlg.h"
#include "app/ORVADialogs.h"
#include "app/ORVAMessageBox.h"
#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAResource.h"
#include "foundation/ResultCodes.h"
#include "platform/Processes.h"

namespace {

// end is the dialog outcome. second is filled only by the PIN change dialog, with the new PIN.
struct PinAnswer {
  int end = ORVA_IDCANCEL;
  COrvaSecret first, second;
};

// filterIndex is 1-based, like the request's ulFilterIndex.
struct FileAnswer {
  bool ok = false;
  std::string path;
  uint32_t filterIndex = 1;
};

// "证书文件(*.cer)|*.cer|所有文件(*.*)|*.*||" -> Qt's "证书文件(*.cer) (*.cer);;...".
QStringList QtFilters(const std::string& filter) {
  // Pieces are read as label/pattern pairs until an empty pair. For example, "Certs|*.cer;*.crt||"
  // gives the single entry "Certs (*.cer *.crt)". A trailing unpaired piece is ignored.
  QStringList parts = QString::fromStdString(filter).split('|');
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].isEmpty() && parts[i + 1].isEmpty()) break;
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    out << QString("%1 (%2)").arg(parts[i], patterns.simplified());
  }
  // When no pair was read, the all-files entry from the resources is used, with "*" if that string
  // has no pattern part.
  if (out.isEmpty()) {
    QStringList all = QString::fromStdString(CORVAResource::Instance().LoadString(IDS_ALL_FILES_FILTER)).split('|');
    out << QString("%1 (%2)").arg(all.value(0), all.value(1, "*"));
  }
  return out;
}

void ShowRequestWindow(QWidget* w, bool bModal) {
  w->setWindowModality(bModal ? Qt::ApplicationModal : Qt::NonModal);
  w->show();
  w->raise();
  w->activateWindow();
}

}  // namespace

CORVAQtUI::CORVAQtUI(QObject* parent) : QObject(parent) { setObjectName("OrvaQtUI"); }

CORVAQtUI::~CORVAQtUI() { Shutdown(); }

// The flag is set under the wait lock so a waiter cannot test it and then sleep past the notify.
// Windows are closed only when this runs on the owning thread.
void CORVAQtUI::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_bClosing = true;
  }
  m_waitCv.notify_all();
  if (QThread::currentThread() != thread()) return;
  for (auto& w : m_windows)
    if (w) w->close();
  m_windows.clear();
}

void CORVAQtUI::SetBalloonSink(std::function<void(uint32_t, const QString&, const QString&)> sink) {
  m_balloonSink = std::move(sink);
}

void CORVAQtUI::SetOpenCommand(const std::string& strProgram) { m_strOpenCommand = strProgram; }

std::vector<QWidget*> CORVAQtUI::OpenWindows() const {
  std::vector<QWidget*> out;
  for (const auto& w : m_windows)
    if (w && w->isVisible()) out.push_back(w.data());
  return out;
}

// Guarded pointers of windows already deleted are pruned before the new one is added.
void CORVAQtUI::_Track(QWidget* w) {
  m_windows.remove_if([](const QPointer<QWidget>& p) { return p.isNull(); });
  m_windows.emplace_back(w);
}

// open builds and shows the window, given whether it should be modal and a callback that delivers
// the answer. It returns null when no window was made. cancelled is returned during shut-down,
// when no window opens, or when the request is cancelled.
template <class R>
R CORVAQtUI::_Run(std::function<QWidget*(bool, std::function<void(R)>)> open, R cancelled) {
  // Checked before anything is posted, so a request made during shut-down never opens a window.
  if (m_bClosing) return cancelled;
  struct State {
    bool done = false;
    std::optional<R> value;
  };
  // Shared so that callbacks queued to the GUI thread, or kept by a dialog, stay valid after this
  // call returns.
  auto st = std::make_shared<State>();
  auto finish = [this, st](R r) {
    {
      std::lock_guard<std::mutex> lock(m_waitLock);
      // Only the first answer counts, so a cancel that races with the dialog's own finish is
      // ignored.
      if (st->done) return;
      st->value = std::move(r);
      st->done = true;
    }
    m_waitCv.notify_all();
  };

  if (QThread::currentThread() == thread()) {
    // The GUI thread's own request: modal, answered inside a nested loop.
    QEventLoop loop;
    QPointer<QEventLoop> pLoop(&loop);
    QWidget* w = open(true, [finish, pLoop](R r) {
      finish(std::move(r));
      // pLoop guards against an answer that arrives after the loop is gone.
      if (pLoop) pLoop->quit();
    });
    if (!w) return cancelled;
    _Track(w);
    // finish may already have run while open built the window; exec would then wait for a quit
    // that has already happened.
    bool done;
    {
      std::lock_guard<std::mutex> lock(m_waitLock);
      done = st->done;
    }
    if (!done) loop.exec();
  } else {
    // Another thread: the window is built on the GUI thread; this caller waits. The
    // context object drops the call if this object is gone before it runs. A caller that
    // goes away (its page's connection closed) has its window closed as cancelled.
    auto window = std::make_shared<QPointer<QWidget>>();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        this,
        [this, open, finish, cancelled, window, gone] {
          // The closing and cancelled states are checked again on the GUI thread, since time
          // passes between posting and running.
          if (m_bClosing || gone->load()) return finish(cancelled);
          QWidget* w = open(false, finish);
          if (w) {
            _Track(w);
            *window = w;
          } else {
            finish(cancelled);
          }
        },
        Qt::QueuedConnection);
    // The cancel hook belongs to the calling request. When it fires, gone stops a window that is
    // not yet built from opening, and a built one is closed on the GUI thread.
    OrvaDialogCancelPtr cancel = OrvaCurrentDialogCancel();
    uint64_t key = 0;
    if (cancel)
      key = cancel->OnCancel([this, finish, cancelled, window, gone] {
        gone->store(true);
        finish(cancelled);
        QMetaObject::invokeMethod(
            this, [window] { if (*window) (*window)->close(); }, Qt::QueuedConnection);
      });
    {
      std::unique_lock<std::mutex> lock(m_waitLock);
      // Wakes on an answer or on shut-down, since Shutdown sets m_bClosing and notifies from any
      // thread.
      m_waitCv.wait(lock, [&] { return st->done || m_bClosing.load(); });
    }
    // Unregisters the hook only if OnCancel gave a key.
    if (cancel && key) cancel->Forget(key);
  }
  std::lock_guard<std::mutex> lock(m_waitLock);
  // Not done here means shut-down ended the wait before any answer.
  if (!st->done) return cancelled;
  return std::move(*st->value);
}

int CORVAQtUI::ShowPinInputDlg(const std::string& strOrigin, COrvaSecret& strPin) {
  PinAnswer a = _Run<PinAnswer>(
      [strOrigin](bool bModal, std::function<void(PinAnswer)> finish) -> QWidget* {
        auto* dlg = new CORVAPinInputDlg(strOrigin);
        QObject::connect(dlg, &QDialog::finished, dlg, [dlg, finish](int r) {
          PinAnswer a;
          // Result 1 is QDialog::Accepted. Only then is the PIN taken, so on cancel the caller's
          // strPin is left untouched.
          a.end = r == 1 ? ORVA_IDOK : ORVA_IDCANCEL;
          if (r == 1) a.first = dlg->TakePin();
          finish(std::move(a));
          dlg->deleteLater();
        });
        ShowRequestWindow(dlg, bModal);
        return dlg;
      },
      PinAnswer{});
  if (a.end == ORVA_IDOK) strPin = std::move(a.first);
  return a.end;
}

int CORVAQtUI::ShowPinChangeDlg(const std::string& strOrigin, COrvaSecret& strOldPin,
                                COrvaSecret& strNewPin) {
  PinAnswer a = _Run<PinAnswer>(
      [strOrigin](bool bModal, std::function<void(PinAnswer)> finish) -> QWidget* {
        auto* dlg = new CORVAPinChangeDlg(strOrigin);
        QObject::connect(dlg, &QDialog::finished, dlg, [dlg, finish](int r) {
          PinAnswer a;
          a.end = r == 1 ? ORVA_IDOK : ORVA_IDCANCEL;
          // first receives the old PIN and second the new one.
          if (r == 1) dlg->TakePins(a.first, a.second);
          finish(std::move(a));
          dlg->deleteLater();
        });
        ShowRequestWindow(dlg, bModal);
        return dlg;
      },
      PinAnswer{});
  if (a.end == ORVA_IDOK) {
    strOldPin = std::move(a.first);
    strNewPin = std::move(a.second);
  }
  return a.end;
}

int CORVAQtUI::ShowUnlockDlg(uint32_t ulMode, const std::string& strOrigin, COrvaSecret& strNewPin) {
  PinAnswer a = _Run<PinAnswer>(
      [ulMode, strOrigin](bool bModal, std::function<void(PinAnswer)> finish) -> QWidget* {
        auto* dlg = new CORVAUnlockDlg(ulMode, strOrigin);
        QObject::connect(dlg, &QDialog::finished, dlg, [dlg, finish](int r) {
          PinAnswer a;
          a.end = r == 1 ? ORVA_IDOK : ORVA_IDCANCEL;
          if (r == 1) a.first = dlg->TakePin();
          finish(std::move(a));
          dlg->deleteLater();
        });
        ShowRequestWindow(dlg, bModal);
        return dlg;
      },
      PinAnswer{});
  if (a.end == ORVA_IDOK) strNewPin = std::move(a.first);
  return a.end;
}

OrvaConsent CORVAQtUI::AskConsent(const std::string& strOrigin) {
  int end = _Run<int>(
      [strOrigin](bool bModal, std::function<void(int)> finish) -> QWidget* {
        auto* dlg = new CORVAConsentDlg(strOrigin);
        QObject::connect(dlg, &QDialog::finished, dlg, [dlg, finish](int r) {
          finish(r);
          dlg->deleteLater();
        });
        ShowRequestWindow(dlg, bModal);
        return dlg;
      },
      2);
  ORVA_LOG_INFO("Consent for %s: %d", strOrigin.c_str(), end);
  // Dialog codes map 3 to always allow and 1 to allow once. Anything else, including the shut-down
  // value 2, is a refusal.
  return end == 3 ? OrvaConsent::AlwaysAllow : end == 1 ? OrvaConsent::AllowOnce : OrvaConsent::Refuse;
}

int CORVAQtUI::ShowMessageBox(const ORVA_MESSAGE& msg) {
  // What closing the box answers, for a caller cancelled by shut-down.
  int cancelled = (msg.ulType & ORVA_MB_TYPEMASK) == ORVA_MB_OK      ? ORVA_IDOK
                  : (msg.ulType & ORVA_MB_TYPEMASK) == ORVA_MB_YESNO ? ORVA_IDNO
                  : (msg.ulType & ORVA_MB_TYPEMASK) == ORVA_MB_ABORTRETRYIGNORE ? ORVA_IDABORT
                                                                                : ORVA_IDCANCEL;
  return _Run<int>(
      [msg](bool bModal, std::function<void(int)> finish) -> QWidget* {
        QMessageBox* box = CreateOrvaMessageBox(msg, nullptr);
        QObject::connect(box, &QDialog::finished, box, [box, finish](int) {
          finish(OrvaMessageBoxResult(box));
          box->deleteLater();
        });
        ShowRequestWindow(box, bModal);
        return box;
      },
      cancelled);
}

bool CORVAQtUI::ChooseFile(ORVA_FILE_DIALOG& req, std::string& strPath) {
  // A copy is captured so that the window built on the GUI thread does not touch the caller's
  // request. Only ulFilterIndex is written back, and only on success.
  ORVA_FILE_DIALOG r = req;
  FileAnswer a = _Run<FileAnswer>(
      [r](bool bModal, std::function<void(FileAnswer)> finish) -> QWidget* {
        auto* dlg = new QFileDialog;
        dlg->setObjectName("filedialog");
        dlg->setOption(QFileDialog::DontUseNativeDialog, true);
        dlg->setWindowTitle(QString::fromStdString(
            !r.strTitle.empty() ? r.strTitle
                                : CORVAResource::Instance().LoadString(IDS_OPEN_FILE_TITLE)));
        QStringList filters = QtFilters(r.strFilter);
        dlg->setNameFilters(filters);
        // ulFilterIndex is 1-based; an out-of-range value leaves Qt's default filter selected.
        if (r.ulFilterIndex >= 1 && int(r.ulFilterIndex) <= filters.size())
          dlg->selectNameFilter(filters[int(r.ulFilterIndex) - 1]);
        if (r.bSave) {
          dlg->setAcceptMode(QFileDialog::AcceptSave);
          dlg->setFileMode(QFileDialog::AnyFile);
          dlg->setOption(QFileDialog::DontConfirmOverwrite, !r.bOverwritePrompt);
          if (!r.strInitialName.empty()) dlg->selectFile(QString::fromStdString(r.strInitialName));
        } else {
          dlg->setAcceptMode(QFileDialog::AcceptOpen);
          dlg->setFileMode(QFileDialog::ExistingFile);
        }
        QObject::connect(dlg, &QDialog::finished, dlg, [dlg, finish, filters](int res) {
          FileAnswer a;
          QStringList files = dlg->selectedFiles();
          if (res == QDialog::Accepted && !files.isEmpty() && !files[0].isEmpty()) {
            a.ok = true;
            a.path = files[0].toStdString();
            // indexOf gives -1 for a filter not in the list, so the +1 yields 0, which is then
            // raised to 1.
            a.filterIndex = static_cast<uint32_t>(filters.indexOf(dlg->selectedNameFilter()) + 1);
            if (a.filterIndex == 0) a.filterIndex = 1;
          }
          finish(std::move(a));
          dlg->deleteLater();
        });
        ShowRequestWindow(dlg, bModal);
        return dlg;
      },
      FileAnswer{});
  if (!a.ok) return false;
  strPath = a.path;
  req.ulFilterIndex = a.filterIndex;
  return true;
}

bool CORVAQtUI::ChooseFolder(const std::string& strTitle, std::string& strPath) {
  FileAnswer a = _Run<FileAnswer>(
      [strTitle](bool bModal, std::function<void(FileAnswer)> finish) -> QWidget* {
        auto* dlg = new QFileDialog;
        dlg->setObjectName("folderdialog");
        dlg->setOption(QFileDialog::DontUseNativeDialog, true);
        dlg->setOption(QFileDialog::ShowDirsOnly, true);
        dlg->setFileMode(QFileDialog::Directory);
        dlg->setWindowTitle(QString::fromStdString(
            !strTitle.empty() ? strTitle
                              : CORVAResource::Instance().LoadString(IDS_CHOOSE_FOLDER_TITLE)));
        QObject::connect(dlg, &QDialog::finished, dlg, [dlg, finish](int res) {
          FileAnswer a;
          QStringList files = dlg->selectedFiles();
          if (res == QDialog::Accepted && !files.isEmpty() && !files[0].isEmpty()) {
            a.ok = true;
            a.path = files[0].toStdString();
          }
          finish(std::move(a));
          dlg->deleteLater();
        });
        ShowRequestWindow(dlg, bModal);
        return dlg;
      },
      FileAnswer{});
  if (!a.ok) return false;
  strPath = a.path;
  return true;
}

void CORVAQtUI::ShowCertificate(const std::vector<uint8_t>& certDer,
                                const std::vector<std::vector<uint8_t>>& chainDer,
                                const std::string& strTitle) {
  // The viewer's result is not used; 0 is only what _Run returns on shut-down.
  _Run<int>(
      [certDer, chainDer, strTitle](bool bModal, std::function<void(int)> finish) -> QWidget* {
        auto* dlg = new CORVACertViewDlg(certDer, chainDer, strTitle);
        QObject::connect(dlg, &QDialog::finished, dlg, [dlg, finish](int r) {
          finish(r);
          dlg->deleteLater();
        });
        ShowRequestWindow(dlg, bModal);
        return dlg;
      },
      0);
}

void CORVAQtUI::ShowBalloon(uint32_t ulInfoFlags, const std::string& strTitle,
                            const std::string& strText) {
  QString title = QString::fromStdString(strTitle), text = QString::fromStdString(strText);
  // Always queued, even from the GUI thread, so the sink runs on that thread after this call
  // returns.
  QMetaObject::invokeMethod(
      this,
      [this, ulInfoFlags, title, text] {
        if (m_balloonSink)
          m_balloonSink(ulInfoFlags, title, text);
        else
          ORVA_LOG_INFO("Balloon without a tray icon: %s", text.toStdString().c_str());
      },
      Qt::QueuedConnection);
}

uint32_t CORVAQtUI::OpenFolder(const std::string& strPath) {
  // Resolved first, so the launcher always gets an absolute path (never an option).
  char resolved[PATH_MAX];
  struct stat st;
  // realpath fails for a missing path, and stat with S_ISDIR then rejects anything that is not a
  // folder.
  if (strPath.empty() || ::realpath(strPath.c_str(), resolved) == nullptr ||
      ::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ORVA_LOG_ERROR("Not a folder, not opened: %s", strPath.c_str());
    return ORVA_E_INVALID_PARAM;
  }
  return _Launch(resolved);
}

uint32_t CORVAQtUI::OpenUrl(const std::string& strUrl) {
  if (!OrvaIsWebAddress(strUrl)) {
    ORVA_LOG_ERROR("Not a web address, not opened: %s", strUrl.c_str());
    return ORVA_E_INVALID_PARAM;
  }
  return _Launch(strUrl);
}

uint32_t CORVAQtUI::_Launch(const std::string& strArg) {
  // An argument vector, never a shell.
  int err = orva::platform::StartProgram({m_strOpenCommand, strArg});
  if (err != 0) {
    ORVA_LOG_ERROR("posix_spawnp(%s) failed! errno=%d", m_strOpenCommand.c_str(), err);
    // ConvertErrno maps the returned errno to the program's result codes.
    return ConvertErrno(err);
  }
  return ORVA_OK;
}
