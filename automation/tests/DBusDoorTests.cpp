// The session-bus door in this process on a private bus: clients are separate bus
// connections (QtDBus) and the Python client module in its own process, run as this user
// and as another one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>

#include "automation/door/ORVADBusDoor.h"
#include "automation/tests/BusTestSupport.h"
#include "automation/tests/ObjectTestSupport.h"
#include "foundation/LogFile.h"
#include "foundation/ORVAScriptedUI.h"

using namespace orva::testing;
using namespace orva::testing::automation;

namespace {

constexpr const char* kName = "org.orva.OrvaDesk";
constexpr const char* kFactory = "/org/orva/OrvaDesk";
constexpr const char* kDispatch = "org.orva.OrvaDesk.Dispatch";
// These limits are passed to the door in SetUpTestSuite, and LimitsPerClientAndOfClients tests
// both exactly.
constexpr size_t kMaxClients = 8;
constexpr size_t kMaxInstances = 16;

// Suite-wide state, built once in SetUpTestSuite and shared by every test. g_logDir is the folder
// the log writes to and LogText reads from.
std::unique_ptr<bus::PrivateBus> g_bus;
QCoreApplication* g_app = nullptr;
std::unique_ptr<CORVADBusDoor> g_door;
std::string g_logDir;

// Waits while the Qt events of this thread are processed.
bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QVariant Unwrap(const QVariant& v) {
  // The 'v' slot of an Invoke reply reaches Qt wrapped in QDBusVariant. This takes out the inner
  // value and passes every other value through unchanged.
  if (v.metaType().id() == qMetaTypeId<QDBusVariant>()) return v.value<QDBusVariant>().variant();
  return v;
}

// One bus connection of the test: a client of the door.
class Client {
 public:
  // Each client gets its own connection name from s_count, because connectToBus with a name
  // already in use hands back that existing connection instead of opening a new one.
  Client() : m_name(QString("client-%1").arg(++s_count)), m_conn(QDBusConnection::connectToBus(QString::fromStdString(g_bus->Address()), m_name)) {}
  ~Client() { Close(); }
  // The connection closes once no QDBusConnection refers to it any more.
  void Close() {
    // Drops this object's reference first, because disconnectFromBus closes the connection only
    // once no handle refers to it. m_open keeps a second Close, such as the one from the
    // destructor, from disconnecting again.
    m_conn = QDBusConnection(QString());
    if (m_open) QDBusConnection::disconnectFromBus(m_name);
    m_open = false;
  }
  QDBusConnection& Conn() { return m_conn; }

  QDBusMessage Call(const QString& path, const QString& iface, const QString& member, const QVariantList& args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(kName, path, iface, member);
    m.setArguments(args);
    // Blocks for up to 10 seconds for the reply.
    return m_conn.call(m, QDBus::Block, 10000);
  }
  // The new instance's path, or the error name.
  QString Create(const QString& cls) {
    QDBusMessage r = Call(kFactory, "org.orva.OrvaDesk.Factory", "CreateObject", {cls});
    // On failure the D-Bus error name takes the place of a path, so callers tell the two apart by
    // a leading '/'.
    if (r.type() == QDBusMessage::ErrorMessage) return r.errorName();
    return r.arguments().at(0).value<QDBusObjectPath>().path();
  }
  struct Result {
    QString error;  // the D-Bus error, when the door refused the call
    uint hr = 0;
    QVariant result;
    QVariantList out;
  };
  // Wraps each argument in QDBusVariant to build the 'av' array and calls Dispatch.Invoke. It then
  // splits the 'uvav' reply into hr, the unwrapped result and the out values. A D-Bus error fills
  // in only `error`.
  Result Invoke(const QString& path, int dispid, uint flags, const QVariantList& args = {}) {
    QVariantList wrapped;
    for (const QVariant& a : args) wrapped.push_back(QVariant::fromValue(QDBusVariant(a)));
    QDBusMessage r = Call(path, kDispatch, "Invoke", {dispid, flags, QVariant::fromValue(wrapped)});
    Result res;
    if (r.type() == QDBusMessage::ErrorMessage) {
      res.error = r.errorName();
      return res;
    }
    EXPECT_EQ(r.signature(), "uvav");
    res.hr = r.arguments().at(0).toUInt();
    res.result = Unwrap(r.arguments().at(1));
    // The out array arrives as a QDBusArgument and has to be walked one element at a time between
    // beginArray and endArray.
    const QDBusArgument a = r.arguments().at(2).value<QDBusArgument>();
    a.beginArray();
    while (!a.atEnd()) {
      QDBusVariant v;
      a >> v;
      res.out.push_back(v.variant());
    }
    a.endArray();
    return res;
  }

