/*
 * Builds the modeless certificate window, lists the tokens a CORVACertSource reports and, for the
 * chosen token, its certificates, and runs the commands on the selected row. Each fill of the list
 * clears the table, reads the certificates and writes their texts with a checking status. It then
 * starts a status thread that checks one certificate after another. The thread posts each result
 * to the GUI thread through a shared Sink, tagged with the fill number m_generation, and a result
 * whose number is no longer current is dropped. The destructor clears the Sink before it stops the
 * thread, so a thread that outlives the window posts nothing.
 */
#include "app/ORVAShowCertDlg.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <chrono>

#include "app/ORVACertViewDlg.h"
#include "app/ORVADialogs.h"
#include "foundation/Buffer.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAResource.h"
#include "foundation/ORVAUserInterface.h"
#include "foundation/ResultCodes.h"
#include "foundation/Stream.h"

namespace {

// The status column for the bits of the period, chain and revocation checks; 64 stands for
// a check that could not be made.
uint32_t StatusText(uint32_t ulStatus) {
  // The tests run in order, so the first set bit wins: 0x06 (expired and revoked) shows expired,
  // 0x05 shows not yet valid, and 64, which sets none of the bits 0x01 to 0x20, falls through to
  // unknown.
  if (ulStatus == 0) return IDS_STATUS_VALID;
  if (ulStatus & 0x01) return IDS_STATUS_NOT_YET_VALID;
  if (ulStatus & 0x02) return IDS_STATUS_EXPIRED;
  if (ulStatus & 0x04) return IDS_STATUS_REVOKED;
  if (ulStatus & (0x08 | 0x10 | 0x20)) return IDS_STATUS_UNTRUSTED;
  return IDS_STATUS_UNKNOWN;
}

// Index of the last of the six columns set up in the constructor; the status thread writes only
// this cell of each row.
constexpr int kStatusColumn = 5;

}  // namespace

CORVAShowCertDlg::CORVAShowCertDlg(std::shared_ptr<CORVACertSource> source, QWidget* parent)
    : QDialog(parent), m_pSource(std::move(source)), m_pSink(std::make_shared<Sink>()) {
  // The Sink points back at this window until the destructor clears it; status threads read the
  // pointer only under the Sink's lock.
  m_pSink->pDlg = this;
  setObjectName("dialog108");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowFlag(Qt::WindowMinimizeButtonHint, true);
  setModal(false);
  auto T = [](const char* key) { return OrvaDlgText(IDD_SHOW_CERT, key); };
  auto button = [&](const char* id) {
    auto* b = new QPushButton(T(id));
    b->setObjectName(id);
    b->setAutoDefault(false);
    return b;
  };

  // Initialisation: icon, caption [121], columns, grid lines, full-row selection.
  setWindowIcon(OrvaAppIcon());
  setWindowTitle(OrvaText(IDS_PRODUCT_NAME));
  // With integer division this is 587 by 347 pixels: 365*3/2 is 547 and 189*13/8 is 307, each plus
  // 40.
  setMinimumSize(365 * 3 / 2 + 40, 189 * 13 / 8 + 40);

  auto* media = new QGroupBox(T("group_media"));
  media->setObjectName("group_media");
  auto* mh = new QHBoxLayout(media);
  m_pTokens = new QComboBox;
  m_pTokens->setObjectName("1002");
  QPushButton* detect = button("1010");
  mh->addWidget(m_pTokens, 1);
  mh->addWidget(detect);

  auto* certs = new QGroupBox(T("group_cert"));
  certs->setObjectName("group_cert");
  auto* cv = new QVBoxLayout(certs);
  m_pList = new QTableWidget(0, 6);
  m_pList->setObjectName("1031");
  m_pList->setHorizontalHeaderLabels({OrvaText(IDS_COL_USAGE), OrvaText(IDS_COL_SUBJECT),
                                      OrvaText(IDS_COL_ISSUER), OrvaText(IDS_COL_NOT_BEFORE),
                                      OrvaText(IDS_COL_NOT_AFTER), OrvaText(IDS_COL_STATUS)});
  const int widths[] = {50, 120, 80, 80, 80, 80};
  // Pixel widths of the report view, widened a fifth for this platform's larger font.
  for (int i = 0; i < 6; ++i) m_pList->setColumnWidth(i, widths[i] * 6 / 5);
  m_pList->setShowGrid(true);
  m_pList->setWordWrap(false);
  m_pList->setTextElideMode(Qt::ElideRight);
  m_pList->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_pList->setSelectionMode(QAbstractItemView::SingleSelection);
  m_pList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_pList->verticalHeader()->setVisible(false);
  m_pList->horizontalHeader()->setStretchLastSection(true);
  cv->addWidget(m_pList);

  QPushButton* changePin = button("1004");
  QPushButton* view = button("1032");
  QPushButton* save = button("1033");
  m_pOnline = button("1005");
  QPushButton* about = button("1006");
  QPushButton* close = button("2");
  auto* row = new QHBoxLayout;
  row->addWidget(changePin);
  row->addWidget(view);
  row->addWidget(save);
  row->addWidget(m_pOnline);
  row->addWidget(about);
  row->addStretch(1);
  row->addWidget(close);

  auto* v = new QVBoxLayout(this);
  v->addWidget(media);
  v->addWidget(certs, 1);
  v->addLayout(row);

  // activated fires only on a user's choice, so RefreshTokenList calls _FillCertList itself after
  // it sets the index.
  connect(m_pTokens, qOverload<int>(&QComboBox::activated), this, [this] { _FillCertList(); });
  connect(detect, &QPushButton::clicked, this, [this] { _OnDetect(); });
  connect(view, &QPushButton::clicked, this, [this] { _OnView(); });
  connect(m_pList, &QTableWidget::cellDoubleClicked, this, [this] { _OnView(); });
  connect(save, &QPushButton::clicked, this, [this] { _OnSave(); });
  connect(changePin, &QPushButton::clicked, this, [this] { _OnChangePin(); });
  connect(m_pOnline, &QPushButton::clicked, this, [this] { _OnOnline(); });
  connect(about, &QPushButton::clicked, this, [this] { _OnAbout(); });
  connect(close, &QPushButton::clicked, this, [this] { reject(); });

  // m_bFromTray is still false here, so the online-service button starts disabled until
  // SetOpenedFromTray(true) is called.
  m_pOnline->setEnabled(m_bFromTray);
  resize(660, 380);
  // The first fill runs during construction, so a status thread may already be checking before the
  // window is shown.
  RefreshTokenList();
}

