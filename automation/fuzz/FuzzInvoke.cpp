// Fuzz entry point: sequences of IDispatch::Invoke calls with arguments of every automation
// type on one object of a class, as a hostile script would make them.
//
// Input: one byte choosing the class (version, certificate, time-stamp, stream factory),
// then calls, each: DISPID byte, flags byte, argument count byte, and the arguments, each a
// type tag and its payload:
//   0 empty  1 null  2 I4 (4 bytes)  3 UI4 (4 bytes)  4 bool (1 byte)  5 text (2-byte length,
//   UTF-8 bytes)  6 double (8 bytes)  7 the object itself  8 a memory stream  9 "missing"
//   10 I8 (8 bytes)  11 no object
// The stream factory serves a web origin that was granted nothing, so every path is refused
// before it is touched; home, settings and XDG folders point into a private temporary
// folder. The certificate's checks against revocation lists are left out (they would go to
// the addresses a fuzzed certificate names).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "automation/ORVAClassFactory.h"
#include "foundation/Stream.h"

namespace {

void IsolateOnce() {
  static bool done = [] {
    char tmpl[] = "/tmp/orva-fuzz-XXXXXX";
    const char* root = ::mkdtemp(tmpl);
    if (root == nullptr) std::abort();
    static std::string rootDir = root;
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                            "ORVADESK_MACHINE_DIR", "ORVADESK_USER_DIR"}) {
      std::string dir = rootDir + "/" + var;
      std::filesystem::create_directories(dir);
      ::setenv(var, dir.c_str(), 1);
    }
    ::unsetenv("ORVADESK_UI_SCRIPT");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(rootDir, ec);
    });
    return true;
  }();
  (void)done;
}

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  bool Empty() const { return m_i >= m_n; }
  uint8_t Byte() { return m_i < m_n ? m_p[m_i++] : 0; }
  uint64_t Bytes(size_t k) {
    uint64_t v = 0;
    for (size_t i = 0; i < k; ++i) v |= static_cast<uint64_t>(Byte()) << (8 * i);
    return v;
  }
  std::string Text() {
    size_t len = static_cast<size_t>(Bytes(2));
    len = std::min(len, m_n - std::min(m_i, m_n));
    std::string s(reinterpret_cast<const char*>(m_p + m_i), len);
    m_i += len;
    return s;
  }

 private:
  const uint8_t* m_p;
  size_t m_n, m_i = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IsolateOnce();
  static const char* kClasses[] = {"OrvaDesk.ORVAVersion", "OrvaDesk.ORVACertificate", "OrvaDesk.ORVATimestamp",
                                   "OrvaDesk.ORVAStreamFactory"};
  Reader in(data, size);
  ORVA_CALLER caller;
  caller.ulClientId = 1;
  caller.origin = "https://fuzz.invalid";
  ORVADispatchPtr obj;
  if (OrvaCreateObject(kClasses[in.Byte() % 4], caller, &obj) != 0) std::abort();
  bool bCertificate = &obj->Interface() == &g_IORVACertificate;
  for (int call = 0; call < 64 && !in.Empty(); ++call) {
    int32_t dispid = static_cast<int8_t>(in.Byte());
    uint16_t flags = static_cast<uint16_t>(in.Byte() & 0xF);
    size_t argc = in.Byte() % 9;
    std::vector<CORVAVariant> args;
    for (size_t i = 0; i < argc; ++i) {
      switch (in.Byte() % 12) {
        case 0: args.emplace_back(); break;
        case 1: args.push_back(CORVAVariant::Null()); break;
        case 2: args.push_back(CORVAVariant::I4(static_cast<int32_t>(in.Bytes(4)))); break;
        case 3: args.push_back(CORVAVariant::UI4(static_cast<uint32_t>(in.Bytes(4)))); break;
        case 4: args.push_back(CORVAVariant::Bool(in.Byte() & 1)); break;
        case 5: args.push_back(CORVAVariant::Text(in.Text())); break;
        case 6: {
          uint64_t bits = in.Bytes(8);
          double d;
          std::memcpy(&d, &bits, sizeof d);
          args.push_back(CORVAVariant::Double(d));
          break;
        }
        case 7: args.push_back(CORVAVariant::Object(obj, ORVA_VT_DISPATCH)); break;
        case 8:
          args.push_back(CORVAVariant::Object(std::make_shared<CORVAStreamObject>(
              std::make_shared<CMemoryStream>(std::vector<uint8_t>{'s', 't', 'r', 'e', 'a', 'm'}))));
          break;
        case 9: args.push_back(CORVAVariant::Error(ORVA_DISP_E_PARAMNOTFOUND)); break;
        case 10: args.push_back(CORVAVariant::Integer(ORVA_VT_I8, static_cast<int64_t>(in.Bytes(8)))); break;
        default: args.push_back(CORVAVariant::Object(nullptr)); break;
      }
    }
    // ValidType and IsVaild would fetch the revocation lists a fuzzed certificate names.
    if (bCertificate && (dispid == 16 || dispid == 25)) continue;
    CORVAVariant result;
    std::vector<CORVAVariant> out;
    uint32_t argErr = 0;
    uint32_t hr = obj->Invoke(dispid, flags, args, &result, &out, &argErr);
    if ((hr & 0xFFFF0000u) == 0x80020000u) continue;  // refused by the dispatch layer
    // What a member hands back has its declared type.
    if (const ORVA_MEMBER_DESC* m = obj->Interface().Find(dispid, flags)) {
      if (const ORVA_PARAM_DESC* r = m->Retval()) {
        uint32_t vt = OrvaVarTypeOfDeclared(r->type);
        if (vt != ORVA_VT_VARIANT && result.vt() != vt) std::abort();
      }
    }
  }
  return 0;
}
