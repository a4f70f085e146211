/*
 * Exposes automation objects on the session bus under /org/orva/OrvaDesk: a factory that creates
 * objects by class name, per-client instances under obj, and stateless classes under class, each
 * reachable through a generic Dispatch interface (GetIDsOfNames, Invoke) and through a typed
 * interface built from the object's description. Start runs a dedicated Qt thread that owns a
 * private bus connection, a virtual object receiving every call and a watcher of NameOwnerChanged.
 * OnMessage in that thread only queues each call for a worker thread kept per sending connection.
 * Each worker checks once that the caller runs as the agent's user, then routes the call, converts
 * values in both directions and replies, while its Client holds the instances and event targets it
 * owns. When a connection vanishes its worker drops pending calls, releases its objects and is
 * later joined by Reap; Stop removes the bus objects first, then ends the workers, then the
 * thread.
 */
#include "automation/door/ORVADBusDoor.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSemaphore>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "automation/ORVAClassFactory.h"
#include "automation/ORVAHandleTable.h"
#include "automation/ORVATypeLib.h"
#include "foundation/LogFile.h"
#include "foundation/StringConvert.h"

namespace {

// Root of the registered tree; the virtual object is registered here with SubPath, so the obj and
// class paths beneath it reach OnMessage as well.
constexpr const char* kFactoryPath = "/org/orva/OrvaDesk";
constexpr const char* kObjPath = "/org/orva/OrvaDesk/obj";
constexpr const char* kClassPath = "/org/orva/OrvaDesk/class";
// Classes without state are also served without an instance, one fresh object per call,
// so that a tool that makes one call per connection (gdbus, busctl) can use them.
constexpr const char* kStatelessClasses[] = {"ORVAVersion", "ORVAStreamFactory"};
constexpr const char* kFactoryIface = "org.orva.OrvaDesk.Factory";
constexpr const char* kDispatchIface = "org.orva.OrvaDesk.Dispatch";
constexpr const char* kInstanceIface = "org.orva.OrvaDesk.Instance";
// How long HandOver blocks waiting for a running agent's CommandLine reply before it reports
// failure.
constexpr int kHandOverTimeoutMs = 10000;
// Caps on a handed command line: at most this many arguments and, below, this many UTF-16
// characters summed over all of them; HandleCommandLine refuses the whole call past either.
constexpr size_t kMaxHandedArgs = 64;
constexpr size_t kMaxHandedChars = 4096;
constexpr const char* kTypedIfacePrefix = "org.orva.OrvaDesk.";
constexpr const char* kErrClassNotRegistered = "org.orva.OrvaDesk.Error.ClassNotRegistered";
constexpr const char* kErrAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kErrUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kErrUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kErrInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kErrLimits = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr const char* kErrFailed = "org.freedesktop.DBus.Error.Failed";
// The door's own connection to the session bus, made and served in the door's thread: the
// process's shared session connection belongs to whichever thread touched it first, and a
// main thread that runs no Qt loop would never hand the door its calls.
constexpr const char* kConnectionName = "orvadesk-automation-door";
// Bound on the blocking GetConnectionCredentials query in CheckAccess; a timeout leaves the client
// refused.
constexpr int kCredentialsTimeoutMs = 5000;
constexpr size_t kMaxQueuedCalls = 256;
// Total time Stop waits across all clients for workers to finish before it detaches the rest.
constexpr auto kStopWait = std::chrono::seconds(5);
// Nesting limit for variants inside variants in FromBus; a deeper value is a type mismatch instead
// of further recursion.
constexpr int kMaxVariantDepth = 8;

std::string Std(const QString& s) { return s.toStdString(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// A bus path number: decimal digits only, no leading zero.
bool ParseInstanceNumber(const QString& path, uint64_t& n) {
  const QString prefix = QString(kObjPath) + "/";
  if (!path.startsWith(prefix)) return false;
  QString digits = path.mid(prefix.size());
  // Nineteen digits always fit in uint64_t; a leading zero is refused so each instance has exactly
  // one spelling, e.g. ".../obj/007" fails while ".../obj/7" yields 7.
  if (digits.isEmpty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return false;
  for (QChar c : digits)
    if (c < '0' || c > '9') return false;
  n = digits.toULongLong();
  return true;
}

QString InstancePath(uint64_t n) { return QString(kObjPath) + "/" + QString::number(n); }

// The executable of a process, for the log.
std::string ExecutableOf(uint32_t pid) {
  // readlink does not terminate its result, so one byte is held back for buf[n] = 0; a vanished or
  // unreadable process yields "(unknown)".
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "(unknown)";
  buf[n] = 0;
  return CStringConvert::SanitizeUtf8(buf);
}

// The D-Bus type of a declared parameter in the typed interface.
const char* DBusTypeOf(const ORVA_PARAM_DESC& p) {
  // Anything outside the four scalar kinds, objects included, is typed as an object path, which is
  // also how ToBusTyped sends such a value back.
  switch (OrvaVarTypeOfDeclared(p.type)) {
    case ORVA_VT_UI4:
      return "u";
    case ORVA_VT_BSTR:
      return "s";
    case ORVA_VT_BOOL:
      return "b";
    case ORVA_VT_VARIANT:
      return "v";
    default:
      return "o";
  }
}

const char* KindText(uint16_t kind) {
  return kind == ORVA_DISPATCH_PROPERTYGET ? "propget" : kind == ORVA_DISPATCH_PROPERTYPUT ? "propput" : "method";
}

QString XmlEscape(const QString& s) { return s.toHtmlEscaped(); }

// Shared prefix of every Introspect reply the door builds.
const char* kIntrospectHeader =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

const char* kStandardInterfaces =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\"><arg name=\"xml_data\" type=\"s\" direction=\"out\"/></method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\"><arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/></method>\n"
    "  </interface>\n";

// Left without a closing interface tag so ObjectXml can append Release and the signals inside it
// before closing it.
const char* kDispatchInterface =
    "  <interface name=\"org.orva.OrvaDesk.Dispatch\">\n"
    "    <method name=\"GetIDsOfNames\">\n"
    "      <arg name=\"names\" type=\"as\" direction=\"in\"/>\n"
    "      <arg name=\"dispids\" type=\"ai\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Invoke\">\n"
    "      <arg name=\"dispid\" type=\"i\" direction=\"in\"/>\n"
    "      <arg name=\"flags\" type=\"u\" direction=\"in\"/>\n"
    "      <arg name=\"args\" type=\"av\" direction=\"in\"/>\n"
    "      <arg name=\"hresult\" type=\"u\" direction=\"out\"/>\n"
    "      <arg name=\"result\" type=\"v\" direction=\"out\"/>\n"
    "      <arg name=\"out\" type=\"av\" direction=\"out\"/>\n"
    "    </method>\n";

// The members of an interface as introspection data.
QString TypedInterfaceXml(const ORVA_INTERFACE_DESC& desc) {
  // The interface name is the fixed prefix plus the description's name, the same string
  // HandleObject compares to route a typed call.
  QString x = QString("  <interface name=\"%1%2\">\n").arg(kTypedIfacePrefix, desc.name);
  x += QString("    <annotation name=\"org.orva.OrvaDesk.InterfaceId\" value=\"%1\"/>\n")
           .arg(Q(OrvaGuidToString(desc.iid)));
  for (const ORVA_MEMBER_DESC& m : desc.members) {
    // The method is named by VtableName, which is also what HandleObject matches the incoming
    // member against.
    x += QString("    <method name=\"%1\">\n").arg(Q(m.VtableName()));
    x += QString("      <annotation name=\"org.orva.OrvaDesk.Member\" value=\"%1\"/>\n").arg(m.name);
    x += QString("      <annotation name=\"org.orva.OrvaDesk.DispId\" value=\"%1\"/>\n").arg(m.dispid);
    x += QString("      <annotation name=\"org.orva.OrvaDesk.Kind\" value=\"%1\"/>\n").arg(KindText(m.kind));
    for (const ORVA_PARAM_DESC& p : m.params) {
      // Only in parameters become in arguments; out parameters and the return value follow the
      // hresult below.
      if (!p.IsIn()) continue;
      // An unnamed in parameter is published as "value".
      QString name = p.name[0] ? QString(p.name) : QString("value");
      x += QString("      <arg name=\"%1\" type=\"%2\" direction=\"in\">\n").arg(name, DBusTypeOf(p));
      x += QString("        <annotation name=\"org.orva.OrvaDesk.Type\" value=\"%1\"/>\n").arg(XmlEscape(p.type));
      if (p.IsOptional())
        x += QString("        <annotation name=\"org.orva.OrvaDesk.Default\" value=\"%1\"/>\n")
                 .arg(XmlEscape(p.defaultValue ? p.defaultValue : ""));
      x += "      </arg>\n";
    }
    // The hresult is always the first out argument, matching the reply Invoke builds: hresult,
    // then each non-retval out in declaration order, then the return value.
    x += "      <arg name=\"hresult\" type=\"u\" direction=\"out\"/>\n";
    for (const ORVA_PARAM_DESC& p : m.params) {
      if (p.IsIn() || p.IsRetval()) continue;
      x += QString("      <arg name=\"%1\" type=\"%2\" direction=\"out\"/>\n").arg(p.name, DBusTypeOf(p));
    }
    if (const ORVA_PARAM_DESC* r = m.Retval())
      x += QString("      <arg name=\"%1\" type=\"%2\" direction=\"out\">"
                   "<annotation name=\"org.orva.OrvaDesk.Type\" value=\"%3\"/></arg>\n")
               .arg(r->name, DBusTypeOf(*r), XmlEscape(r->type));
    x += "    </method>\n";
  }
  x += "  </interface>\n";
  return x;
}

// Which events a class fires, as signals of the dispatch interface.
QString SignalsXml(const ORVA_INTERFACE_DESC& desc) {
  // Only the device enumeration interface declares a signal; every other description gets none.
  if (&desc != &g_IORVADeviceEnum) return {};
  return "    <signal name=\"DeviceEvent\">\n"
         "      <arg name=\"eventType\" type=\"u\"/>\n"
         "      <arg name=\"keyIndex\" type=\"u\"/>\n"
         "      <arg name=\"label\" type=\"s\"/>\n"
         "    </signal>\n";
}

}  // namespace

// ---- the door's state ------------------------------------------------------------------------

struct CORVADBusDoor::Impl : std::enable_shared_from_this<CORVADBusDoor::Impl> {
  // The connection and path an object's events go out on; closed when the instance is
  // released.
  struct EventTarget {
    // Copy of the door's connection, so the event sink can send without reaching back into the
    // Client.
    QDBusConnection conn;
    QString path, destination;
    // Read by the event sink without the client lock and cleared under it by Release and
    // ReleaseAll, hence atomic.
    std::atomic<bool> bOpen{true};
    EventTarget(QDBusConnection c, QString p, QString d) : conn(std::move(c)), path(std::move(p)), destination(std::move(d)) {}
  };

  // One bus connection that called the door.
  struct Client {
    // The sender's bus name, the key of this client in Impl::clients.
    std::string strName;
    // Taken from ulNextClientId; passed to created objects as the caller and forgotten in the
    // handle table when the worker ends.
    uint64_t ulClientId = 0;
    std::string strProgram;  // the executable, named by PIN dialogs (worker only)
    std::thread worker;
    std::mutex lock;  // queue, flags, instances
    std::condition_variable cv;
    std::deque<QDBusMessage> queue;
    // Set under `lock` when the connection vanishes or the door stops; the worker exits at its
    // next wait.
    bool bGone = false;
    // Set as the worker's last step and read without a lock by Reap and Stop to decide when
    // joining will not block.
    std::atomic<bool> bFinished{false};
    // Worker only.
    enum class Access { kUnknown, kAllowed, kRefused } access = Access::kUnknown;
    // Under `lock`: path number -> object, and the way back.
    std::map<uint64_t, ORVAUnknownPtr> instances;
    // Reverse map so the same object handed out twice keeps one path instead of taking a second
    // number.
    std::map<const CORVAUnknown*, uint64_t> paths;
    // The event target of each dispatch instance, closed when that instance is released.
    std::map<uint64_t, std::shared_ptr<EventTarget>> targets;
  };

  ORVA_DOOR_OPTIONS options;
  // An unconnected handle until Start assigns the named connection in the door thread.
  QDBusConnection conn{QString()};
  QThread* pThread = nullptr;
  QObject* pContext = nullptr;    // lives in the door thread
  QDBusVirtualObject* pObject = nullptr;
  QObject* pWatcher = nullptr;
  // The application created by OrvaStartAutomationDoor when none existed; the destructor destroys
  // it after the Impl.
  std::unique_ptr<QCoreApplication> pOwnedApp;

  // Lock order: `lock`, then a client's lock.
  mutable std::mutex lock;  // clients, leaving, bStopping
  // Live clients keyed by their bus name; only these count toward ulMaxClients and ClientCount.
  std::map<std::string, std::shared_ptr<Client>> clients;
  // Clients whose connection vanished but whose worker may still run; Reap or Stop joins them.
  std::vector<std::shared_ptr<Client>> leaving;
  // Starts at 1 so 0 can mean failure from Register; numbers are global, so no two clients ever
  // share a path.
  std::atomic<uint64_t> ulNextInstance{1};
  std::atomic<uint64_t> ulNextClientId{1};
  // Total of all clients' instances, kept in Register, Release and ReleaseAll for InstanceCount.
  std::atomic<size_t> ulInstances{0};
  bool bStopping = false;
  // Calls wait while the door is suspended (under `lock`, `resumed` signals).
  bool bSuspended = false;
  std::condition_variable resumed;

  // Door thread.
  bool OnMessage(const QDBusMessage& msg);
  void OnNameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

  // Worker threads.
  void RunWorker(const std::shared_ptr<Client>& c);
  void Serve(Client& c, const QDBusMessage& msg);
  bool CheckAccess(Client& c);
  QDBusMessage Handle(Client& c, const QDBusMessage& msg);
  QDBusMessage HandleFactory(Client& c, const QDBusMessage& msg);
  QDBusMessage HandleCommandLine(const QDBusMessage& msg);
  // Worker: waits while the door is suspended; false when it stops meanwhile.
  bool WaitResumed();
  QDBusMessage HandleInstance(Client& c, const QDBusMessage& msg, uint64_t n);
  QDBusMessage HandleClass(Client& c, const QDBusMessage& msg, const QString& name);
  // Dispatch and typed calls on an instance or a class path's object.
  QDBusMessage HandleObject(Client& c, const QDBusMessage& msg, const ORVAUnknownPtr& obj);
  QDBusMessage Invoke(Client& c, const QDBusMessage& msg, CORVADispatchObject* pDisp, int32_t dispid, uint16_t flags,
                      const QVariantList& args, const ORVA_MEMBER_DESC* pTyped);
  QString ObjectXml(const ORVAUnknownPtr& obj, bool bInstance) const;
  // Object registration of a client (under c.lock): the path of the object, new or known.
  // 0 when the client holds too many.
  uint64_t Register(Client& c, const ORVAUnknownPtr& obj);
  void Release(Client& c, uint64_t n);
  void ReleaseAll(Client& c);
  // Bus value -> automation value; false with the HRESULT for a value the door refuses.
  bool FromBus(Client& c, const QVariant& v, CORVAVariant& out, uint32_t& hr, int depth = 0);
  // Automation value -> bus value (a QVariant for a variant slot); false when the client
  // holds too many objects to take another.
  bool ToBus(Client& c, const CORVAVariant& v, QVariant& out);
  bool ToBusTyped(Client& c, const ORVA_PARAM_DESC& p, const CORVAVariant& v, QVariant& out);
  void Reap();
  void Stop();
};

namespace {

// Receives every call under the factory path, in the door thread.
class CDoorObject : public QDBusVirtualObject {
 public:
  // A weak pointer, so the bus object never keeps the Impl alive; once the Impl is gone every call
  // is left unhandled.
  explicit CDoorObject(std::weak_ptr<CORVADBusDoor::Impl> door) : m_door(std::move(door)) {}
  QString introspect(const QString&) const override { return {}; }  // answered in handleMessage
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    auto door = m_door.lock();
    return door ? door->OnMessage(message) : false;
  }

 private:
  std::weak_ptr<CORVADBusDoor::Impl> m_door;
};

}  // namespace

class CORVADoorWatcher : public QObject {
  Q_OBJECT
 public:
  // Holds the Impl weakly for the same reason as CDoorObject.
  explicit CORVADoorWatcher(std::weak_ptr<CORVADBusDoor::Impl> door) : m_door(std::move(door)) {}
 public slots:
  void NameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner) {
    if (auto door = m_door.lock()) door->OnNameOwnerChanged(name, oldOwner, newOwner);
  }

 private:
  std::weak_ptr<CORVADBusDoor::Impl> m_door;
};

// ---- door thread -------------------------------------------------------------------------------

bool CORVADBusDoor::Impl::OnMessage(const QDBusMessage& msg) {
  // Signals and other non-call messages are not the door's; returning false lets Qt treat them as
  // unhandled.
  if (msg.type() != QDBusMessage::MethodCallMessage) return false;
  // The sender's bus name, which identifies the client for as long as its connection lasts.
  std::string sender = Std(msg.service());
  std::shared_ptr<Client> c;
  {
    std::lock_guard<std::mutex> g(lock);
    // Once Stop has begun, calls are left unhandled and no new client is made.
    if (bStopping) return false;
    auto it = clients.find(sender);
    if (it != clients.end()) {
      c = it->second;
    } else {
      // Only live clients count, so departed clients still in `leaving` do not hold a slot.
      if (clients.size() >= options.ulMaxClients) {
        ORVA_LOG_ERROR("Too many clients! Client %s refused.", sender.c_str());
        conn.send(msg.createErrorReply(kErrLimits, "Too many clients"));
        return true;
      }
      c = std::make_shared<Client>();
      c->strName = sender;
      c->ulClientId = ulNextClientId++;
      // The worker holds a shared_ptr to the Impl, keeping it alive while it runs, even for a
      // worker Stop has detached.
      auto self = shared_from_this();
      try {
        // The client is recorded only after its thread exists, so a failure here leaves nothing
        // behind and the next call from that sender tries again.
        c->worker = std::thread([self, c] { self->RunWorker(c); });
      } catch (const std::exception& e) {  // no thread to be had: this client is not served
        ORVA_LOG_ERROR("No thread for client %s: %s", sender.c_str(), e.what());
        conn.send(msg.createErrorReply(kErrLimits, "No thread for the client"));
        return true;
      }
      clients[sender] = c;
    }
  }
  {
    std::lock_guard<std::mutex> g(c->lock);
    // A client may have this many calls waiting for its thread; more are refused, so one
    // client cannot fill the agent's memory with calls.
    if (c->queue.size() >= kMaxQueuedCalls) {
      conn.send(msg.createErrorReply(kErrLimits, "Too many calls waiting"));
      return true;
    }
    c->queue.push_back(msg);
  }
  // Notified after the lock is dropped so the worker does not wake into a held mutex.
  c->cv.notify_one();
  // Departed workers are joined on the next incoming call; apart from Stop nothing else joins
  // them.
  Reap();
  return true;
}

void CORVADBusDoor::Impl::OnNameOwnerChanged(const QString& name, const QString&, const QString& newOwner) {
  // Only the vanishing of a unique name (empty new owner, leading ':') ends a client; well-known
  // name changes and new owners are ignored.
  if (!newOwner.isEmpty() || !name.startsWith(':')) return;
  std::shared_ptr<Client> c;
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = clients.find(Std(name));
    if (it == clients.end()) return;
    c = it->second;
    clients.erase(it);
    // Moved to `leaving` at once so ClientCount drops now, while its worker finishes in its own
    // time.
    leaving.push_back(c);
  }
  {
    std::lock_guard<std::mutex> g(c->lock);
    c->bGone = true;
  }
  c->cv.notify_one();
}