CORVAShowCertDlg::~CORVAShowCertDlg() {
  {
    // This is cleared under the lock that the status thread holds while it posts. Once it is
    // cleared, no thread can post a call for this window, and a thread that reads null stops.
    std::lock_guard<std::mutex> lock(m_pSink->lock);
    m_pSink->pDlg = nullptr;
  }
  // The Sink is cleared first, so a detached thread can finish its current check without touching
  // the window.
  _StopStatusThread();
}

void CORVAShowCertDlg::ShowWindow(bool bShow) {
  if (bShow) {
    show();
    raise();
    activateWindow();
  } else {
    hide();
  }
}

void CORVAShowCertDlg::SetOpenedFromTray(bool bFromTray) {
  m_bFromTray = bFromTray;
  m_pOnline->setEnabled(bFromTray);
}

void CORVAShowCertDlg::closeEvent(QCloseEvent* e) {
  // The close is ignored so the widget stays alive; reject hides it instead.
  e->ignore();
  reject();
}

// The base reject is not called, so no rejected or finished signal is emitted. Escape, the close
// button and the window's close box all end here.
void CORVAShowCertDlg::reject() {
  // Close: only hidden, with the online-service button set again from the flag.
  m_pOnline->setEnabled(m_bFromTray);
  hide();
}

void CORVAShowCertDlg::RefreshTokenList() {
  m_pTokens->clear();
  m_deviceValid.clear();
  // Without a source the list behaves as if no device were present.
  std::vector<std::string> names = m_pSource ? m_pSource->DeviceNames() : std::vector<std::string>();
  // With no device, one placeholder entry marked invalid keeps the combo non-empty, so index 0
  // always exists. _FillCertList and _CheckSelection read m_deviceValid and never treat the
  // placeholder as a device.
  if (names.empty()) {
    m_pTokens->addItem(OrvaText(IDS_NO_MEDIA));
    m_deviceValid.push_back(false);
  }
  // Combo index i is device index i, because entries follow the DeviceNames order with nothing
  // before them when devices exist.
  for (const auto& n : names) {
    m_pTokens->addItem(QString::fromStdString(n));
    m_deviceValid.push_back(true);
  }
  m_pTokens->setCurrentIndex(0);
  _FillCertList();
}