 private:
  // Being static inline, the counter is shared by every Client in the process, which keeps
  // connection names unique across tests.
  static inline int s_count = 0;
  QString m_name;
  QDBusConnection m_conn;
  bool m_open = true;
};

QString PathOf(const QVariant& v) { return v.value<QDBusObjectPath>().path(); }

// The log of this process, as UTF-8 text.
std::string LogText() {
  std::string out;
  // The log files are UTF-16LE, so they go through iconv. The folder is passed to sh as $0, so the
  // path needs no quoting inside the script.
  RunProgram({"sh", "-c", "cat \"$0\"/*.log | iconv -f UTF-16LE -t UTF-8", g_logDir}, out);
  return out;
}

class Door : public ::testing::Test {
 protected:
  // Order matters here. The log starts before anything writes to it. The bus starts and its
  // address is exported as the session bus before the application and the door exist, so the
  // door's session-bus connection reaches the private bus.
  static void SetUpTestSuite() {
    g_logDir = MakeTempDir("log");
    CLogFile::Instance().Init(true, 0, g_logDir);
    g_bus = std::make_unique<bus::PrivateBus>();
    ASSERT_TRUE(g_bus->Start());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", g_bus->Address().c_str(), 1);
    // argc and argv are static because QCoreApplication keeps references to them for its whole
    // lifetime.
    static int argc = 1;
    static char arg0[] = "automation_door_tests";
    static char* argv[] = {arg0, nullptr};
    g_app = new QCoreApplication(argc, argv);
    ORVA_DOOR_OPTIONS options;
    options.ulMaxClients = kMaxClients;
    options.ulMaxInstancesPerClient = kMaxInstances;
    g_door = CORVADBusDoor::Start(options);
    ASSERT_TRUE(g_door);
    TrustTestPki();
  }
  // Each test starts once the clients of the one before have left and their instances
  // are gone.
  void SetUp() override {
    // Departed clients are counted down only after the door notices them, so SetUp waits for both
    // counts instead of checking them once.
    ASSERT_TRUE(WaitFor([] { return g_door->ClientCount() == 0 && g_door->InstanceCount() == 0; }));
  }
  // Teardown runs in the reverse order of creation: the door goes first, then the application,
  // then the bus it was connected to.
  static void TearDownTestSuite() {
    g_door.reset();
    delete g_app;
    g_app = nullptr;
    g_bus.reset();
  }
};

}  // namespace

