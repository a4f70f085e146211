#pragma once
// The tray application's face on a display: the notification icon through QSystemTrayIcon
// (a status-notifier item on the session bus, or the XEmbed tray), its menu 202, balloons
// as desktop notifications, the certificate window and the settings dialog.
//
// Qt picks the icon's kind once per process, at the first icon: a status-notifier item
// when a host is registered with the watcher then, else XEmbed. So the icon is made only
// when a tray host of either kind is there. Until one appears the agent runs without an
// icon (said once in the log); the watcher appearing on the bus, a host registering with
// it, or an XEmbed tray found by a slow poll makes the icon. A status-notifier icon is
// made again whenever a watcher (re)appears, so a restarted panel shows it again.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <string>

#include "app/ORVATrayFace.h"

class CORVAApplication;
class CORVANotifier;
class CORVAShowCertDlg;
class CORVADeviceCertSource;
class QMenu;
class QSystemTrayIcon;
class QDBusServiceWatcher;

class CORVATrayIcon : public QObject, public CORVATrayFace {
  Q_OBJECT
 public:
  explicit CORVATrayIcon(CORVAApplication& app, QObject* parent = nullptr);
  ~CORVATrayIcon() override;

  void AddIcon(const std::string& strTip) override;
  void RemoveIcon() override;
  void ShowBalloon(uint32_t ulSerial, uint32_t ulInfoFlags, const std::string& strTitle,
                   const std::string& strText, bool bClickable) override;
  void ShowCertWindow() override;
  void HideCertWindow() override;
  void CloseCertWindow() override;
  void RefreshCertWindow() override;
  void ShowSettingsDlg() override;
  void CancelDialogs() override;
  void SetOnlineServiceUrl(const std::string& strUrl) override;

  // For tests.
  QSystemTrayIcon* Icon() const { return m_pIcon; }
  QMenu* Menu() const { return m_pMenu.get(); }
  CORVAShowCertDlg* CertWindow() const;

 private slots:
  void _OnWatcherAppeared();
  void _OnHostRegistered();

 private:
  enum class Kind { None, StatusNotifier, XEmbed };
  void _BuildMenu();
  void _TryCreateIcon();
  void _DestroyIcon();
  // Runs a menu command or click after the current event, outside Qt's own handlers.
  void _Later(std::function<void()> fn);

  CORVAApplication& m_app;
  std::unique_ptr<QMenu> m_pMenu;
  QSystemTrayIcon* m_pIcon = nullptr;
  Kind m_kind = Kind::None;  // the kind Qt chose at the first icon
  bool m_bWanted = false;    // AddIcon called, RemoveIcon not
  bool m_bSaidNoHost = false;
  std::string m_strTip;
  QTimer m_retry;
  QDBusServiceWatcher* m_pWatcher = nullptr;
  CORVANotifier* m_pNotifier = nullptr;
  std::unique_ptr<CORVAShowCertDlg> m_pCertDlg;
  std::shared_ptr<CORVADeviceCertSource> m_pCertSource;
  bool m_bSettingsOpen = false;
};
