/*
 * Puts the agent in the desktop tray with Qt. It builds the tray menu and picks the kind of tray
 * host once, either a status-notifier host over D-Bus or an XEmbed tray on X11, then creates the
 * QSystemTrayIcon; while no host exists it polls every three seconds. A new status-notifier
 * watcher or host on the session bus makes it create the icon again. Menu choices, icon clicks and
 * balloon clicks reach CORVAApplication through queued calls, so they run after Qt's own handling.
 * It also owns the certificate window and its device source, passes balloons to the notifier and
 * passes cancellation to the Qt user interface.
 */
#include "app/ORVATrayIcon.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "app/ORVAApplication.h"
#include "app/ORVADeviceCertSource.h"
#include "app/ORVADialogs.h"
#include "app/ORVANotifier.h"
#include "app/ORVAQtUI.h"
#include "app/ORVAShowCertDlg.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAResource.h"

namespace {

const char kWatcherService[] = "org.kde.StatusNotifierWatcher";
const char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr int kXEmbedPollMs = 3000;

// A status-notifier host is registered with the watcher (what makes Qt choose that kind).
bool StatusNotifierHostRegistered() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  // Asks the watcher for its IsStatusNotifierHostRegistered property. The call blocks for up to
  // 2000 ms, and no bus, an error reply or an empty reply all count as no host.
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, "org.freedesktop.DBus.Properties", "Get");
  get << QString(kWatcherService) << QString("IsStatusNotifierHostRegistered");
  QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

// An XEmbed tray owns the selection "_NET_SYSTEM_TRAY_S<screen>" of the X display.
bool XEmbedTrayPresent() {
  // Only the X11 platform offers this native interface; elsewhere there is no connection and the
  // answer is false.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return false;
  int screen = 0;
  // The screen is the number after the last dot when that dot follows the last colon: ":0.1" gives
  // 1, ":0" gives 0, and "a.b:0" also gives 0 because its dot comes before the colon.
  if (const char* display = std::getenv("DISPLAY")) {
    const char* dot = std::strrchr(display, '.');
    const char* colon = std::strrchr(display, ':');
    if (dot && colon && dot > colon) screen = std::atoi(dot + 1);
  }
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  // only_if_exists is 1, so an atom nobody has created comes back as XCB_ATOM_NONE, which means no
  // tray. Each xcb reply is freed with free.
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  if (!atom) return false;
  xcb_atom_t a = atom->atom;
  std::free(atom);
  if (a == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a), nullptr);
  if (!owner) return false;
  bool present = owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return present;
}

}  // namespace

CORVATrayIcon::CORVATrayIcon(CORVAApplication& app, QObject* parent) : QObject(parent), m_app(app) {
  setObjectName("OrvaDeskWnd");
  m_pNotifier = new CORVANotifier(this);
  // Clicks are passed on later, after the notifier's signal has returned.
  connect(m_pNotifier, &CORVANotifier::clicked, this,
          [this](uint32_t ulSerial) { _Later([this, ulSerial] { m_app.OnBalloonClicked(ulSerial); }); });
  // The timer repeats every kXEmbedPollMs, 3000 ms, while no tray host is found; _TryCreateIcon
  // starts and stops it.
  m_retry.setInterval(kXEmbedPollMs);
  connect(&m_retry, &QTimer::timeout, this, [this] { _TryCreateIcon(); });
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus nothing watches for a watcher or a host, and only the timer retries.
  if (bus.isConnected()) {
    m_pWatcher = new QDBusServiceWatcher(kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_pWatcher, &QDBusServiceWatcher::serviceRegistered, this, &CORVATrayIcon::_OnWatcherAppeared);
    // The string-based SLOT connection requires _OnHostRegistered to be declared as a Qt slot.
    bus.connect(kWatcherService, kWatcherPath, kWatcherService, "StatusNotifierHostRegistered", this,
                SLOT(_OnHostRegistered()));
  }
}