void CORVADBusDoor::Impl::Reap() {
  std::vector<std::shared_ptr<Client>> done;
  {
    std::lock_guard<std::mutex> g(lock);
    for (auto it = leaving.begin(); it != leaving.end();) {
      if ((*it)->bFinished) {
        done.push_back(*it);
        it = leaving.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside `lock`; bFinished is the worker's last step, so these joins wait only for the
  // thread to return.
  for (auto& c : done)
    if (c->worker.joinable()) c->worker.join();
}

// ---- worker threads ----------------------------------------------------------------------------

void CORVADBusDoor::Impl::RunWorker(const std::shared_ptr<Client>& c) {
  for (;;) {
    QDBusMessage msg;
    {
      std::unique_lock<std::mutex> g(c->lock);
      // Wakes on a new call or on departure; spurious wakeups are absorbed by the predicate.
      c->cv.wait(g, [&] { return c->bGone || !c->queue.empty(); });
      // A client that left gets no answers: what it still had queued is dropped.
      if (c->bGone) break;
      msg = c->queue.front();
      c->queue.pop_front();
    }
    // A call taken while the door is suspended waits here; if the door stops meanwhile the call is
    // dropped without a reply.
    if (!WaitResumed()) break;
    // Any exception is answered with a generic Failed error so the caller is not left waiting; its
    // text goes only to the log.
    try {
      Serve(*c, msg);
    } catch (const std::exception& e) {
      ORVA_LOG_ERROR("Call of client %s failed! %s", c->strName.c_str(), e.what());
      conn.send(msg.createErrorReply(kErrFailed, "The call failed"));
    } catch (...) {
      ORVA_LOG_ERROR("Call of client %s failed!", c->strName.c_str());
      conn.send(msg.createErrorReply(kErrFailed, "The call failed"));
    }
  }
  // Counted before ReleaseAll empties the map, for the departure log line.
  size_t released = 0;
  {
    std::lock_guard<std::mutex> g(c->lock);
    released = c->instances.size();
    c->queue.clear();
  }
  // Drops the door's references to the client's objects and silences their event sinks.
  ReleaseAll(*c);
  CORVAHandleTable::Instance().ForgetClient(c->ulClientId);
  // Refused clients were already logged by CheckAccess, so only admitted ones get a departure
  // line.
  if (c->access == Client::Access::kAllowed)
    ORVA_LOG_INFO("Client %s left: %u instances released.", c->strName.c_str(), static_cast<uint32_t>(released));
  // Must stay last: Reap and Stop join the thread once they see this flag.
  c->bFinished = true;
}

bool CORVADBusDoor::Impl::WaitResumed() {
  std::unique_lock<std::mutex> g(lock);
  // Returns at once when not suspended; stopping also wakes it, and then it reports false.
  resumed.wait(g, [&] { return !bSuspended || bStopping; });
  return !bStopping;
}

bool CORVADBusDoor::Impl::CheckAccess(Client& c) {
  // The first call decides for the life of the client; later calls only read the cached verdict.
  if (c.access != Client::Access::kUnknown) return c.access == Client::Access::kAllowed;
  // Refused by default before asking, so every early return below leaves the client refused.
  c.access = Client::Access::kRefused;
  QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetConnectionCredentials");
  ask << Q(c.strName);
  QDBusMessage answer = conn.call(ask, QDBus::Block, kCredentialsTimeoutMs);
  if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() != 1) {
    ORVA_LOG_ERROR("GetConnectionCredentials() failed! Client %s refused: %s", c.strName.c_str(),
                   Std(answer.errorName()).c_str());
    return false;
  }
  QVariantMap credentials;
  // The credentials arrive as one a{sv} dictionary.
  answer.arguments().at(0).value<QDBusArgument>() >> credentials;
  bool bHasUid = credentials.contains("UnixUserID");
  uint32_t uid = credentials.value("UnixUserID").toUInt();
  uint32_t pid = credentials.value("ProcessID").toUInt();
  std::string exe = credentials.contains("ProcessID") ? ExecutableOf(pid) : "(unknown)";
  // A missing uid is refused as well as a different one; only connections of the agent's effective
  // user are served.
  if (!bHasUid || uid != static_cast<uint32_t>(::geteuid())) {
    ORVA_LOG_ERROR("Client %s of uid %u (pid %u, %s) refused: not the agent's user!", c.strName.c_str(), uid, pid,
                   exe.c_str());
    return false;
  }
  ORVA_LOG_INFO("Client %s: pid %u, uid %u, %s", c.strName.c_str(), pid, uid, exe.c_str());
  // Kept only for an admitted client and passed to created objects in ORVA_CALLER.
  c.strProgram = exe;
  c.access = Client::Access::kAllowed;
  return true;
}

void CORVADBusDoor::Impl::Serve(Client& c, const QDBusMessage& msg) {
  QDBusMessage reply;
  if (!CheckAccess(c))
    reply = msg.createErrorReply(kErrAccessDenied, "The caller is not the agent's user");
  else
    reply = Handle(c, msg);
  // A caller that asked for no reply still has the call carried out; only the answer is dropped.
  if (msg.isReplyRequired()) conn.send(reply);
}

QDBusMessage CORVADBusDoor::Impl::Handle(Client& c, const QDBusMessage& msg) {
  const QString path = msg.path();
  if (path == kFactoryPath) return HandleFactory(c, msg);
  if (path == kObjPath) {
    if (msg.interface() == "org.freedesktop.DBus.Introspectable" && msg.member() == "Introspect") {
      QString xml = kIntrospectHeader;
      xml += "<node>\n";
      xml += kStandardInterfaces;
      std::lock_guard<std::mutex> g(c.lock);
      // Lists only this client's own instances, so no client learns another's paths.
      for (const auto& [n, obj] : c.instances) xml += QString("  <node name=\"%1\"/>\n").arg(n);
      xml += "</node>\n";
      return msg.createReply(xml);
    }
    return msg.createErrorReply(kErrUnknownMethod, "No such method");
  }
  // The class path alone gives an empty name; e.g. ".../class/ORVAVersion" gives "ORVAVersion"
  // after the slash is skipped.
  if (path == kClassPath || path.startsWith(QString(kClassPath) + "/"))
    return HandleClass(c, msg, path.mid(static_cast<int>(std::strlen(kClassPath)) + 1));
  uint64_t n = 0;
  // Any other path under the tree is reported as an unknown object.
  if (ParseInstanceNumber(path, n)) return HandleInstance(c, msg, n);
  return msg.createErrorReply(kErrUnknownObject, "No such object");
}

QDBusMessage CORVADBusDoor::Impl::HandleClass(Client& c, const QDBusMessage& msg, const QString& name) {
  bool bIntrospect = msg.interface() == "org.freedesktop.DBus.Introspectable" && msg.member() == "Introspect";
  // The bare class path only answers Introspect, listing the stateless classes.
  if (name.isEmpty()) {
    if (!bIntrospect) return msg.createErrorReply(kErrUnknownMethod, "No such method");
    QString xml = kIntrospectHeader;
    xml += "<node>\n";
    xml += kStandardInterfaces;
    for (const char* cls : kStatelessClasses) xml += QString("  <node name=\"%1\"/>\n").arg(cls);
    xml += "</node>\n";
    return msg.createReply(xml);
  }
  const char* served = nullptr;
  // Exact, case-sensitive match against the served list; any other name is an unknown object.
  for (const char* cls : kStatelessClasses)
    if (name == cls) served = cls;
  if (!served) return msg.createErrorReply(kErrUnknownObject, "No such object");
  ORVADispatchPtr pObj;
  ORVA_CALLER caller;
  caller.ulClientId = c.ulClientId;
  caller.strProgram = c.strProgram;
  // A fresh object for each call, not registered, so it ends with this call; an object the call
  // returns is still registered as an instance of the client.
  if (OrvaCreateObject(std::string("OrvaDesk.") + served, caller, &pObj) != ORVA_OK)
    return msg.createErrorReply(kErrFailed, "The class is not available");
  // Introspected as a class: no Release method and no signals, since it never has a path of its
  // own.
  if (bIntrospect) return msg.createReply(ObjectXml(pObj, false));
  return HandleObject(c, msg, pObj);
}

QDBusMessage CORVADBusDoor::Impl::HandleFactory(Client& c, const QDBusMessage& msg) {
  if (msg.interface() == "org.freedesktop.DBus.Introspectable" && msg.member() == "Introspect") {
    QString xml = kIntrospectHeader;
    xml += "<node>\n";
    xml += kStandardInterfaces;
    xml += "  <interface name=\"org.orva.OrvaDesk.Factory\">\n"
           "    <method name=\"CreateObject\">\n"
           "      <arg name=\"classname\" type=\"s\" direction=\"in\"/>\n"
           "      <arg name=\"instance\" type=\"o\" direction=\"out\"/>\n"
           "    </method>\n"
           "  </interface>\n"
           "  <interface name=\"org.orva.OrvaDesk.Instance\">\n"
           "    <method name=\"CommandLine\">\n"
           "      <arg name=\"arguments\" type=\"as\" direction=\"in\"/>\n"
           "    </method>\n"
           "  </interface>\n"
           "  <node name=\"obj\"/>\n"
           "  <node name=\"class\"/>\n"
           "</node>\n";
    return msg.createReply(xml);
  }
  // CommandLine is reachable only on the factory path, through the Instance interface.
  if (msg.interface() == kInstanceIface && msg.member() == "CommandLine") return HandleCommandLine(msg);
  // An empty interface name is accepted for CreateObject, as D-Bus allows calls without one.
  if (msg.member() != "CreateObject" || (!msg.interface().isEmpty() && msg.interface() != kFactoryIface))
    return msg.createErrorReply(kErrUnknownMethod, "No such method");
  // Exactly one string; anything else is refused before any object is made.
  if (msg.signature() != "s") return msg.createErrorReply(kErrInvalidArgs, "CreateObject takes one string");
  std::string strClass = Std(msg.arguments().at(0).toString());
  ORVADispatchPtr pObj;
  ORVA_CALLER caller;
  caller.ulClientId = c.ulClientId;
  caller.strProgram = c.strProgram;
  uint32_t hr = OrvaCreateObject(strClass, caller, &pObj);
  if (hr != ORVA_OK) {
    ORVA_LOG_ERROR("OrvaCreateObject() failed! hr=0x%x, class: %s", hr,
                   CStringConvert::SanitizeUtf8(strClass.substr(0, 80)).c_str());
    return msg.createErrorReply(kErrClassNotRegistered, "No class of that name is served");
  }
  // A fresh object gets a new number; 0 means the client is at its instance cap, and the object is
  // then dropped with the error.
  uint64_t n = Register(c, pObj);
  if (n == 0) return msg.createErrorReply(kErrLimits, "Too many instances");
  ORVA_LOG_INFO("Client %s created %s as %s", c.strName.c_str(), pObj->Interface().name, Std(InstancePath(n)).c_str());
  // The reply is the instance path the client uses for every later call on the object.
  return msg.createReply(QVariant::fromValue(QDBusObjectPath(InstancePath(n))));
}

QDBusMessage CORVADBusDoor::Impl::HandleCommandLine(const QDBusMessage& msg) {
  if (msg.signature() != "as") return msg.createErrorReply(kErrInvalidArgs, "CommandLine takes an array of strings");
  // Checked after the signature, so a malformed call is InvalidArgs even when no handler is set.
  if (!options.onCommandLine) return msg.createErrorReply(kErrUnknownMethod, "No such method");
  const QStringList list = msg.arguments().at(0).toStringList();
  std::vector<std::string> args;
  size_t chars = 0;
  for (const QString& a : list) {
    // Characters are added before the checks, so the argument that crosses a cap is refused: with
    // a 4096 cap, 4000 then 100 characters fail on the second; the 65th argument fails the count.
    chars += static_cast<size_t>(a.size());
    if (args.size() >= kMaxHandedArgs || chars > kMaxHandedChars)
      return msg.createErrorReply(kErrLimits, "The command line is too long");
    args.push_back(CStringConvert::SanitizeUtf8(Std(a)));
  }
  // Runs synchronously in the caller's worker thread; the empty reply is sent only after the
  // handler returns.
  options.onCommandLine(args);
  return msg.createReply();
}

QString CORVADBusDoor::Impl::ObjectXml(const ORVAUnknownPtr& obj, bool bInstance) const {
  QString xml = kIntrospectHeader;
  xml += "<node>\n";
  xml += kStandardInterfaces;
  // The dispatch interface is still open here, so Release and the signals land inside it.
  xml += kDispatchInterface;
  if (bInstance) xml += "    <method name=\"Release\"/>\n";
  // An object without a dispatch interface gets only the generic Dispatch interface and no typed
  // one.
  auto* pDisp = dynamic_cast<CORVADispatchObject*>(obj.get());
  if (pDisp && bInstance) xml += SignalsXml(pDisp->Interface());
  xml += "  </interface>\n";
  if (pDisp) xml += TypedInterfaceXml(pDisp->Interface());
  xml += "</node>\n";
  return xml;
}

QDBusMessage CORVADBusDoor::Impl::HandleInstance(Client& c, const QDBusMessage& msg, uint64_t n) {
  ORVAUnknownPtr obj;
  {
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.instances.find(n);
    if (it != c.instances.end()) obj = it->second;
  }
  // Another client's instance is no instance for this one.
  if (!obj) return msg.createErrorReply(kErrUnknownObject, "No such object");
  if (msg.interface() == "org.freedesktop.DBus.Introspectable" && msg.member() == "Introspect")
    return msg.createReply(ObjectXml(obj, true));
  // Release is served on the Dispatch interface or with no interface; it removes only this
  // client's path.
  if ((msg.interface().isEmpty() || msg.interface() == kDispatchIface) && msg.member() == "Release") {
    if (!msg.signature().isEmpty()) return msg.createErrorReply(kErrInvalidArgs, "Release takes no arguments");
    // The path number is never reused, so later calls on it answer UnknownObject.
    Release(c, n);
    return msg.createReply();
  }
  return HandleObject(c, msg, obj);
}

QDBusMessage CORVADBusDoor::Impl::HandleObject(Client& c, const QDBusMessage& msg, const ORVAUnknownPtr& obj) {
  const QString iface = msg.interface(), member = msg.member();
  auto* pDisp = dynamic_cast<CORVADispatchObject*>(obj.get());
  if (iface.isEmpty() || iface == kDispatchIface) {
    if (member == "GetIDsOfNames") {
      if (msg.signature() != "as") return msg.createErrorReply(kErrInvalidArgs, "GetIDsOfNames takes an array of strings");
      std::vector<std::string> names;
      for (const QString& s : msg.arguments().at(0).toStringList()) names.push_back(Std(s));
      // Every name starts as ORVA_DISPID_UNKNOWN; an object without a dispatch interface answers
      // all of them so.
      std::vector<int32_t> ids(names.size(), ORVA_DISPID_UNKNOWN);
      if (pDisp) pDisp->GetIDsOfNames(names, ids);
      QList<int> out(ids.begin(), ids.end());
      return msg.createReply(QVariant::fromValue(out));
    }
    if (member == "Invoke") {
      if (msg.signature() != "iuav") return msg.createErrorReply(kErrInvalidArgs, "Invoke takes (i dispid, u flags, av args)");
      QVariantList args;
      // The av argument is unpacked element by element, each kept wrapped as a QDBusVariant that
      // FromBus then unwraps.
      const QDBusArgument a = msg.arguments().at(2).value<QDBusArgument>();
      a.beginArray();
      while (!a.atEnd()) {
        QDBusVariant v;
        a >> v;
        args.push_back(QVariant::fromValue(v));
      }
      a.endArray();
      int32_t dispid = msg.arguments().at(0).toInt();
      uint32_t flags = msg.arguments().at(1).toUInt();
      // Only the low 16 bits of flags reach the object.
      return Invoke(c, msg, pDisp, dispid, static_cast<uint16_t>(flags), args, nullptr);
    }
    return msg.createErrorReply(kErrUnknownMethod, "No such method");
  }
  // The typed form of the default interface.
  if (pDisp && iface == QString(kTypedIfacePrefix) + pDisp->Interface().name) {
    for (const ORVA_MEMBER_DESC& m : pDisp->Interface().members) {
      if (member != Q(m.VtableName())) continue;
      QVariantList args = msg.arguments();
      // Fewer arguments than declared in parameters are passed through; more are refused before
      // any conversion.
      if (static_cast<size_t>(args.size()) > m.InCount())
        return msg.createErrorReply(kErrInvalidArgs, "Too many arguments");
      // The member's kind is used as the invoke flags, so a typed call needs none of its own.
      return Invoke(c, msg, pDisp, m.dispid, m.kind, args, &m);
    }
  }
  return msg.createErrorReply(kErrUnknownMethod, "No such method");
}

QDBusMessage CORVADBusDoor::Impl::Invoke(Client& c, const QDBusMessage& msg, CORVADispatchObject* pDisp,
                                         int32_t dispid, uint16_t flags, const QVariantList& args,
                                         const ORVA_MEMBER_DESC* pTyped) {
  uint32_t hr = ORVA_OK;
  CORVAVariant result;
  std::vector<CORVAVariant> out;
  std::vector<CORVAVariant> in;
  for (const QVariant& v : args) {
    CORVAVariant value;
    // The first argument that cannot be converted stops the loop; its HRESULT is sent as the
    // reply's hresult, and the object is not called.
    if (!FromBus(c, v, value, hr)) break;
    in.push_back(std::move(value));
  }
  if (hr == ORVA_OK) {
    if (!pDisp) {
      hr = ORVA_E_NOINTERFACE;  // a stream has no members
    } else {
      hr = pDisp->Invoke(dispid, flags, in, &result, &out);
      // Never the values: they may hold PINs.
      if (hr != ORVA_OK) ORVA_LOG_INFO("Invoke(%d, %u) of %s: hr=0x%x", dispid, flags, pDisp->Interface().name, hr);
    }
  }

  QVariantList reply;
  // The hresult always leads the reply, both in the typed form and in the (u, v, av) form of
  // Invoke.
  reply.push_back(QVariant(hr));
  if (pTyped) {
    // (u hresult, the out parameters, the return value), each of its declared type.
    std::vector<CORVAVariant> values = out;
    size_t iOut = 0;
    for (const ORVA_PARAM_DESC& p : pTyped->params) {
      if (p.IsIn() || p.IsRetval()) continue;
      QVariant q;
      // An out the object did not fill is sent as an empty value converted to its declared type,
      // keeping the reply's signature as introspected.
      if (!ToBusTyped(c, p, iOut < values.size() ? values[iOut] : CORVAVariant(), q))
        return msg.createErrorReply(kErrLimits, "Too many instances");
      ++iOut;
      reply.push_back(q);
    }
    if (const ORVA_PARAM_DESC* r = pTyped->Retval()) {
      QVariant q;
      if (!ToBusTyped(c, *r, result, q)) return msg.createErrorReply(kErrLimits, "Too many instances");
      reply.push_back(q);
    }
    return msg.createReply(reply);
  }
  // Generic form: the result wrapped in one variant, then every out value in an av, in the order
  // the object filled them.
  QVariant r;
  if (!ToBus(c, result, r)) return msg.createErrorReply(kErrLimits, "Too many instances");
  reply.push_back(QVariant::fromValue(QDBusVariant(r)));
  QVariantList outs;
  for (const CORVAVariant& v : out) {
    QVariant q;
    if (!ToBus(c, v, q)) return msg.createErrorReply(kErrLimits, "Too many instances");
    outs.push_back(q);
  }
  reply.push_back(QVariant::fromValue(outs));
  return msg.createReply(reply);
}

bool CORVADBusDoor::Impl::FromBus(Client& c, const QVariant& v, CORVAVariant& out, uint32_t& hr, int depth) {
  const int type = v.metaType().id();
  // Nested variants are unwrapped one level per call; at depth 8 a further variant is a type
  // mismatch.
  if (type == qMetaTypeId<QDBusVariant>()) {
    if (depth >= kMaxVariantDepth) {
      hr = ORVA_DISP_E_TYPEMISMATCH;
      return false;
    }
    return FromBus(c, v.value<QDBusVariant>().variant(), out, hr, depth + 1);
  }
  if (type == qMetaTypeId<QDBusObjectPath>()) {
    QString path = v.value<QDBusObjectPath>().path();
    // "/" stands for a null object, the same value ToBus sends for one.
    if (path == "/") {
      out = CORVAVariant::Object(nullptr);
      return true;
    }
    uint64_t n = 0;
    ORVAUnknownPtr obj;
    // Only the caller's own instances resolve; another client's path yields ORVA_E_INVALIDARG like
    // an unknown one.
    if (ParseInstanceNumber(path, n)) {
      std::lock_guard<std::mutex> g(c.lock);
      auto it = c.instances.find(n);
      if (it != c.instances.end()) obj = it->second;
    }
    if (!obj) {
      hr = ORVA_E_INVALIDARG;  // not an instance of this client
      return false;
    }
    // The variant type follows the object: dispatch when it has a dispatch interface, unknown
    // otherwise.
    out = CORVAVariant::Object(obj, dynamic_cast<CORVADispatchObject*>(obj.get()) ? ORVA_VT_DISPATCH : ORVA_VT_UNKNOWN);
    return true;
  }
  if (type == qMetaTypeId<QDBusArgument>()) {
    // An empty array of variants stands for VT_EMPTY; any other container is no value of
    // an automation type.
    const QDBusArgument a = v.value<QDBusArgument>();
    // An empty av is the no-value form ToBus emits, so an empty slot round-trips as VT_EMPTY.
    if (a.currentSignature() == "av") {
      QVariantList list;
      a >> list;
      if (list.isEmpty()) {
        out = CORVAVariant();
        return true;
      }
    }
    hr = ORVA_DISP_E_TYPEMISMATCH;
    return false;
  }
  switch (type) {
    case QMetaType::QString:
      out = CORVAVariant::Text(Std(v.toString()));
      return true;
    case QMetaType::Bool:
      out = CORVAVariant::Bool(v.toBool());
      return true;
    case QMetaType::UChar:
      out = CORVAVariant::Integer(ORVA_VT_UI1, v.value<uchar>());
      return true;
    case QMetaType::Short:
      out = CORVAVariant::Integer(ORVA_VT_I2, v.value<short>());
      return true;
    case QMetaType::UShort:
      out = CORVAVariant::Integer(ORVA_VT_UI2, v.value<ushort>());
      return true;
    case QMetaType::Int:
      out = CORVAVariant::I4(v.toInt());
      return true;
    case QMetaType::UInt:
      out = CORVAVariant::UI4(v.toUInt());
      return true;
    case QMetaType::LongLong:
      out = CORVAVariant::Integer(ORVA_VT_I8, v.toLongLong());
      return true;
    case QMetaType::ULongLong:
      // Carried through int64_t; ToBus casts back to qulonglong, so the bit pattern returns
      // unchanged.
      out = CORVAVariant::Integer(ORVA_VT_UI8, static_cast<int64_t>(v.toULongLong()));
      return true;
    case QMetaType::Double:
      out = CORVAVariant::Double(v.toDouble());
      return true;
    // A plain empty list also means no value; a non-empty list falls through to a mismatch.
    case QMetaType::QVariantList:
      if (v.toList().isEmpty()) {
        out = CORVAVariant();
        return true;
      }
      break;
    default:
      break;
  }
  hr = ORVA_DISP_E_TYPEMISMATCH;
  return false;
}

bool CORVADBusDoor::Impl::ToBus(Client& c, const CORVAVariant& v, QVariant& out) {
  switch (v.vt()) {
    case ORVA_VT_BSTR:
      out = QVariant(Q(v.TextValue()));
      return true;
    case ORVA_VT_BOOL:
      out = QVariant(v.BoolValue() != 0);
      return true;
    case ORVA_VT_UI4:
    case ORVA_VT_UINT:
    case ORVA_VT_UI2:
    case ORVA_VT_UI1:
      // Unsigned kinds up to 32 bits all go out as u, signed ones below as i.
      out = QVariant(static_cast<uint>(v.IntValue()));
      return true;
    case ORVA_VT_I4:
    case ORVA_VT_INT:
    case ORVA_VT_I2:
    case ORVA_VT_I1:
      out = QVariant(static_cast<int>(v.IntValue()));
      return true;
    case ORVA_VT_I8:
      out = QVariant(static_cast<qlonglong>(v.IntValue()));
      return true;
    case ORVA_VT_UI8:
      out = QVariant(static_cast<qulonglong>(v.IntValue()));
      return true;
    case ORVA_VT_R8:
    case ORVA_VT_R4:
      out = QVariant(v.DoubleValue());
      return true;
    case ORVA_VT_ERROR:
      out = QVariant(static_cast<uint>(v.ErrorValue()));
      return true;
    case ORVA_VT_UNKNOWN:
    case ORVA_VT_DISPATCH: {
      // A null object goes out as "/", which FromBus reads back as null.
      if (!v.ObjectValue()) {
        out = QVariant::fromValue(QDBusObjectPath("/"));
        return true;
      }
      // A returned object is registered for this client, reusing its path if the client already
      // holds it; 0 means the instance cap was reached.
      uint64_t n = Register(c, v.ObjectValue());
      if (n == 0) return false;
      out = QVariant::fromValue(QDBusObjectPath(InstancePath(n)));
      return true;
    }
    default:
      // Empty and every other type go out as an empty av, the form FromBus reads back as VT_EMPTY.
      out = QVariant::fromValue(QVariantList());  // no value
      return true;
  }
}

bool CORVADBusDoor::Impl::ToBusTyped(Client& c, const ORVA_PARAM_DESC& p, const CORVAVariant& v, QVariant& out) {
  CORVAVariant converted;
  uint32_t vt = OrvaVarTypeOfDeclared(p.type);
  // A declared variant is converted by its own type and then wrapped, giving the v that DBusTypeOf
  // published.
  if (vt == ORVA_VT_VARIANT) {
    QVariant inner;
    if (!ToBus(c, v, inner)) return false;
    out = QVariant::fromValue(QDBusVariant(inner));
    return true;
  }
  // When coercion fails the slot falls back to what an empty value gives for that type, so the
  // argument still has the declared D-Bus type.
  if (OrvaChangeType(v, vt, converted) != ORVA_OK) converted = CORVAVariant();
  switch (vt) {
    case ORVA_VT_UI4:
      out = QVariant(converted.UI4Value());
      return true;
    case ORVA_VT_BOOL:
      out = QVariant(converted.BoolValue() != 0);
      return true;
    case ORVA_VT_BSTR:
      out = QVariant(Q(converted.TextValue()));
      return true;
    default:
      // The default branch pairs with DBusTypeOf's "o": the value is sent as an object path.
      return ToBus(c, CORVAVariant::Object(converted.ObjectValue()), out);
  }
}

uint64_t CORVADBusDoor::Impl::Register(Client& c, const ORVAUnknownPtr& obj) {
  std::lock_guard<std::mutex> g(c.lock);
  // Deduplicated by object pointer, so the same object handed out twice keeps one path.
  auto known = c.paths.find(obj.get());
  if (known != c.paths.end()) return known->second;
  // At the cap 0 is returned and nothing is recorded.
  if (c.instances.size() >= options.ulMaxInstancesPerClient) {
    ORVA_LOG_ERROR("Client %s holds too many instances!", c.strName.c_str());
    return 0;
  }
  uint64_t n = ulNextInstance++;
  c.instances[n] = obj;
  c.paths[obj.get()] = n;
  ++ulInstances;
  if (auto* pDisp = dynamic_cast<CORVADispatchObject*>(obj.get())) {
    // The sink captures only the target, not the Client, and stops sending once bOpen is cleared.
    auto target = std::make_shared<EventTarget>(conn, InstancePath(n), Q(c.strName));
    c.targets[n] = target;
    pDisp->SetEventSink([target](const std::string& strEvent, const std::vector<CORVAVariant>& args) {
      if (!target->bOpen) return;
      // A targeted signal reaches only the owning client, on the instance's own path and the
      // Dispatch interface.
      QDBusMessage signal =
          QDBusMessage::createTargetedSignal(target->destination, target->path, kDispatchIface, Q(strEvent));
      QVariantList values;
      // Event arguments go out as strings, booleans, i for I4, and every other type as u.
      for (const CORVAVariant& a : args) {
        if (a.vt() == ORVA_VT_BSTR)
          values.push_back(Q(a.TextValue()));
        else if (a.vt() == ORVA_VT_BOOL)
          values.push_back(a.BoolValue() != 0);
        else if (a.vt() == ORVA_VT_I4)
          values.push_back(static_cast<int>(a.IntValue()));
        else
          values.push_back(static_cast<uint>(a.IntValue()));
      }
      signal.setArguments(values);
      target->conn.send(signal);
    });
  }
  return n;
}

void CORVADBusDoor::Impl::Release(Client& c, uint64_t n) {
  ORVAUnknownPtr obj;
  {
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.instances.find(n);
    if (it == c.instances.end()) return;
    obj = std::move(it->second);
    c.paths.erase(obj.get());
    c.instances.erase(it);
    auto t = c.targets.find(n);
    if (t != c.targets.end()) {
      // The target is closed under the lock before the object is dropped, so its sink stops
      // sending from here on.
      t->second->bOpen = false;
      c.targets.erase(t);
    }
    --ulInstances;
  }
  // The sink is cleared outside the lock, mirroring how Register set it.
  if (auto* pDisp = dynamic_cast<CORVADispatchObject*>(obj.get())) pDisp->SetEventSink(nullptr);
  obj.reset();  // outside the lock: an object's destructor may take time
}

void CORVADBusDoor::Impl::ReleaseAll(Client& c) {
  std::map<uint64_t, ORVAUnknownPtr> all;
  {
    std::lock_guard<std::mutex> g(c.lock);
    // Swapped out under the lock and dropped afterwards, so slow destructors do not hold c.lock.
    all.swap(c.instances);
    c.paths.clear();
    for (auto& [n, t] : c.targets) t->bOpen = false;
    c.targets.clear();
    // The global count falls by the number actually removed.
    ulInstances -= all.size();
  }
  for (auto& [n, obj] : all)
    if (auto* pDisp = dynamic_cast<CORVADispatchObject*>(obj.get())) pDisp->SetEventSink(nullptr);
  all.clear();
}

void CORVADBusDoor::Impl::Stop() {
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard<std::mutex> g(lock);
    // Set and notified under the lock, so suspended workers wake and WaitResumed reports false.
    bStopping = true;
    resumed.notify_all();
    for (auto& [name, c] : clients) all.push_back(c);
    // After bStopping, OnMessage makes no new clients, so this list stays complete.
    clients.clear();
    for (auto& c : leaving) all.push_back(c);
    leaving.clear();
  }
  // The bus objects go first, in their thread, so no call arrives while the clients end.
  if (pThread) {
    QSemaphore done;
    // Runs in the door thread, which owns the connection and the bus objects; the semaphore makes
    // Stop wait until they are gone.
    QMetaObject::invokeMethod(
        pContext,
        [this, &done] {
          conn.disconnect("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                          pWatcher, SLOT(NameOwnerChanged(QString, QString, QString)));
          conn.unregisterObject(kFactoryPath, QDBusConnection::UnregisterTree);
          conn.unregisterService(Q(options.strBusName));
          // Drops the named connection from Qt's registry; the conn member remains only a handle.
          QDBusConnection::disconnectFromBus(kConnectionName);
          delete pWatcher;
          delete pObject;
          pWatcher = nullptr;
          pObject = nullptr;
          done.release();
        },
        Qt::QueuedConnection);
    done.acquire();
  }
  // Every worker, live or leaving, is told to end at its next wait.
  for (auto& c : all) {
    {
      std::lock_guard<std::mutex> g(c->lock);
      c->bGone = true;
    }
    c->cv.notify_one();
  }
  // Workers still in a long call (a dialog, a token) are left to finish on their own; the
  // objects they use stay alive with them.
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  for (auto& c : all) {
    while (!c->bFinished && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (c->bFinished) {
      if (c->worker.joinable()) c->worker.join();
    } else if (c->worker.joinable()) {
      ORVA_LOG_ERROR("Client %s is still in a call: left behind.", c->strName.c_str());
      // A detached worker keeps its Client and, through its captured shared_ptr, the Impl alive
      // until its call returns.
      c->worker.detach();
    }
  }
  if (pThread) {
    // The context is deleted in its own thread and Stop blocks until it is gone, before the thread
    // is quit and joined.
    QMetaObject::invokeMethod(pContext, [ctx = pContext] { delete ctx; }, Qt::BlockingQueuedConnection);
    pContext = nullptr;
    pThread->quit();
    pThread->wait();
    delete pThread;
    pThread = nullptr;
  }
}

// ---- the door ----------------------------------------------------------------------------------

CORVADBusDoor::CORVADBusDoor(std::shared_ptr<Impl> impl) : m(std::move(impl)) {}

CORVADBusDoor::~CORVADBusDoor() {
  m->Stop();
  ORVA_LOG_INFO("The automation door is closed.");
  // The owned application is taken out first and destroyed last, after the Impl reference, so Qt
  // outlives the door's objects.
  std::unique_ptr<QCoreApplication> app = std::move(m->pOwnedApp);
  m.reset();
  app.reset();
}

size_t CORVADBusDoor::ClientCount() const {
  std::lock_guard<std::mutex> g(m->lock);
  // Counts live clients only; departed ones waiting in `leaving` are excluded.
  return m->clients.size();
}

size_t CORVADBusDoor::InstanceCount() const { return m->ulInstances.load(); }

ORVAUnknownPtr CORVADBusDoor::FindInstance(const std::string& strPath) const {
  uint64_t n = 0;
  if (!ParseInstanceNumber(Q(strPath), n)) return nullptr;
  // Takes the door lock, then each client's lock, the order the Impl requires; numbers are global,
  // so the first match is the only one.
  std::lock_guard<std::mutex> g(m->lock);
  for (auto& [name, c] : m->clients) {
    std::lock_guard<std::mutex> gc(c->lock);
    auto it = c->instances.find(n);
    if (it != c->instances.end()) return it->second;
  }
  return nullptr;
}

void CORVADBusDoor::Resume() {
  {
    std::lock_guard<std::mutex> g(m->lock);
    // Set under the lock the waiters use, then every waiting worker is woken.
    m->bSuspended = false;
  }
  m->resumed.notify_all();
}

uint32_t CORVADBusDoor::HandOver(const std::string& strBusName, const std::vector<std::string>& args) {
  ORVA_LOG_BEGIN();
  if (!QCoreApplication::instance()) {
    ORVA_LOG_ERROR("QCoreApplication is NULL!");
    return ORVA_E_GENERIC_FAIL;
  }
  uint32_t hr = ORVA_E_GENERIC_FAIL;
  {
    // A separate named connection used only for this call and removed afterwards.
    QDBusConnection conn = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "orvadesk-hand-over");
    if (conn.isConnected()) {
      QDBusMessage call = QDBusMessage::createMethodCall(Q(strBusName), kFactoryPath, kInstanceIface, "CommandLine");
      QStringList list;
      for (const std::string& a : args) list.push_back(Q(a));
      call << list;
      call.setAutoStartService(false);  // only a running agent takes it
      // Blocks up to kHandOverTimeoutMs; only a real reply, not an error, counts as success.
      QDBusMessage answer = conn.call(call, QDBus::Block, kHandOverTimeoutMs);
      if (answer.type() == QDBusMessage::ReplyMessage)
        hr = ORVA_OK;
      else
        ORVA_LOG_ERROR("CommandLine() failed! %s", Std(answer.errorMessage()).c_str());
    } else {
      ORVA_LOG_ERROR("No session bus: %s", Std(conn.lastError().message()).c_str());
    }
  }
  // Disconnected after the scope so the local handle is already gone.
  QDBusConnection::disconnectFromBus("orvadesk-hand-over");
  if (hr == ORVA_OK) ORVA_LOG_END();
  return hr;
}

std::unique_ptr<CORVADBusDoor> CORVADBusDoor::Start(const ORVA_DOOR_OPTIONS& options, OrvaDoorStart* pResult) {
  ORVA_LOG_BEGIN();
  OrvaDoorStart dummy;
  // The dummy lets the code always write a result even when the caller passed none.
  OrvaDoorStart& result = pResult ? *pResult : dummy;
  // Failure is the default; later steps set kNoBus, kNameTaken or kOpen.
  result = OrvaDoorStart::kFailed;
  if (!QCoreApplication::instance()) {
    ORVA_LOG_ERROR("QCoreApplication is NULL!");
    return nullptr;
  }
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  // A door started suspended queues calls in the workers until Resume.
  impl->bSuspended = options.bSuspended;
  impl->pThread = new QThread();
  impl->pThread->setObjectName("automation door");
  impl->pThread->start();
  impl->pContext = new QObject();
  // The context lives in the door thread, so the queued lambda below runs there.
  impl->pContext->moveToThread(impl->pThread);

  bool bOk = false;
  QSemaphore done;
  std::weak_ptr<Impl> weak = impl;
  QMetaObject::invokeMethod(
      impl->pContext,
      [&] {
        // The connection is made in the door thread so its calls are delivered to that thread's
        // loop.
        impl->conn = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnectionName);
        if (!impl->conn.isConnected()) {
          ORVA_LOG_ERROR("No session bus: %s", Std(impl->conn.lastError().message()).c_str());
          result = OrvaDoorStart::kNoBus;
          done.release();
          return;
        }
        impl->pObject = new CDoorObject(weak);
        impl->pWatcher = new CORVADoorWatcher(weak);
        // Every name change on the bus reaches the watcher in order with the calls, so a
        // client's departure is seen after its last call.
        bool bWatch = impl->conn.connect("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "NameOwnerChanged", impl->pWatcher,
                                         SLOT(NameOwnerChanged(QString, QString, QString)));
        bool bObject = impl->conn.registerVirtualObject(kFactoryPath, impl->pObject, QDBusConnection::SubPath);
        // The name is claimed last, only once the watcher and the object are in place, so no
        // caller can find the name before calls can be served.
        bool bName = bWatch && bObject && impl->conn.registerService(Q(options.strBusName));
        if (!bWatch) ORVA_LOG_ERROR("Watching NameOwnerChanged failed!");
        if (!bObject) ORVA_LOG_ERROR("registerVirtualObject() failed! %s", kFactoryPath);
        if (bWatch && bObject && !bName) {
          ORVA_LOG_ERROR("registerService() failed! The name %s is taken: %s", options.strBusName.c_str(),
                         Std(impl->conn.lastError().message()).c_str());
          // kNameTaken is reported only when the name is actually owned on the bus; any other
          // refusal stays kFailed.
          if (impl->conn.interface() && impl->conn.interface()->isServiceRegistered(Q(options.strBusName)).value())
            result = OrvaDoorStart::kNameTaken;
        }
        bOk = bName;
        done.release();
      },
      Qt::QueuedConnection);
  done.acquire();
  // Built even on failure, so its destructor runs Stop and ends the thread.
  std::unique_ptr<CORVADBusDoor> door(new CORVADBusDoor(impl));
  if (!bOk) return nullptr;  // the door's destructor takes everything down again
  result = OrvaDoorStart::kOpen;
  ORVA_LOG_INFO("The automation door is open as %s", options.strBusName.c_str());
  ORVA_LOG_END();
  return door;
}

bool OrvaFindSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An address already set is used as is, without checking it.
  if (address != nullptr && address[0] != 0) return true;
  // The user bus of a systemd session, where the variable is not set.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string socket = runtime && runtime[0] ? std::string(runtime) + "/bus" : std::string();
  struct stat st {};
  // The runtime-dir path must exist and be a socket; setenv without overwrite then fixes the
  // address for the rest of the process.
  if (socket.empty() || ::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 0);
  return true;
}

std::unique_ptr<CORVADBusDoor> OrvaStartAutomationDoor(int& argc, char** argv, const ORVA_DOOR_OPTIONS& options,
                                                       OrvaDoorStart* pResult) {
  ORVA_LOG_BEGIN();
  // Preset so an early return reports kNoBus; Start overwrites it once it runs.
  if (pResult) *pResult = OrvaDoorStart::kNoBus;
  if (!OrvaFindSessionBus()) {
    ORVA_LOG_INFO("No session bus: the automation door stays closed.");
    return nullptr;
  }
  std::unique_ptr<QCoreApplication> app;
  // An application is created only when none exists; an existing one is left to its owner.
  if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);
  std::unique_ptr<CORVADBusDoor> door = CORVADBusDoor::Start(options, pResult);
  if (!door) return nullptr;
  // The door takes the application it needs, so it is destroyed after the door; on failure it is
  // destroyed here when the function returns.
  door->m->pOwnedApp = std::move(app);
  ORVA_LOG_END();
  return door;
}

#include "ORVADBusDoor.moc"