void CORVAShowCertDlg::_FillCertList() {
  m_pList->setRowCount(0);
  m_certs.clear();
  // currentIndex is -1 only for an empty combo; dev is then 0 but valid is false, so no device is
  // read.
  int sel = m_pTokens->currentIndex();
  size_t dev = sel < 0 ? 0 : static_cast<size_t>(sel);
  bool valid = sel >= 0 && dev < m_deviceValid.size() && m_deviceValid[dev];
  // A failed read may have left partial entries, so the list is cleared and the table stays empty.
  if (valid && !m_pSource->Certificates(dev, m_certs)) m_certs.clear();
  for (size_t i = 0; i < m_certs.size(); ++i) {
    ORVA_CERT_TEXTS t;
    // Texts parsed from the DER are the fallback, and each non-empty text the source supplied
    // replaces the parsed one.
    OrvaDescribeCertificate(m_certs[i].der, t);
    const CORVACertSource::Cert& c = m_certs[i];
    if (!c.subjectCN.empty()) t.subjectCN = c.subjectCN;
    if (!c.issuerCN.empty()) t.issuerCN = c.issuerCN;
    if (!c.notBefore.empty()) t.notBeforeDate = c.notBefore;
    if (!c.notAfter.empty()) t.notAfterDate = c.notAfter;
    int r = m_pList->rowCount();
    m_pList->insertRow(r);
    // Usage 1 shows as signature and any other value as exchange. The status cell reads checking
    // until the thread's result arrives.
    const QString cells[] = {OrvaText(m_certs[i].ulUsage == 1 ? IDS_USAGE_SIGN : IDS_USAGE_EXCH),
                             QString::fromStdString(t.subjectCN),
                             QString::fromStdString(t.issuerCN),
                             QString::fromStdString(t.notBeforeDate),
                             QString::fromStdString(t.notAfterDate),
                             OrvaText(IDS_STATUS_CHECKING)};
    for (int c = 0; c < 6; ++c) m_pList->setItem(r, c, new QTableWidgetItem(cells[c]));
  }
  // The thread is started even with a count of zero, because the start raises m_generation and so
  // drops results still queued from the previous fill.
  _StartStatusThread(dev, valid ? m_certs.size() : 0);
}

void CORVAShowCertDlg::_StopStatusThread() {
  // Either no thread has been started yet, or the last one was already joined or detached.
  if (!m_status.thread.joinable()) return;
  // The thread reads this shared flag before and after each check.
  m_status.stop->store(true);
  // The GUI thread never waits for a check (a revocation list may take seconds to fetch):
  // a thread still in one finishes it on its own, holding only shared state, and its
  // results carry an old fill number and are dropped.
  if (m_status.finished->load())
    m_status.thread.join();
  else
    m_status.thread.detach();
}