CORVATrayIcon::~CORVATrayIcon() {
  _DestroyIcon();
  // The source is detached before the window is destroyed, in the same order as CloseCertWindow
  // uses.
  if (m_pCertSource) m_pCertSource->Detach();
  m_pCertDlg.reset();
  // A window closed while the loop ran down is still waiting for its deletion.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void CORVATrayIcon::_Later(std::function<void()> fn) {
  // The call is queued on this object, so fn runs once control is back in the event loop, and Qt
  // drops it if this object is deleted first.
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void CORVATrayIcon::_BuildMenu() {
  CORVAResource& res = CORVAResource::Instance();
  m_pMenu = std::make_unique<QMenu>();
  m_pMenu->setObjectName("menu202");
  m_pMenu->setTitle(QString::fromStdString(res.MenuText(IDR_TRAY_MENU, "title")));
  // 0 marks the separator, and each action's object name is its command id.
  for (uint32_t id : {ID_TRAY_SETTINGS, ID_TRAY_UPGRADE, 0u, ID_TRAY_EXIT}) {
    if (id == 0) {
      m_pMenu->addSeparator();
      continue;
    }
    QAction* a = m_pMenu->addAction(QString::fromStdString(res.MenuText(IDR_TRAY_MENU, std::to_string(id))));
    a->setObjectName(QString::number(id));
    // After the menu's own handling: a command may tear the icon and its menu down.
    connect(a, &QAction::triggered, this, [this, id] { _Later([this, id] { m_app.OnCommand(id); }); });
  }
}

void CORVATrayIcon::AddIcon(const std::string& strTip) {
  m_strTip = strTip;
  m_bWanted = true;
  if (!m_pMenu) _BuildMenu();
  // An existing icon only gets the new tip; otherwise the tip waits in m_strTip for the icon made
  // later.
  if (m_pIcon)
    m_pIcon->setToolTip(QString::fromStdString(m_strTip));
  else
    _TryCreateIcon();
}

void CORVATrayIcon::RemoveIcon() {
  m_bWanted = false;
  // The timer is stopped so that polling cannot make the icon again.
  m_retry.stop();
  _DestroyIcon();
}

void CORVATrayIcon::_TryCreateIcon() {
  // This is also how the polling ends: once the icon is not wanted or already exists, the timer
  // stops.
  if (!m_bWanted || m_pIcon) {
    m_retry.stop();
    return;
  }
  // The kind is chosen once and kept, so later calls skip detection. A status-notifier host wins
  // over an XEmbed tray.
  if (m_kind == Kind::None) {
    if (QGuiApplication::platformName() != "xcb") {
      m_kind = Kind::StatusNotifier;  // Qt has no other kind there
    } else if (StatusNotifierHostRegistered()) {
      m_kind = Kind::StatusNotifier;
    } else if (XEmbedTrayPresent()) {
      m_kind = Kind::XEmbed;
    } else {
      // The missing host is logged only on the first miss, and the timer then retries every 3
      // seconds.
      if (!m_bSaidNoHost) ORVA_LOG_INFO("No tray host: the agent runs without an icon until one starts.");
      m_bSaidNoHost = true;
      if (!m_retry.isActive()) m_retry.start();
      return;
    }
  }
  m_retry.stop();
  // Once Qt has chosen, it makes the same kind again and follows its host by itself.
  m_pIcon = new QSystemTrayIcon(OrvaAppIcon(), this);
  m_pIcon->setObjectName("trayicon");
  m_pIcon->setToolTip(QString::fromStdString(m_strTip));
  m_pIcon->setContextMenu(m_pMenu.get());
  connect(m_pIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) _Later([this] { m_app.OnTrayActivated(); });
  });
  m_pIcon->show();
  ORVA_LOG_INFO("Tray icon shown (%s).", m_kind == Kind::XEmbed ? "XEmbed" : "status notifier");
}

void CORVATrayIcon::_DestroyIcon() {
  if (!m_pIcon) return;
  m_pIcon->hide();
  delete m_pIcon;
  m_pIcon = nullptr;
}

void CORVATrayIcon::_OnWatcherAppeared() {
  ORVA_LOG_INFO("A status-notifier watcher appeared.");
  // An XEmbed icon does not use the watcher, so it is left alone.
  if (!m_bWanted || m_kind == Kind::XEmbed) return;
  // A new watcher knows nothing of the icon: make it again.
  _Later([this] {
    if (m_kind == Kind::StatusNotifier) _DestroyIcon();
    _TryCreateIcon();
  });
}

void CORVATrayIcon::_OnHostRegistered() {
  // Only acts while no icon exists; an existing icon is kept.
  if (m_bWanted && !m_pIcon) _Later([this] { _TryCreateIcon(); });
}

void CORVATrayIcon::ShowBalloon(uint32_t ulSerial, uint32_t ulInfoFlags, const std::string& strTitle,
                                const std::string& strText, bool bClickable) {
  m_pNotifier->Show(ulSerial, ulInfoFlags, QString::fromStdString(strTitle), QString::fromStdString(strText),
                    bClickable);
}

CORVAShowCertDlg* CORVATrayIcon::CertWindow() const { return m_pCertDlg.get(); }

void CORVATrayIcon::ShowCertWindow() {
  CDeviceManager* pDeviceMngr = m_app.GetDeviceManager();
  // Without a device manager there is nothing to list, so no window is made.
  if (!pDeviceMngr) return;
  // The source and the window are made on first demand and reused for as long as they exist.
  if (!m_pCertDlg) {
    m_pCertSource = std::make_shared<CORVADeviceCertSource>(pDeviceMngr);
    m_pCertDlg = std::make_unique<CORVAShowCertDlg>(m_pCertSource);
  }
  // A minimised window is restored before it is raised.
  if (m_pCertDlg->isMinimized()) m_pCertDlg->showNormal();
  m_pCertDlg->SetOpenedFromTray(true);
  m_pCertDlg->ShowWindow(true);
}

void CORVATrayIcon::HideCertWindow() {
  if (m_pCertDlg) m_pCertDlg->hide();
}

void CORVATrayIcon::CloseCertWindow() {
  // This object's reference to the source is dropped, but the window keeps its own shared pointer
  // until the window is deleted.
  if (m_pCertSource) m_pCertSource->Detach();
  m_pCertSource.reset();
  if (!m_pCertDlg) return;
  m_pCertDlg->hide();
  // Deleted once control is back in the loop that was running: a dialog of the window
  // (about, a message box) may have a nested loop open under this call.
  m_pCertDlg.release()->deleteLater();
}

void CORVATrayIcon::RefreshCertWindow() {
  if (m_pCertDlg) m_pCertDlg->RefreshTokenList();
}

void CORVATrayIcon::ShowSettingsDlg() {
  // The flag covers the whole time Show runs, so a second request during it returns at once.
  if (m_bSettingsOpen) return;
  m_bSettingsOpen = true;
  CORVASettingDlg dlg;
  dlg.Show(true);
  m_bSettingsOpen = false;
}

void CORVATrayIcon::CancelDialogs() {
  // Only a CORVAQtUI can be shut down this way; with any other user interface installed this does
  // nothing.
  if (auto ui = std::dynamic_pointer_cast<CORVAQtUI>(GetOrvaUserInterface())) ui->Shutdown();
}

void CORVATrayIcon::SetOnlineServiceUrl(const std::string& strUrl) { SetOrvaOnlineServiceUrl(strUrl); }
