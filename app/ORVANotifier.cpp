/*
 * Sends balloons to the desktop notification server over the session bus and maps the ids the
 * server returns back to the caller's serials. Show issues an asynchronous Notify call, and when
 * the reply arrives the id and serial are stored. The server's ActionInvoked and
 * NotificationClosed signals then look up or drop that entry. m_bSaidMissing keeps a missing bus
 * or a failing server from being logged for every balloon.
 */
#include "app/ORVANotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "foundation/LogFile.h"
#include "foundation/ORVAResource.h"
#include "foundation/ORVAUserInterface.h"

namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";
const char kInterface[] = "org.freedesktop.Notifications";
constexpr int kTimeoutMs = 10000;  // the balloon's time-out
// Caps the id map; Show decides which ids are dropped.
constexpr size_t kMaxShown = 64;

// Icon names of the freedesktop icon theme for the balloon's info flags.
QString IconName(uint32_t ulInfoFlags) {
  switch (ulInfoFlags) {
    case ORVA_BALLOON_INFO: return "dialog-information";
    case ORVA_BALLOON_WARNING: return "dialog-warning";
    case ORVA_BALLOON_ERROR: return "dialog-error";
    default: return QString();
  }
}

}  // namespace

CORVANotifier::CORVANotifier(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus no signals are connected, and Show then only logs.
  if (!bus.isConnected()) return;
  // Signals of the notification server only (the service name is matched to its owner).
  bus.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(onActionInvoked(uint, QString)));
  bus.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(onNotificationClosed(uint, uint)));
}

void CORVANotifier::Show(uint32_t ulSerial, uint32_t ulInfoFlags, const QString& title, const QString& text,
                         bool bClickable) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    if (!m_bSaidMissing) ORVA_LOG_INFO("No session bus: balloons are only logged.");
    m_bSaidMissing = true;
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  QStringList actions;
  if (bClickable) actions << "default" << QString::fromStdString(CORVAResource::Instance().LoadString(IDS_PRODUCT_NAME));
  QVariantMap hints;
  // Urgency follows the notification spec's scale: 2 (critical) for errors and 1 (normal) for
  // everything else.
  hints.insert("urgency", QVariant::fromValue<uchar>(ulInfoFlags == ORVA_BALLOON_ERROR ? 2 : 1));
  // The summary may not be empty on every server: the product name stands in.
  QString summary = title.isEmpty() ? QString::fromStdString(CORVAResource::Instance().LoadString(IDS_PRODUCT_NAME))
                                    : title;
  // Notify's arguments, in the spec's order, are: application name, replaces-id 0 for a new
  // notification, icon, summary, body, actions as key/label pairs, hints and the expiry in
  // milliseconds.
  call << QString::fromStdString(CORVAResource::Instance().LoadString(IDS_PRODUCT_NAME)) << uint(0)
       << IconName(ulInfoFlags) << summary << text << actions << hints << kTimeoutMs;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, ulSerial] {
    QDBusPendingReply<uint> reply = *watcher;
    watcher->deleteLater();
    if (reply.isError()) {
      if (!m_bSaidMissing)
        ORVA_LOG_ERROR("Notify() failed! %s: balloons are only logged.", reply.error().message().toStdString().c_str());
      m_bSaidMissing = true;
      return;
    }
    // A success re-arms the message so that a later failure is logged again.
    m_bSaidMissing = false;
    // The map is ordered by id, so when it grows past kMaxShown the lowest ids are dropped first.
    m_serials[reply.value()] = ulSerial;
    while (m_serials.size() > kMaxShown) m_serials.erase(m_serials.begin());
  });
}

void CORVANotifier::onActionInvoked(uint id, const QString& action) {
  auto it = m_serials.find(id);
  // Only ids this object stored lead to a clicked signal.
  if (it == m_serials.end() || action != "default") return;  // another program's notification
  emit clicked(it->second);
}

void CORVANotifier::onNotificationClosed(uint id, uint) { m_serials.erase(id); }