// Polls every 5 ms until the current thread's finished flag is set or the time runs out. With no
// thread started yet it returns true at once; for example, ms 100 allows about 20 polls.
bool CORVAShowCertDlg::WaitStatusThread(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (m_status.finished && !m_status.finished->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !m_status.finished || m_status.finished->load();
}

void CORVAShowCertDlg::_StartStatusThread(size_t ulDevice, size_t ulCount) {
  // The previous thread is told to stop first and only then does the fill number rise, so its late
  // results fail the generation test.
  _StopStatusThread();
  uint64_t gen = ++m_generation;
  // Each thread gets fresh flags, and a detached older thread keeps its own, so these new flags do
  // not affect it.
  m_status.stop = std::make_shared<std::atomic<bool>>(false);
  m_status.finished = std::make_shared<std::atomic<bool>>(false);
  auto stop = m_status.stop;
  auto finished = m_status.finished;
  std::shared_ptr<CORVACertSource> source = m_pSource;
  std::shared_ptr<Sink> sink = m_pSink;
  // The lambda captures copies of the shared pointers by value, so the source, the sink and the
  // flags live as long as the thread, even after the window is gone.
  m_status.thread = std::thread([=] {
    try {
      for (size_t i = 0; i < ulCount && !stop->load(); ++i) {
        // 64 is also used when the call fails, whatever the call wrote.
        uint32_t ulStatus = 64;
        if (source->ValidityStatus(ulDevice, i, ulStatus) != ORVA_OK) ulStatus = 64;
        // The flag is checked again because ValidityStatus can take long and a new fill may have
        // begun meanwhile.
        if (stop->load()) break;
        // Delivered to the GUI thread; dropped there when another fill has begun.
        std::lock_guard<std::mutex> lock(sink->lock);
        CORVAShowCertDlg* dlg = sink->pDlg;
        if (!dlg) break;
        QMetaObject::invokeMethod(
            dlg,
            [dlg, gen, i, ulStatus] {
              // Runs on the GUI thread and drops any result of an older fill, or for a row that no
              // longer exists.
              if (dlg->m_generation.load() != gen || int(i) >= dlg->m_pList->rowCount()) return;
              dlg->m_pList->item(int(i), kStatusColumn)->setText(OrvaText(StatusText(ulStatus)));
            },
            Qt::QueuedConnection);
      }
    } catch (...) {
      ORVA_LOG_ERROR("The status thread caught an exception.");
    }
    // Set after the loop even when an exception ended it, so a later _StopStatusThread joins
    // instead of detaching.
    finished->store(true);
  });
}

// Returns false after telling the user why. On success ulDevice is set, and row is set only when
// bNeedRow is true.
bool CORVAShowCertDlg::_CheckSelection(size_t& ulDevice, int& row, bool bNeedRow) {
  int sel = m_pTokens->currentIndex();
  if (sel < 0 || size_t(sel) >= m_deviceValid.size() || !m_deviceValid[size_t(sel)]) {
    OrvaMessageBox(IDS_NO_DEVICE_SELECTED, IDS_CAPTION_PROMPT, ORVA_MB_OK | ORVA_MB_ICONWARNING);
    return false;
  }
  ulDevice = size_t(sel);
  if (!bNeedRow) return true;
  auto rows = m_pList->selectionModel()->selectedRows();
  if (rows.isEmpty()) {
    OrvaMessageBox(IDS_NO_CERT_SELECTED, IDS_CAPTION_PROMPT, ORVA_MB_OK | ORVA_MB_ICONWARNING);
    return false;
  }
  row = rows.first().row();
  // A selected row with no matching certificate or no DER data is reported as a read failure.
  if (row < 0 || size_t(row) >= m_certs.size() || m_certs[size_t(row)].der.empty()) {
    OrvaMessageBox(IDS_GET_CERT_FAILED, IDS_CAPTION_ERROR, ORVA_MB_OK | ORVA_MB_ICONERROR);
    return false;
  }
  return true;
}

void CORVAShowCertDlg::_OnView() {
  size_t dev;
  int row;
  if (!_CheckSelection(dev, row, true)) return;
  // An empty chain is passed, so only the selected certificate is shown.
  GetOrvaUserInterface()->ShowCertificate(m_certs[size_t(row)].der, {},
                                          OrvaDlgText(IDD_CERT_VIEW, "caption").toStdString());
}

void CORVAShowCertDlg::_OnSave() {
  size_t dev;
  int row;
  if (!_CheckSelection(dev, row, true)) return;
  ORVA_FILE_DIALOG fd;
  fd.bSave = true;
  fd.strTitle = CORVAResource::Instance().LoadString(IDS_SAVE_CERT_TITLE);
  fd.strFilter = CORVAResource::Instance().LoadString(IDS_CERT_FILE_FILTER);
  fd.ulFilterIndex = 1;
  fd.bCreatePrompt = true;
  std::string path;
  if (!GetOrvaUserInterface()->ChooseFile(fd, path)) return;  // cancelled: silently
  // Paths over 259 characters are cut to 259 before the extension is added: a 300-character path
  // becomes 259 characters plus .cer, 263 in all.
  if (path.size() > 259) path.resize(259);
  // ChooseFile takes the request by reference, so this reads the filter index as the dialog left
  // it; only index 1 gets .cer.
  if (fd.ulFilterIndex == 1) path += ".cer";
  const std::vector<uint8_t>& der = m_certs[size_t(row)].der;
  if (der.empty()) {
    OrvaMessageBox(IDS_EXPORT_CERT_FAILED, IDS_CAPTION_ERROR, ORVA_MB_OK | ORVA_MB_ICONERROR);
    return;
  }
  CFileStream file;
  if (file.OpenFile(path, CFileStream::AccessWrite, true) != ORVA_OK) {
    OrvaMessageBox(IDS_CREATE_FILE_FAILED, IDS_CAPTION_ERROR, ORVA_MB_OK | ORVA_MB_ICONERROR);
    return;
  }
  uint32_t written = 0;
  uint32_t res = file.Write(der.data(), static_cast<uint32_t>(der.size()), &written);
  // The file is closed before the check, so it is closed on both outcomes. A short write counts as
  // a failure, just like an error code.
  file.CloseFile();
  if (res != ORVA_OK || written != der.size()) {
    OrvaMessageBox(IDS_WRITE_CERT_FAILED, IDS_CAPTION_ERROR, ORVA_MB_OK | ORVA_MB_ICONERROR);
    return;
  }
  OrvaMessageBox(IDS_SAVE_FILE_OK, IDS_CAPTION_SUCCESS, ORVA_MB_OK | ORVA_MB_ICONINFORMATION);
}

void CORVAShowCertDlg::_OnChangePin() {
  size_t dev;
  int row;
  // Only a real device is needed here; no certificate has to be selected.
  if (!_CheckSelection(dev, row, false)) return;
  COrvaSecret oldPin, newPin;
  if (GetOrvaUserInterface()->ShowPinChangeDlg("", oldPin, newPin) != ORVA_IDOK) return;
  uint32_t ulRetries = 0;
  uint32_t res = m_pSource->ChangeUserPin(dev, oldPin, newPin, ulRetries);
  // A wrong PIN is ORVA_E_PIN_INCORRECT or any code numerically from ORVA_E_PIN_INVALID to
  // ORVA_E_PIN_EXPIRED. The retry count is shown only when the token reported more than zero.
  if (res == ORVA_OK) {
    OrvaMessageBox(IDS_CHANGE_PIN_OK, IDS_CAPTION_PROMPT, ORVA_MB_OK | ORVA_MB_ICONINFORMATION);
  } else if (res == ORVA_E_PIN_INCORRECT || (res >= ORVA_E_PIN_INVALID && res <= ORVA_E_PIN_EXPIRED)) {
    if (ulRetries > 0)
      OrvaMessageBox(IDS_PIN_WRONG_TRIES, IDS_CAPTION_ERROR, ORVA_MB_OK | ORVA_MB_ICONERROR,
                     {ulRetries});
    else
      OrvaMessageBox(IDS_PIN_WRONG, IDS_CAPTION_ERROR, ORVA_MB_OK | ORVA_MB_ICONERROR);
  } else if (res == ORVA_E_PIN_LOCKED) {
    OrvaMessageBox(IDS_PIN_LOCKED, IDS_CAPTION_ERROR, ORVA_MB_OK | ORVA_MB_ICONERROR);
  } else {
    OrvaMessageBox(IDS_CHANGE_PIN_FAILED, IDS_CAPTION_ERROR, ORVA_MB_OK | ORVA_MB_ICONERROR);
  }
}

void CORVAShowCertDlg::_OnOnline() {
  std::string url = OrvaOnlineServiceUrl();
  // Nothing opens when no online-service address is set.
  if (!url.empty()) GetOrvaUserInterface()->OpenUrl(url);
}

void CORVAShowCertDlg::_OnAbout() {
  // m_bAboutOpen stays true while Show runs, so a second click that arrives during that time
  // returns at once.
  if (m_bAboutOpen) return;
  m_bAboutOpen = true;
  CORVAAboutDlg dlg(OrvaProductVersion(), this);
  dlg.Show(true);
  m_bAboutOpen = false;
}

void CORVAShowCertDlg::_OnDetect() {
  // The button is found by the object name that the button lambda gave it. It stays disabled while
  // Rescan runs on the GUI thread, and this method does not refill the list itself.
  auto* b = findChild<QPushButton*>("1010");
  b->setEnabled(false);
  if (m_pSource) m_pSource->Rescan();
  b->setEnabled(true);
}
