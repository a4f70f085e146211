#pragma once
// Balloons as desktop notifications: org.freedesktop.Notifications on the session bus,
// reached through QtDBus. A balloon that asks for clicks carries the "default" action;
// the server's ActionInvoked signal for one of our own notifications is reported with the
// serial the application gave it. Without a notification server a balloon is only logged
// (and that is said once).
#include <QObject>
#include <QString>

#include <cstdint>
#include <map>

class CORVANotifier : public QObject {
  Q_OBJECT
 public:
  explicit CORVANotifier(QObject* parent = nullptr);

  void Show(uint32_t ulSerial, uint32_t ulInfoFlags, const QString& title, const QString& text, bool bClickable);

 signals:
  void clicked(uint32_t ulSerial);

 private slots:
  void onActionInvoked(uint id, const QString& action);
  void onNotificationClosed(uint id, uint reason);

 private:
  std::map<uint, uint32_t> m_serials;  // notification id -> serial, while it is shown
  bool m_bSaidMissing = false;
};