// A class can be named by ProgID, by versioned ProgID, or by class identifier in braces in either
// letter case. Unknown names, ORVADevices and the empty string are refused with
// ClassNotRegistered.
TEST_F(Door, FactoryCreatesByProgIdAndClassIdentifier) {
  Client c;
  struct Row {
    const char* cls;
    const char* iface;  // null: refused with the error
    const char* error;
  } rows[] = {
      {"OrvaDesk.ORVAVersion", "IORVAVersion", nullptr},
      {"OrvaDesk.ORVAVersion.1", "IORVAVersion", nullptr},
      {"{1874D4D1-0400-46CE-B7B8-52BCB2893D6B}", "IORVAVersion", nullptr},
      {"OrvaDesk.ORVACertificate", "IORVACertificate", nullptr},
      {"OrvaDesk.ORVAStreamFactory.1", "IORVAStreamFactory", nullptr},
      {"{513fc137-beff-42f4-b1ba-18b94a0b9879}", "IORVATimestamp", nullptr},
      {"OrvaDesk.NoSuchClass", nullptr, "org.orva.OrvaDesk.Error.ClassNotRegistered"},
      {"OrvaDesk.ORVADevice", "IORVADevice", nullptr},
      {"OrvaDesk.ORVADevices", nullptr, "org.orva.OrvaDesk.Error.ClassNotRegistered"},
      {"", nullptr, "org.orva.OrvaDesk.Error.ClassNotRegistered"},
  };
  QStringList paths;
  for (const Row& r : rows) {
    QString got = c.Create(r.cls);
    if (!r.iface) {
      EXPECT_EQ(got.toStdString(), r.error) << r.cls;
      continue;
    }
    // Every path that is handed out is new and lies under obj/, and introspecting it lists the
    // class's typed interface.
    ASSERT_TRUE(got.startsWith("/org/orva/OrvaDesk/obj/")) << r.cls << " " << got.toStdString();
    EXPECT_FALSE(paths.contains(got));
    paths << got;
    QDBusMessage xml = c.Call(got, "org.freedesktop.DBus.Introspectable", "Introspect");
    EXPECT_TRUE(xml.arguments().at(0).toString().contains(QString("org.orva.OrvaDesk.") + r.iface)) << r.cls;
  }
  // The factory takes one string.
  QDBusMessage bad = c.Call(kFactory, "org.orva.OrvaDesk.Factory", "CreateObject", {42});
  EXPECT_EQ(bad.errorName(), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(c.Call(kFactory, "org.orva.OrvaDesk.Factory", "Nothing").errorName(), "org.freedesktop.DBus.Error.UnknownMethod");
}

TEST_F(Door, InvokeByDispIdAndTheTypedInterface) {
  Client c;
  QString v = c.Create("OrvaDesk.ORVAVersion");
  // On ORVAVersion, DISPID 1 returns the version text, 2 takes one option number and 3 takes two
  // values. Option 2 is set to 1 here, and then reads back as 1.
  Client::Result r = c.Invoke(v, 1, ORVA_DISPATCH_METHOD);
  EXPECT_EQ(r.hr, 0u);
  EXPECT_EQ(r.result.toString().toStdString(), ORVA_VERSION_TEXT);
  r = c.Invoke(v, 3, ORVA_DISPATCH_METHOD, {2u, 1u});
  EXPECT_EQ(r.hr, 0u);
  r = c.Invoke(v, 2, ORVA_DISPATCH_METHOD, {2});  // an int where a ULONG is declared: converted
  EXPECT_EQ(r.hr, 0u);
  EXPECT_EQ(r.result.toUInt(), 1u);
  struct Row {
    const char* what;
    int dispid;
    uint flags;
    QVariantList args;
    uint hr;
  } rows[] = {
      {"option 4", 2, ORVA_DISPATCH_METHOD, {4u}, ORVA_E_CALL_FAILED},
      {"a negative option", 2, ORVA_DISPATCH_METHOD, {-1}, ORVA_DISP_E_OVERFLOW},
      {"text that is no number", 2, ORVA_DISPATCH_METHOD, {QString("two")}, ORVA_DISP_E_TYPEMISMATCH},
      {"a number given as text", 2, ORVA_DISPATCH_METHOD, {QString("2")}, 0},
      {"an unknown DISPID", 9, ORVA_DISPATCH_METHOD, {}, ORVA_DISP_E_MEMBERNOTFOUND},
      {"too many arguments", 1, ORVA_DISPATCH_METHOD, {1u}, ORVA_DISP_E_BADPARAMCOUNT},
      {"too few", 3, ORVA_DISPATCH_METHOD, {1u}, ORVA_DISP_E_BADPARAMCOUNT},
      {"an array is no automation value", 2, ORVA_DISPATCH_METHOD, {QVariant::fromValue(QStringList{"a"})},
       ORVA_DISP_E_TYPEMISMATCH},
  };
  for (const Row& row : rows) EXPECT_EQ(c.Invoke(v, row.dispid, row.flags, row.args).hr, row.hr) << row.what;

  // Name lookup ignores letter case, since 'getuseroption' finds 2. 'ulType' maps to 0, and an
  // unknown name gives -1 in its position.
  QDBusMessage ids = c.Call(v, kDispatch, "GetIDsOfNames", {QStringList{"getuseroption", "ulType", "nosuch"}});
  EXPECT_EQ(qdbus_cast<QList<int>>(ids.arguments().at(0)), (QList<int>{2, 0, -1}));
  ids = c.Call(v, kDispatch, "GetIDsOfNames", {QStringList{"NoSuchMember"}});
  EXPECT_EQ(qdbus_cast<QList<int>>(ids.arguments().at(0)), (QList<int>{-1}));

  // The typed interface: (u hresult, the return value) with the declared types.
  QDBusMessage typed = c.Call(v, "org.orva.OrvaDesk.IORVAVersion", "GetUserOption", {2u});
  EXPECT_EQ(typed.signature(), "uu");
  EXPECT_EQ(typed.arguments().at(0).toUInt(), 0u);
  EXPECT_EQ(typed.arguments().at(1).toUInt(), 1u);
  typed = c.Call(v, "org.orva.OrvaDesk.IORVAVersion", "GetVersion");
  EXPECT_EQ(typed.signature(), "us");
  typed = c.Call(v, "org.orva.OrvaDesk.IORVAVersion", "SetUserOption", {4u, 1u});
  EXPECT_EQ(typed.signature(), "u");
  EXPECT_EQ(typed.arguments().at(0).toUInt(), ORVA_E_CALL_FAILED);
  // Wrong arity, a member of an interface the object lacks, and a malformed Invoke are all refused
  // at the D-Bus level instead of with an hresult.
  EXPECT_EQ(c.Call(v, "org.orva.OrvaDesk.IORVAVersion", "GetVersion", {1u}).errorName(),
            "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(c.Call(v, "org.orva.OrvaDesk.IORVACertificate", "get_SN").errorName(),
            "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_EQ(c.Call(v, kDispatch, "Invoke", {QString("x")}).errorName(), "org.freedesktop.DBus.Error.InvalidArgs");

  // A certificate's out parameter and property: the handle comes back in `out`.
  QString cert = c.Create("OrvaDesk.ORVACertificate");
  // On the certificate, DISPID 17 loads from Base64 text and 2 returns the handle. The handle
  // travels in `out`, and the typed GetCertObj returns the same number.
  EXPECT_EQ(c.Invoke(cert, 17, ORVA_DISPATCH_METHOD, {QString::fromStdString(CertB64("sm2-sign"))}).hr, 0u);
  r = c.Invoke(cert, 2, ORVA_DISPATCH_METHOD);
  EXPECT_EQ(r.hr, 0u);
  ASSERT_EQ(r.out.size(), 1);
  EXPECT_NE(r.out.at(0).toUInt(), 0u);
  typed = c.Call(cert, "org.orva.OrvaDesk.IORVACertificate", "GetCertObj");
  EXPECT_EQ(typed.signature(), "uu");
  EXPECT_EQ(typed.arguments().at(1).toUInt(), r.out.at(0).toUInt());
  typed = c.Call(cert, "org.orva.OrvaDesk.IORVACertificate", "get_SN");
  EXPECT_EQ(typed.arguments().at(1).toString(), "1001");
  // ValidType that fails still hands back its status.
  r = c.Invoke(cert, 16, ORVA_DISPATCH_PROPERTYGET);
  EXPECT_EQ(r.hr, ORVA_E_CALL_FAILED);
  EXPECT_EQ(r.result.toUInt(), ORVA_CERT_STATUS_CRL_UNCHECKED);
  // A member without a return value answers "no value": an empty array.
  r = c.Invoke(cert, 17, ORVA_DISPATCH_METHOD, {QString::fromStdString(CertB64("sm2-sign"))});
  // With no return value, the 'v' slot holds an empty array, which reaches Qt as an unconverted
  // QDBusArgument.
  EXPECT_EQ(r.result.metaType().id(), qMetaTypeId<QDBusArgument>());
}

// The classes' edge cases as a script meets them through the bus: each row a call by name
// (GetIDsOfNames, then Invoke) on the object of its row's class, in order.
TEST_F(Door, EdgeCasesOverTheBus) {
  const std::string dir = MakeTempDir("edge");
  {
    // Creates a sparse file of 104857601 bytes, one byte over 100 MiB (104857600), without writing
    // any contents.
    int fd = ::open((dir + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::ftruncate(fd, 104857601), 0);
    ::close(fd);
  }
  WriteFile(dir + "/empty", "");
  // Base64 text of the two time-stamp responses, read out through a shell command.
  const std::string tsr = Base64Of("cat '" + TestPkiDir() + "/ts/rsa-sha256.tsr'");
  const std::string nocert = Base64Of("cat '" + TestPkiDir() + "/ts/rsa-nocert.tsr'");
  const QString none;
  auto Q = [](const std::string& s) { return QString::fromStdString(s); };
  struct Row {
    const char* what;
    const char* cls;  // the object the row calls: one per class for the whole table
    const char* member;
    uint flags;
    QVariantList args;
    uint hr;
    QVariant result;  // invalid: not compared
  } rows[] = {
      // Version and user options.
      {"version", "Version", "GetVersion", 1, {}, 0, QString(ORVA_VERSION_TEXT)},
      {"no option 4", "Version", "GetUserOption", 1, {4u}, ORVA_E_CALL_FAILED, {}},
      // Certificates.
      {"fresh object has no handle", "Certificate", "GetCertObj", 1, {}, 0, {}},
      {"not a certificate", "Certificate", "FromString", 1, {Q(B64(std::string("not a certificate")))},
       ORVA_CRYPT_E_ASN1_BADTAG, {}},
      {"then unbound", "Certificate", "SN", 2, {}, ORVA_E_INVALID_CALL, {}},
      {"a personal certificate", "Certificate", "FromString", 1, {Q(CertB64("id-person-ext"))}, 0, {}},
      {"has no organisation code", "Certificate", "OrgCode", 2, {}, 0, QString("")},
      {"key usage as a number", "Certificate", "get_ExtensionByOid", 1, {QString("2.5.29.15")}, 0, 192u},
      {"no identifier", "Certificate", "get_ExtensionByOid", 1, {QString("")}, ORVA_E_INVALID_PARAM, {}},
      {"an expired certificate", "Certificate", "FromString", 1, {Q(CertB64("sm2-expired"))}, 0, {}},
      {"is valid in time? no: 0x02", "Certificate", "IsVaild", 1, {1u}, 0, 2u},
      // Streams and files.
      {"flags 3", "StreamFactory", "GetFileStream", 1, {Q(dir + "/x"), 3u}, ORVA_E_INVALID_PARAM, {}},
      {"a missing file", "StreamFactory", "GetFileStream", 1, {Q(dir + "/x"), 1u}, ORVA_E_CREATE_FILE, {}},
      {"over 100 MiB", "StreamFactory", "ReadFile", 1, {Q(dir + "/big")}, ORVA_E_DATA_TOO_LONG, {}},
      {"an empty file", "StreamFactory", "ReadFile", 1, {Q(dir + "/empty")}, ORVA_E_INVALID_PARAM, {}},
      {"text", "StreamFactory", "WriteFile", 1, {Q(dir + "/t.txt"), QString("文字"), false}, 0, {}},
      {"read back in Base64", "StreamFactory", "ReadFile", 1, {Q(dir + "/t.txt")}, 0, Q(B64(std::string("文字")))},
      {"delete a missing file", "StreamFactory", "DestroyFile", 1, {Q(dir + "/none")}, ORVA_E_FILE_NOT_FOUND, {}},
      {"three characters", "StreamFactory", "CreateFolder", 1, {QString("/ab")}, ORVA_E_INVALID_PARAM, {}},
      {"two levels", "StreamFactory", "CreateFolder", 1, {Q(dir + "/a/b")}, 0, {}},
      {"no HTTP streams", "StreamFactory", "GetHttpStream", 1, {QString("http://127.0.0.1/"), 1u},
       ORVA_E_NOT_SUPPORTED, {}},
      // Time-stamps.
      {"not a response", "Timestamp", "FromString", 1, {Q(B64(std::string("not a response")))}, ORVA_E_CALL_FAILED, {}},
      {"then empty", "Timestamp", "ToString", 1, {}, ORVA_E_INVALID_CALL, {}},
      {"a response without the TSA certificate", "Timestamp", "FromString", 1, {Q(nocert)}, 0, {}},
      {"no certificate, no failure", "Timestamp", "certificate", 2, {}, 0, QString("")},
      {"a response", "Timestamp", "FromString", 1, {Q(tsr)}, 0, {}},
      {"its time", "Timestamp", "LocalTime", 2, {}, 0, QString("2026-06-01 20:00:00")},
      {"another digest", "Timestamp", "verifyWithDigest", 1, {Q(B64(std::string(32, 'x'))), 0x800u, none},
       ORVA_E_VERIFY_DIGEST, {}},
      {"signing is not offered", "Timestamp", "signWithDigest", 1, {QString("svc"), Q(B64(std::string(32, 'x'))), 0x800u},
       ORVA_E_NOT_SUPPORTED, {}},
      {"and drops the token", "Timestamp", "LocalTime", 2, {}, ORVA_E_INVALID_CALL, {}},
  };
  Client c;
  std::map<std::string, QString> objects;
  for (const Row& r : rows) {
    // objects maps each class suffix to its one path. operator[] inserts an empty path on first
    // use, and that empty path triggers the creation.
    QString& path = objects[r.cls];
    if (path.isEmpty()) path = c.Create(QString("OrvaDesk.ORVA") + r.cls);
    QDBusMessage ids = c.Call(path, kDispatch, "GetIDsOfNames", {QStringList{r.member}});
    // value(0, -1) turns an empty reply into -1, so the assert also catches a failed lookup.
    int dispid = qdbus_cast<QList<int>>(ids.arguments().at(0)).value(0, -1);
    ASSERT_NE(dispid, -1) << r.what;
    Client::Result got = c.Invoke(path, dispid, r.flags, r.args);
    EXPECT_EQ(got.hr, r.hr) << r.what;
    if (r.result.isValid()) {
      EXPECT_EQ(got.result, r.result) << r.what << ": " << got.result.toString().toStdString();
    }
  }
  // The text written through WriteFile is checked as UTF-8 bytes directly on disk.
  EXPECT_EQ(ReadFile(dir + "/t.txt"), "文字");
}

TEST_F(Door, ObjectsTravelAsPathsOfTheirClient) {
  const std::string file = MakeTempDir("door") + "/s.txt";
  Client a, b;
  QString sf = a.Create("OrvaDesk.ORVAStreamFactory");
  // Objects cross the bus as paths. DISPID 1 with mode 2 returns a stream path, which the later
  // calls pass back as an object-path argument.
  Client::Result s = a.Invoke(sf, 1, ORVA_DISPATCH_METHOD, {QString::fromStdString(file), 2u});
  ASSERT_EQ(s.hr, 0u);
  QString stream = PathOf(s.result);
  ASSERT_TRUE(stream.startsWith("/org/orva/OrvaDesk/obj/")) << stream.toStdString();
  // DISPID 6 writes "hi" to the stream, with the binary flag left at its default, and 7 closes it.
  // After that, 8 reads the file back as Base64 of "hi".
  EXPECT_EQ(a.Invoke(sf, 6, ORVA_DISPATCH_METHOD, {QVariant::fromValue(QDBusObjectPath(stream)), QString("hi")}).hr, 0u);
  EXPECT_EQ(a.Invoke(sf, 7, ORVA_DISPATCH_METHOD, {QVariant::fromValue(QDBusObjectPath(stream))}).hr, 0u);
  Client::Result read = a.Invoke(sf, 8, ORVA_DISPATCH_METHOD, {QString::fromStdString(file)});
  EXPECT_EQ(read.hr, 0u);
  EXPECT_EQ(read.result.toString().toStdString(), B64(std::string("hi")));
  // The stream has no members of its own, and "/" is no object.
  EXPECT_EQ(a.Invoke(stream, 1, ORVA_DISPATCH_METHOD).hr, ORVA_E_NOINTERFACE);
  // DISPID 5 takes a stream path. "/" is refused as an invalid parameter, while a path that is not
  // a live object of the calling client gives ORVA_E_INVALIDARG.
  EXPECT_EQ(a.Invoke(sf, 5, ORVA_DISPATCH_METHOD, {QVariant::fromValue(QDBusObjectPath("/"))}).hr, ORVA_E_INVALID_PARAM);
  // Another client reaches none of it: not as a call, not as an argument, not by Release.
  QString sfB = b.Create("OrvaDesk.ORVAStreamFactory");
  EXPECT_EQ(b.Invoke(sfB, 5, ORVA_DISPATCH_METHOD, {QVariant::fromValue(QDBusObjectPath(stream))}).hr, ORVA_E_INVALIDARG);
  // Calls on another client's object answer UnknownObject, exactly as if the path did not exist.
  EXPECT_EQ(b.Invoke(sf, 8, ORVA_DISPATCH_METHOD, {QString::fromStdString(file)}).error,
            "org.freedesktop.DBus.Error.UnknownObject");
  EXPECT_EQ(b.Call(stream, kDispatch, "Release").errorName(), "org.freedesktop.DBus.Error.UnknownObject");
  // Release ends an instance for its own client.
  size_t before = g_door->InstanceCount();
  EXPECT_EQ(a.Call(stream, kDispatch, "Release").type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(g_door->InstanceCount(), before - 1);
  EXPECT_EQ(a.Invoke(sf, 5, ORVA_DISPATCH_METHOD, {QVariant::fromValue(QDBusObjectPath(stream))}).hr, ORVA_E_INVALIDARG);
  // A zero, a zero-padded number, letters, and a path outside obj/ all answer UnknownObject.
  for (const char* path : {"/org/orva/OrvaDesk/obj/0", "/org/orva/OrvaDesk/obj/01", "/org/orva/OrvaDesk/obj/x",
                           "/org/orva/OrvaDesk/other"})
    EXPECT_EQ(a.Invoke(path, 1, 1).error, "org.freedesktop.DBus.Error.UnknownObject") << path;
}

TEST_F(Door, IntrospectionListsMembersWithTheirParameters) {
  Client c;
  QString sf = c.Create("OrvaDesk.ORVAStreamFactory");
  QString xml = c.Call(sf, "org.freedesktop.DBus.Introspectable", "Introspect").arguments().at(0).toString();
  // Introspection shows each member's DispId and kind annotations, argument names with types and
  // directions, and Default annotations. An automation object argument such as pStream appears as
  // type 'o'.
  for (const char* part : {
           "<interface name=\"org.orva.OrvaDesk.Dispatch\">", "<method name=\"Release\"/>",
           "<interface name=\"org.orva.OrvaDesk.IORVAStreamFactory\">",
           "<annotation name=\"org.orva.OrvaDesk.InterfaceId\" value=\"{89A78E3C-AD6D-4A4B-863E-130666C76E58}\"/>",
           "<method name=\"WriteFile\">", "<annotation name=\"org.orva.OrvaDesk.DispId\" value=\"9\"/>",
           "<arg name=\"bstrFilePath\" type=\"s\" direction=\"in\">",
           "<arg name=\"vbInBinary\" type=\"b\" direction=\"in\">",
           "<annotation name=\"org.orva.OrvaDesk.Default\" value=\"0\"/>",
           "<arg name=\"pStream\" type=\"o\" direction=\"in\">"})
    EXPECT_TRUE(xml.contains(part)) << part;
  QString cert = c.Create("OrvaDesk.ORVACertificate");
  xml = c.Call(cert, "org.freedesktop.DBus.Introspectable", "Introspect").arguments().at(0).toString();
  for (const char* part : {"<method name=\"get_SN\">", "<annotation name=\"org.orva.OrvaDesk.Kind\" value=\"propget\"/>",
                           "<arg name=\"pVal\" type=\"u\" direction=\"out\"/>", "<method name=\"get_ExtensionByOid\">"})
    EXPECT_TRUE(xml.contains(part)) << part;
  xml = c.Call(kFactory, "org.freedesktop.DBus.Introspectable", "Introspect").arguments().at(0).toString();
  EXPECT_TRUE(xml.contains("<method name=\"CreateObject\">"));
  // The factory node lists obj as a child, and obj lists each live instance under the last segment
  // of its path.
  EXPECT_TRUE(xml.contains("<node name=\"obj\"/>"));
  xml = c.Call("/org/orva/OrvaDesk/obj", "org.freedesktop.DBus.Introspectable", "Introspect").arguments().at(0).toString();
  EXPECT_TRUE(xml.contains(QString("<node name=\"%1\"/>").arg(sf.section('/', -1))));
}

// Paths under class/ answer without creating an instance and have no Release. ORVACertificate has
// no such path, so calls there answer UnknownObject.
TEST_F(Door, StatelessClassesAnswerWithoutAnInstance) {
  Client c;
  size_t before = g_door->InstanceCount();
  QDBusMessage r = c.Call("/org/orva/OrvaDesk/class/ORVAVersion", "org.orva.OrvaDesk.IORVAVersion", "GetVersion");
  EXPECT_EQ(r.arguments().at(1).toString().toStdString(), ORVA_VERSION_TEXT);
  Client::Result inv = c.Invoke("/org/orva/OrvaDesk/class/ORVAVersion", 2, ORVA_DISPATCH_METHOD, {2u});
  EXPECT_EQ(inv.hr, 0u);
  EXPECT_EQ(g_door->InstanceCount(), before);
  EXPECT_EQ(c.Call("/org/orva/OrvaDesk/class/ORVAVersion", kDispatch, "Release").errorName(),
            "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_EQ(c.Invoke("/org/orva/OrvaDesk/class/ORVACertificate", 3, 2).error, "org.freedesktop.DBus.Error.UnknownObject");
}

TEST_F(Door, AClientThatLeavesTakesItsInstancesAlong) {
  size_t before = g_door->InstanceCount();
  {
    Client c;
    c.Create("OrvaDesk.ORVAVersion");
    c.Create("OrvaDesk.ORVATimestamp");
    QString cert = c.Create("OrvaDesk.ORVACertificate");
    c.Invoke(cert, 17, ORVA_DISPATCH_METHOD, {QString::fromStdString(CertB64("sm2-sign"))});
    c.Invoke(cert, 2, ORVA_DISPATCH_METHOD);  // a handle too
    // Three creations add three instances. The certificate handle taken just before does not add
    // to the count.
    EXPECT_EQ(g_door->InstanceCount(), before + 3);
  }
  // Destroying the Client closes its connection, and the door then releases everything it made.
  EXPECT_TRUE(WaitFor([&] { return g_door->InstanceCount() == before; })) << g_door->InstanceCount();

  // The Python client in a process of its own: everything it made goes when it exits.
  std::string out;
  // The script runs in a process of its own and ends, which closes its bus connection.
  ASSERT_EQ(bus::RunPython(g_bus->Address(),
                           "import orvadesk\n"
                           "objs = [orvadesk.create('OrvaDesk.ORVAVersion') for i in range(5)]\n"
                           "print(len(objs), objs[0].GetVersion())\n",
                           out),
            0)
      << out;
  EXPECT_EQ(out, "5 " ORVA_VERSION_TEXT "\n");
  EXPECT_TRUE(WaitFor([&] { return g_door->InstanceCount() == before; })) << g_door->InstanceCount();
  // The release is logged, and LogText reads it back from the suite's log folder.
  EXPECT_NE(LogText().find("instances released."), std::string::npos);
}

TEST_F(Door, LimitsPerClientAndOfClients) {
  Client c;
  size_t made = 0;
  QString last;
  // Asks for one object more than the per-client limit. The first kMaxInstances (16) succeed and
  // the 17th is refused with LimitsExceeded.
  for (size_t i = 0; i <= kMaxInstances; ++i) {
    last = c.Create("OrvaDesk.ORVAVersion");
    if (last.startsWith("/")) ++made;
  }
  EXPECT_EQ(made, kMaxInstances);
  EXPECT_EQ(last.toStdString(), "org.freedesktop.DBus.Error.LimitsExceeded");
  c.Close();
  // Waits until the door has dropped c, so the client limit is tested from a count of zero.
  ASSERT_TRUE(WaitFor([] { return g_door->ClientCount() == 0; }));
  std::vector<std::unique_ptr<Client>> many;
  // kMaxClients (8) connections each make one object, and a ninth connection is refused.
  for (size_t i = 0; i < kMaxClients; ++i) {
    many.push_back(std::make_unique<Client>());
    EXPECT_TRUE(many.back()->Create("OrvaDesk.ORVAVersion").startsWith("/"));
  }
  Client oneMore;
  EXPECT_EQ(oneMore.Create("OrvaDesk.ORVAVersion").toStdString(), "org.freedesktop.DBus.Error.LimitsExceeded");
  // Destroying the clients closes their connections. The test ends only once the door counts none
  // left, as the next test's SetUp also requires.
  many.clear();
  oneMore.Close();
  EXPECT_TRUE(WaitFor([] { return g_door->ClientCount() == 0; }));
}

namespace {
// A file chooser that waits until the test lets it answer.
class WaitingUI : public CORVAScriptedUI {
 public:
  // entered tells the test that the dialog is open, and release lets the dialog return. A promise
  // can be set only once, so one WaitingUI serves a single dialog.
  std::promise<void> entered, release;
  bool ChooseFile(ORVA_FILE_DIALOG&, std::string& strPath) override {
    entered.set_value();
    release.get_future().wait();
    strPath = "/chosen/file.txt";
    return true;
  }
};
}  // namespace

TEST_F(Door, AClientInADialogStallsNoOtherClient) {
  auto ui = std::make_shared<WaitingUI>();
  auto previous = SetOrvaUserInterface(ui);
  Client a, b;
  QString sf = a.Create("OrvaDesk.ORVAStreamFactory");
  // The call is DISPID 3, flags 1, with the two wrapped arguments "Pick" and an empty text, which
  // open the file chooser.
  QVariantList args = {3, 1u, QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(QString("Pick"))),
                                                               QVariant::fromValue(QDBusVariant(QString("")))})};
  QDBusMessage m = QDBusMessage::createMethodCall(kName, sf, kDispatch, "Invoke");
  m.setArguments(args);
  // Sent asynchronously so that this thread can go on. The 60-second timeout outlasts the dialog.
  QDBusPendingCall pending = a.Conn().asyncCall(m, 60000);
  ASSERT_EQ(ui->entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // While A waits in the dialog, B is served.
  QString v = b.Create("OrvaDesk.ORVAVersion");
  EXPECT_EQ(b.Invoke(v, 1, ORVA_DISPATCH_METHOD).result.toString().toStdString(), ORVA_VERSION_TEXT);
  // A's call is still waiting in the dialog while B's calls have already completed.
  EXPECT_FALSE(pending.isFinished());
  ui->release.set_value();
  pending.waitForFinished();
  QDBusMessage reply = pending.reply();
  ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
  // The chosen path comes back as the call's return value once the dialog is released.
  EXPECT_EQ(Unwrap(reply.arguments().at(1)).toString(), "/chosen/file.txt");
  SetOrvaUserInterface(previous);
}

namespace {
// Records every DeviceEvent delivered to its slot. Q_OBJECT and the moc include at the end of the
// file make the slot usable by the string-based connect.
class EventCatcher : public QObject {
  Q_OBJECT
 public:
  std::vector<std::tuple<uint, uint, QString>> events;
 public slots:
  void DeviceEvent(uint type, uint index, const QString& label) { events.emplace_back(type, index, label); }
};
}  // namespace

TEST_F(Door, EventsReachTheObjectsClientOnly) {
  Client a, b;
  QString path = a.Create("OrvaDesk.ORVAVersion");
  EventCatcher forA, forB;
  // Both clients subscribe to this path's signal without filtering on the sender, but only A owns
  // the object.
  ASSERT_TRUE(a.Conn().connect(QString(), path, kDispatch, "DeviceEvent", &forA, SLOT(DeviceEvent(uint, uint, QString))));
  ASSERT_TRUE(b.Conn().connect(QString(), path, kDispatch, "DeviceEvent", &forB, SLOT(DeviceEvent(uint, uint, QString))));
  auto obj = std::dynamic_pointer_cast<CORVADispatchObject>(g_door->FindInstance(path.toStdString()));
  ASSERT_TRUE(obj);
  // Fires through the instance that the door itself holds for this path, so the door decides who
  // receives the signal.
  obj->FireEvent("DeviceEvent", {CORVAVariant::UI4(1), CORVAVariant::UI4(0), CORVAVariant::Text("OrvaDesk Demo")});
  ASSERT_TRUE(WaitFor([&] { return !forA.events.empty(); }));
  EXPECT_EQ(forA.events[0], std::make_tuple(1u, 0u, QString("OrvaDesk Demo")));
  // Waits a fixed 300 ms to give a misdirected signal time to arrive before B's list is checked.
  WaitFor([] { return false; }, 300);
  EXPECT_TRUE(forB.events.empty());
  // A released instance fires no more.
  a.Call(path, kDispatch, "Release");
  obj->FireEvent("DeviceEvent", {CORVAVariant::UI4(2), CORVAVariant::UI4(0), CORVAVariant::Text("")});
  WaitFor([] { return false; }, 300);
  // Only the first event was received; the one fired after Release reached no one.
  EXPECT_EQ(forA.events.size(), 1u);
}

TEST_F(Door, ThePythonClientReadsLikeTheObjectModel) {
  const std::string file = MakeTempDir("py") + "/out.txt";
  const std::string tsr = Base64Of("cat '" + orva::testing::TestPkiDir() + "/ts/rsa-sha256.tsr'");
  // The expected output follows the certificate table: DigestAlg prints as 16384, which is 0x4000,
  // and KeyUsage as 1. The client raises AutomationError with member and hresult for failing
  // calls, and AttributeError for unknown members and for assignment to read-only properties.
  const std::string script =
      "import orvadesk\n"
      "cert = orvadesk.create('OrvaDesk.ORVACertificate')\n"
      "cert.FromString('" + CertB64("sm2-sign") + "')\n"
      "print(cert.SN, cert.KeyType, cert.KeyUsage, cert.DigestAlg)\n"
      "print(cert.Subject)\n"
      "print(cert.get_UserNode('CN'), cert.get_ExtensionByOid('2.5.29.15'))\n"
      "print(cert.ValidFrom, cert.ValidUntil)\n"
      "h = cert.GetCertObj()\n"
      "other = orvadesk.create('OrvaDesk.ORVACertificate.1')\n"
      "other.SetCertObj(h)\n"
      "print('bound', other.SN == cert.SN, h != 0)\n"
      "try:\n"
      "    other.SetCertObj(0)\n"
      "except orvadesk.AutomationError as e:\n"
      "    print('SetCertObj', hex(e.hresult))\n"
      "ts = orvadesk.create('{513FC137-BEFF-42F4-B1BA-18B94A0B9879}')\n"
      "ts.FromString('" + tsr + "')\n"
      "ts.Verify('')\n"
      "print('verified', ts.LocalTime, ts.messageImprintAlg)\n"
      "try:\n"
      "    ts.verifyWithDigest('AAAA', 0, '')\n"
      "except orvadesk.AutomationError as e:\n"
      "    print(e.member, hex(e.hresult))\n"
      "sf = orvadesk.create('OrvaDesk.ORVAStreamFactory')\n"
      "with sf.GetFileStream('" + file + "', 2) as s:\n"
      "    sf.WriteStream(s, 'aGVsbG8=', True)\n"
      "    sf.CloseStream(s)\n"
      "print(sf.ReadFile('" + file + "'))\n"
      "try:\n"
      "    cert.NoSuchMember\n"
      "except AttributeError:\n"
      "    print('no such member')\n"
      "try:\n"
      "    cert.SN = 'x'\n"
      "except AttributeError:\n"
      "    print('read-only')\n";
  std::string out;
  ASSERT_EQ(bus::RunPython(g_bus->Address(), script, out), 0) << out;
  EXPECT_EQ(out,
            "1001 2 1 16384\n"
            "C=CN, S=Beijing, L=Haidian, O=OrvaDesk Test, OU=Users, CN=张三, E=zhangsan@example.test\n"
            "张三 192\n"
            "2024-01-01 2050-01-01\n"
            "bound True True\n"
            "SetCertObj 0x81000004\n"
            "verified 2026-06-01 20:00:00 2048\n"
            "verifyWithDigest 0x82000001\n"
            "aGVsbG8=\n"
            "no such member\n"
            "read-only\n");
}

TEST_F(Door, ValuesNeverReachTheLog) {
  const std::string secret = "PIN-4711-never-logged";
  std::string out;
  // The secret text is passed twice through the raw invoke of DISPID 9. The call fails with
  // 0x8100000B, printed in decimal as 2164260875. The log records the DISPID, flags, interface and
  // hresult, but neither argument.
  ASSERT_EQ(bus::RunPython(g_bus->Address(),
                           "import orvadesk\n"
                           "ts = orvadesk.create('OrvaDesk.ORVATimestamp')\n"
                           "print(ts.invoke(9, 1, '" + secret + "', 0, 0x800, '', '" + secret + "', '')[0])\n",
                           out),
            0)
      << out;
  EXPECT_EQ(out, "2164260875\n");  // 0x8100000B: no token
  std::string log = LogText();
  EXPECT_NE(log.find("Invoke(9, 1) of IORVATimestamp: hr=0x8100000b"), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(Door, AnotherUserIsRefused) {
  int uid = 0, gid = 0;
  // Runs the dbus Python bindings as the other user through setpriv. Both CreateObject calls are
  // denied, no instance is made, and the log names the refused uid. The test is skipped unless the
  // process runs as root.
  if (!bus::OtherUser(uid, gid)) GTEST_SKIP() << "switching users needs root";
  size_t before = g_door->InstanceCount();
  std::string out;
  bus::RunPython(g_bus->Address(),
                 "import dbus\n"
                 "bus = dbus.SessionBus()\n"
                 "f = dbus.Interface(bus.get_object('org.orva.OrvaDesk', '/org/orva/OrvaDesk', introspect=False),\n"
                 "                   'org.orva.OrvaDesk.Factory')\n"
                 "for i in range(2):\n"
                 "    try:\n"
                 "        print(f.CreateObject('OrvaDesk.ORVAVersion'))\n"
                 "    except dbus.DBusException as e:\n"
                 "        print(e.get_dbus_name())\n",
                 out,
                 {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"});
  EXPECT_EQ(out, "org.freedesktop.DBus.Error.AccessDenied\norg.freedesktop.DBus.Error.AccessDenied\n");
  EXPECT_EQ(g_door->InstanceCount(), before);
  EXPECT_NE(LogText().find("of uid " + std::to_string(uid)), std::string::npos);
}

#include "DBusDoorTests.moc"
