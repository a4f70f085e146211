// The dispatch core: the member tables against the published type library, the argument
// conversions, Invoke and GetIDsOfNames with their failures, the class factory, the safety
// interface and the handle table.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "automation/ORVAClassFactory.h"
#include "automation/ORVAHandleTable.h"
#include "automation/ORVAStreamFactory.h"
#include "automation/ORVATypeLib.h"
#include "automation/ORVAVersion.h"
#include "certificates/X509Certificate.h"
#include "foundation/Stream.h"

namespace {

std::string KindText(uint16_t kind) {
  return kind == ORVA_DISPATCH_PROPERTYGET ? "property get" : kind == ORVA_DISPATCH_PROPERTYPUT ? "property put" : "method";
}

// One row of an interface's table as the type library's documentation writes it.
std::string Row(const ORVA_MEMBER_DESC& m) {
  std::string cell;
  for (const ORVA_PARAM_DESC& p : m.params) {
    // Parameters are joined with "; ", so the first one gets no leading separator.
    if (!cell.empty()) cell += "; ";
    // The branches are tested in order, so a parameter flagged as the return value prints as
    // "returns T" whatever its input flag says.
    if (p.IsRetval()) {
      cell += std::string("returns ") + p.type;
    } else if (!p.IsIn()) {
      // A parameter that is neither the return value nor an input prints as an out pointer, as
      // GetCertObj's pVal reads "out ULONG* pVal (not a return value)".
      cell += std::string("out ") + p.type + "* " + p.name + " (not a return value)";
    } else {
      // An empty name prints as "(unnamed)", which is how the put of Label shows its single BSTR.
      cell += std::string(p.type) + " " + (p.name[0] ? p.name : "(unnamed)");
      if (p.IsOptional()) {
        // A null default and an empty default both print as "empty text", so UnLockPIN's
        // bstrNewPIN reads "(optional, default empty text)" while EnumDevices' ulForceUpdate reads
        // "(optional, default 0)".
        std::string def = p.defaultValue ? p.defaultValue : "";
        cell += " (optional, default " + (def.empty() ? std::string("empty text") : def) + ")";
      }
    }
  }
  // A member with no parameters at all, such as RegistToIE, gets "none", so the last column is
  // never blank.
  if (cell.empty()) cell = "none";
  // The columns are DISPID, kind, name and parameters, separated by " | "; the golden text must
  // match this spacing exactly.
  return std::to_string(m.dispid) + " | " + KindText(m.kind) + " | " + m.name + " | " + cell;
}

std::string Table(const ORVA_INTERFACE_DESC& d) {
  std::string s;
  // Every row ends in a newline, so each golden raw string must also end with one before its
  // closing delimiter. Members appear in the order the descriptor stores them, which is why both
  // entries for DISPID 5 sit next to each other.
  for (const auto& m : d.members) s += Row(m) + "\n";
  return s;
}

}  // namespace

TEST(TypeLibrary, MemberTablesEqualThePublishedOnes) {
  // Each entry pairs a descriptor with its expected table text. The array order must match
  // OrvaInterfaces(), because both position and pointer are compared.
  struct Golden {
    const ORVA_INTERFACE_DESC* desc;
    const char* text;
  } golden[] = {
      {&g_IORVADeviceEnum, R"(1 | method | EnumDevices | ULONG ulDevType; ULONG ulForceUpdate (optional, default 0)
2 | property get | Count | returns ULONG
3 | method | get_Item | ULONG ulIndex; IORVADevice* pIDevice
4 | method | AddHandler | IDispatch* pIDeventDisp
5 | method | RemoveHandler | IDispatch* pIDeventDisp
)"},
      {&g_IORVADevice, R"(1 | method | SetObject | ULONG ulHandle
2 | property get | DevStatus | returns ULONG
3 | property get | IsDefaultPIN | returns VARIANT_BOOL
4 | property get | SN | returns BSTR
5 | property get | Label | returns BSTR
5 | property put | Label | BSTR (unnamed)
6 | property get | Manufacturer | returns BSTR
7 | method | Initiliaze | BSTR bstrAuthCode; BSTR bstrUserPIN; BSTR bstrLabel
8 | method | ChangePIN | ULONG ulPINType; BSTR bstrOldPIN; BSTR bstrNewPIN; returns ULONG
9 | method | UnLockPIN | BSTR bstrAuthCode; BSTR bstrNewPIN (optional, default empty text)
10 | method | GenCertRequest | ULONG ulType; VARIANT_BOOL bGenKeyPair; ULONG ulBits; BSTR btrSubjectName; returns BSTR
11 | method | ImportDualCertAndKeyPair | ULONG ulType; BSTR bstrSignCert; BSTR bstrExchCert; BSTR bstrKeyPair; BSTR bstrAuthCode
12 | method | ImportDualCert | ULONG ulType; BSTR bstrSignCert; BSTR bstrExchCert; BSTR bstrAuthCode
13 | method | ImportCert | ULONG ulType; VARIANT_BOOL vbIsSign; BSTR bstrCert
14 | method | ImportPfxCert | ULONG ulType; VARIANT_BOOL vbIsSign; BSTR bstrCert; BSTR bstrAuthCode
15 | method | ImportKeyPair | ULONG ulType; BSTR bstrEncyptedKeyPair; ULONG ulSymmAlgId; BSTR bstrSymmKeyCipher; BSTR bstrAuthCode
16 | method | ImportEncryptedLRA | BSTR bstrLraCipher; BSTR bstrAuthCode
17 | property get | CertificateCount | returns ULONG
18 | method | get_Certificate | ULONG ulIndex; IORVACertificate* pICertificate
19 | method | ImportUpgradedCertsAndKeyPair | ULONG ulOldAlg; ULONG ulNewAlg; BSTR bstrSignCert; BSTR bstrExchCert; BSTR bstrEncyptedKeyPair; ULONG ulSymmAlgId; BSTR bstrSymmKeyCipher; BSTR bstrAuthCode
20 | method | Encrypt | VARIANT plainContent; ULONG ulEncodingType; IORVACertificate* pICertificate; ULONG ulEnvelopedType; IORVAEnvelopedData* pIEnveloedData
21 | method | Decrypt | ULONG ulAlgs; VARIANT cipherContent; ULONG ulEncodingType; VARIANT varOutStream; returns BSTR
22 | method | Sign | ULONG ulType; VARIANT data; ULONG ulEncodingType; BSTR bstrDesc; ULONG ulSignType; ULONG ulSignFlags; IORVASignedData* pISingedData
23 | method | Verify | VARIANT data; ULONG ulEncodingType; BSTR bstrSignature; BSTR bstrDesc; IORVACertificate* pICertificate; returns VARIANT_BOOL
24 | method | GenAuthReqCode | ULONG ulAuthType; returns BSTR
25 | method | VerifyPIN | ULONG ulPINType; BSTR bstrPIN; returns ULONG
26 | method | DeleteContainer | BSTR bstrName; VARIANT_BOOL vbDelEmptyContainer
27 | method | EncryptEx | VARIANT plainContent; ULONG ulCharset; BSTR bstrCert; ULONG ulSymmAlg; ULONG ulPadding; ULONG ulEnveloped; ULONG ulEncode; IORVAEnvelopedData* pIEnvelopedData
28 | method | DecryptEx | ULONG ulAlgs; VARIANT cipherContent; ULONG ulCharset; ULONG ulPadding; ULONG ulEnveloped; ULONG ulEncode; VARIANT varOutStream; returns BSTR
29 | method | SignDigest | ULONG ulAlg; BSTR bstrDigest; ULONG ulDigestAlg; ULONG ulSignType; ULONG ulSignFlags; IORVASignedData* pISingedData
30 | method | VerifyDigest | BSTR bstrDigest; ULONG ulDigestAlg; BSTR bstrSignature; IORVACertificate* pICertificate; returns VARIANT_BOOL
31 | method | Validation | ULONG ulAsymmAlg; ULONG ulUsage; BSTR bstrContent
32 | method | GenCertRequestEx | ULONG ulType; VARIANT_BOOL bGenKeyPair; ULONG ulBits; BSTR btrSubjectName; BSTR btrPIN; returns BSTR
)"},
      {&g_IORVACertificate, R"(1 | method | SetCertObj | ULONG ulHandle
2 | method | GetCertObj | out ULONG* pVal (not a return value)
3 | property get | SN | returns BSTR
4 | property get | KeyType | returns ULONG
5 | property get | KeyUsage | returns ULONG
6 | property get | Issuer | returns BSTR
7 | property get | ValidFrom | returns BSTR
8 | property get | ValidUntil | returns BSTR
9 | property get | Subject | returns BSTR
10 | property get | KeyIdentifier | returns BSTR
11 | property get | OrgCode | returns BSTR
12 | property get | Container | returns BSTR
13 | property get | IsRegisted | returns VARIANT_BOOL
14 | method | RegistToIE | none
15 | method | UnregistFromIE | none
16 | property get | ValidType | returns ULONG
17 | method | FromString | BSTR bstrCert
18 | method | ToString | returns BSTR
19 | method | OpenViewDialog | ULONG hwndParent (optional, default 0)
20 | property get | CertType | returns ULONG
21 | property get | BrNo | returns BSTR
22 | property get | SSNo | returns BSTR
23 | property get | IDCardNo | returns BSTR
24 | method | get_ExtensionByOid | BSTR bstrID; returns VARIANT
25 | method | IsVaild | ULONG ulVerifyFlags; returns ULONG
26 | method | get_IssuerNode | BSTR bstrNodeName; returns BSTR
27 | method | get_UserNode | BSTR bstrNodeName; returns BSTR
28 | property get | TaxCode | returns BSTR
29 | property get | DigestAlg | returns ULONG
30 | property get | USCCode | returns BSTR
)"},
      {&g_IORVAEnvelopedData, R"(1 | method | ToString | returns BSTR
2 | method | FromString | BSTR bstrCrypted
3 | method | put_Stream | IStream* pStream
4 | method | get_Stream | returns IStream*
5 | method | Encrypt | VARIANT vrPlainContent; ULONG ulEncodingType; IORVACertificate* pICertificate; ULONG ulEnvelopedType
6 | method | EncryptEx | VARIANT vrPlainContent; ULONG ulCharset; BSTR bstrCert; ULONG ulSymmAlg; ULONG ulPadding; ULONG ulEnveloped; ULONG ulEncode
)"},
      {&g_IORVASignedData, R"(1 | method | SetObj | ULONG ulHandle
2 | method | ToString | returns BSTR
3 | method | FromString | BSTR bstrSigned
4 | method | get_Content | ULONG ulEncodingType; returns BSTR
5 | method | get_Certificate | IORVACertificate* pICertificate
6 | property get | LocalTime | returns BSTR
7 | property get | AlgId | returns ULONG
8 | property get | type | returns ULONG
9 | method | Verify | VARIANT orgData; ULONG ulEncodingType; IORVACertificate* pICertificate; BSTR bstrDesc; returns VARIANT_BOOL
10 | method | VerifyDigest | BSTR bstrDigest; ULONG ulDigestAlg; IORVACertificate* pICertificate; returns VARIANT_BOOL
)"},
      {&g_IORVAStreamFactory, R"(1 | method | GetFileStream | BSTR bstrFilePath; ULONG ulFlags; returns IStream*
2 | method | GetHttpStream | BSTR bstrHttpUrl; ULONG ulFlags; returns IStream*
3 | method | OpenFileDialog | BSTR bstrCaption; BSTR bstrFilter; returns BSTR
4 | method | OpenPathDialog | BSTR bstrCaption; BSTR bstrDefault; returns BSTR
5 | method | ReadStream | IStream* pStream; returns BSTR
6 | method | WriteStream | IStream* pStream; BSTR bstrContent; VARIANT_BOOL vbInBinary (optional, default 0)
7 | method | CloseStream | IStream* pStream
8 | method | ReadFile | BSTR bstrFilePath; returns BSTR
9 | method | WriteFile | BSTR bstrFilePath; BSTR bstrContent; VARIANT_BOOL vbInBinary (optional, default 0)
10 | method | DestroyFile | BSTR bstrFilePath
11 | method | CreateFolder | BSTR bstrFolder
12 | method | OpenFolder | BSTR bstrFolder
13 | method | DestroyFolder | BSTR bstrFolder
)"},
      {&g_IORVAVersion, R"(1 | method | GetVersion | returns BSTR
2 | method | GetUserOption | ULONG ulType; returns ULONG
3 | method | SetUserOption | ULONG ulType; ULONG ulVal
)"},
      {&g_IORVATimestamp, R"(1 | method | FromString | BSTR bstrTimeStamp
2 | property get | LocalTime | returns BSTR
3 | property get | messageImprint | returns BSTR
4 | property get | messageImprintAlg | returns ULONG
5 | property get | certificate | returns BSTR
6 | property get | signature | returns BSTR
7 | method | Verify | BSTR bstrSrvCert
8 | method | verifyWithDigest | BSTR bstrDigest; ULONG ulDigestAlg; BSTR bstrSrvCert
9 | method | verifyWithMessage | BSTR bstrMessage; ULONG ulCharset; ULONG ulDigestAlg; BSTR bstrSrvCert; BSTR bstrUsrID; BSTR bstrUsrCert
10 | method | verifyWithFile | BSTR bstrFilePath; ULONG ulDigestAlg; BSTR bstrSrvCert; BSTR bstrUsrID; BSTR bstrUsrCert
11 | method | signWithDigest | BSTR bstrService; BSTR bstrDigest; ULONG ulDigestAlg
12 | method | signWithMessage | BSTR bstrService; BSTR bstrMessage; ULONG ulCharset; ULONG ulDigestAlg; BSTR bstrUsrID; BSTR bstrUsrCert
13 | method | signWithFile | BSTR bstrService; BSTR bstrFilePath; ULONG ulDigestAlg; BSTR bstrUsrID; BSTR bstrUsrCert
14 | method | ToString | returns BSTR
)"},
  };
  // The count is asserted first so the indexed loop below cannot read past either list.
  ASSERT_EQ(OrvaInterfaces().size(), std::size(golden));
  for (size_t i = 0; i < std::size(golden); ++i) {
    // Identity is checked by address, not by content, so OrvaInterfaces() must hand out the same
    // global descriptors that the classes point to.
    EXPECT_EQ(OrvaInterfaces()[i], golden[i].desc);
    // On a mismatch the interface name is streamed, so the failing table can be told apart.
    EXPECT_EQ(Table(*golden[i].desc), golden[i].text) << golden[i].desc->name;
  }
  // SignDigest sits at DISPID 0x1d, and the put of Label shares DISPID 5 with its get.
  EXPECT_STREQ(g_IORVADevice.Find(0x1d, ORVA_DISPATCH_METHOD)->name, "SignDigest");
  EXPECT_EQ(g_IORVADevice.Find(5, ORVA_DISPATCH_PROPERTYPUT)->kind, ORVA_DISPATCH_PROPERTYPUT);
  // Find takes a mask of kinds. Asking for method or get at DISPID 5 lands on the get of Label,
  // never on the put that shares its DISPID.
  EXPECT_EQ(g_IORVADevice.Find(5, ORVA_DISPATCH_METHOD | ORVA_DISPATCH_PROPERTYGET)->kind, ORVA_DISPATCH_PROPERTYGET);
}

TEST(TypeLibrary, IdentifiersClassesAndHelpStrings) {
  const ORVA_TYPELIB_DESC& lib = OrvaTypeLib();
  EXPECT_STREQ(lib.name, "OrvaDeskLib");
  EXPECT_STREQ(lib.helpString, "OrvaDesk 1.0 Type Library");
  // The expected texts are uppercase and braced, which is the form the comparison needs from
  // OrvaGuidToString.
  EXPECT_EQ(OrvaGuidToString(lib.libid), "{D62C8A0A-25ED-44D9-B1E1-E76C05C779E4}");
  EXPECT_EQ(lib.wMajorVersion, 1);
  EXPECT_EQ(lib.wMinorVersion, 0);
  EXPECT_EQ(lib.lcid, 0x409u);

  // Rows follow the order of OrvaClasses(), since the loop below pairs them by index.
  struct Row {
    const char* cls;
    const char* clsid;
    const char* iface;
    const char* iid;
    const char* classHelp;  // null: none
    const char* ifaceHelp;
    uint32_t script;
    bool served;
  } rows[] = {
      {"ORVADeviceEnum", "{B96D37A8-2B49-4690-8C59-D11780067EBB}", "IORVADeviceEnum",
       "{C4B579CE-DF9A-442A-B436-30A34070260C}", "ORVADeviceEnum Class", "IORVADeviceEnum Interface", 102, true},
      {"ORVADevice", "{BE0A2408-52A1-4EE2-BBB8-7CEB96FC3DDF}", "IORVADevice", "{A7D21DB1-E7C0-48D1-A582-3EF5063775CF}",
       "ORVADevice Class", "IORVADevice Interface", 103, true},
      {"ORVACertificate", "{E06F4F19-2F27-485D-932A-6D7089F2AF5F}", "IORVACertificate",
       "{77E466D9-A9AD-4B2B-A186-3A140FC85F76}", "ORVACertificate Class", "IORVACertificate Interface", 104, true},
      {"ORVAEnvelopedData", "{F58138A8-FAFB-4C26-949F-64797ADC18D7}", "IORVAEnvelopedData",
       "{EC169D6F-CAC2-4E13-A6BE-ACE48109E774}", "ORVAEnvelopedData Class", "IORVAEnvelopedData Interface", 105, true},
      {"ORVASignedData", "{F2627D18-90F4-41F0-B79F-E8B02EDC2112}", "IORVASignedData",
       "{D8B0BCA3-0A6F-42E1-87B5-AFB71A91B287}", "ORVASignedData Class", "IORVASignedData Interface", 106, true},
      {"ORVAStreamFactory", "{41E521A0-5AA5-49B6-BB56-E556BE624E49}", "IORVAStreamFactory",
       "{89A78E3C-AD6D-4A4B-863E-130666C76E58}", "ORVAStreamFactory Class", "IORVAStreamFactory Interface", 108, true},
      {"ORVAVersion", "{1874D4D1-0400-46CE-B7B8-52BCB2893D6B}", "IORVAVersion", "{38BAB74E-8344-41D6-8D46-A218EE414985}",
       "ORVAVersion Class", nullptr, 109, true},
      {"ORVATimestamp", "{513FC137-BEFF-42F4-B1BA-18B94A0B9879}", "IORVATimestamp",
       "{EAC06332-070F-4983-81BA-C35A23BA96F1}", nullptr, nullptr, 110, true},
  };
  ASSERT_EQ(OrvaClasses().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const ORVA_CLASS_DESC& c = OrvaClasses()[i];
    const Row& r = rows[i];
    EXPECT_STREQ(c.name, r.cls);
    EXPECT_EQ(OrvaGuidToString(c.clsid), r.clsid);
    EXPECT_STREQ(c.pInterface->name, r.iface);
    EXPECT_EQ(OrvaGuidToString(c.pInterface->iid), r.iid);
    // A null help string on either side is turned into "(none)" before comparing. This tells
    // absent from present help text without dereferencing null.
    EXPECT_EQ(c.helpString ? std::string(c.helpString) : "(none)", r.classHelp ? r.classHelp : "(none)") << r.cls;
    EXPECT_EQ(c.pInterface->helpString ? std::string(c.pInterface->helpString) : "(none)",
              r.ifaceHelp ? r.ifaceHelp : "(none)")
        << r.cls;
    EXPECT_EQ(c.ulRegistryScript, r.script);
    // The ProgId is "OrvaDesk." plus the class name, and the versioned form appends ".1". The
    // class factory test below expects both forms to resolve.
    EXPECT_EQ(c.ProgId(), std::string("OrvaDesk.") + r.cls);
    EXPECT_EQ(c.VersionedProgId(), std::string("OrvaDesk.") + r.cls + ".1");
    // Every row expects the class to be served. Later loops still check OrvaIsClassServed, so a
    // class marked otherwise is skipped rather than failing creation.
    EXPECT_EQ(OrvaIsClassServed(c), r.served) << r.cls;
  }
}

TEST(TypeLibrary, EveryServedClassBindsEachMemberWithTheDeclaredTypes) {
  for (const auto& c : OrvaClasses()) {
    if (!OrvaIsClassServed(c)) continue;
    // Each class is created through its ProgId. Its dispatch map then reports a problem if any
    // table member lacks a bound function or is bound with other parameter types; the empty string
    // means none was found.
    ORVADispatchPtr obj;
    ASSERT_EQ(OrvaCreateObject(c.ProgId(), {}, &obj), 0u);
    EXPECT_EQ(obj->DispatchMap().Problem(), "") << c.name;
    // The object must report the very descriptor its class lists, compared by address.
    EXPECT_EQ(&obj->Interface(), c.pInterface);
  }
  // A class whose functions do not fit its table is told apart.
  CORVADispatchMap wrongTypes(g_IORVAVersion, {OrvaBind(1, ORVA_DISPATCH_METHOD, &CORVAVersion::SetUserOption),
                                               OrvaBind(2, ORVA_DISPATCH_METHOD, &CORVAVersion::GetUserOption),
                                               OrvaBind(3, ORVA_DISPATCH_METHOD, &CORVAVersion::SetUserOption)});
  // Problem() names only the first mismatch in table order. DISPID 1 (GetVersion) is bound to
  // SetUserOption, so GetVersion is named even though DISPID 2 is also bound to the wrong
  // function.
  EXPECT_EQ(wrongTypes.Problem(), "IORVAVersion::GetVersion takes parameters of other types");
  CORVADispatchMap missing(g_IORVAVersion, {OrvaBind(1, ORVA_DISPATCH_METHOD, &CORVAVersion::GetVersion)});
  // With only DISPID 1 bound, GetVersion passes because its binding matches. The first table
  // member with no binding is GetUserOption at DISPID 2, and that is the one named.
  EXPECT_EQ(missing.Problem(), "IORVAVersion::GetUserOption is not bound");
}

TEST(Variant, ConversionsFollowThePlatform) {
  // The object serves only as the payload of the object variants in the rows.
  auto obj = std::make_shared<CORVAVersion>();
  struct Row {
    const char* what;
    CORVAVariant in;
    uint32_t vt;
    uint32_t hr;
    // want is left default in rows that expect a failure, since it is never compared there.
    CORVAVariant want;
  } rows[] = {
      {"empty to ULONG", CORVAVariant(), ORVA_VT_UI4, 0, CORVAVariant::UI4(0)},
      {"null to ULONG", CORVAVariant::Null(), ORVA_VT_UI4, ORVA_DISP_E_TYPEMISMATCH, {}},
      {"I4 5", CORVAVariant::I4(5), ORVA_VT_UI4, 0, CORVAVariant::UI4(5)},
      {"I4 -1 does not fit", CORVAVariant::I4(-1), ORVA_VT_UI4, ORVA_DISP_E_OVERFLOW, {}},
      {"I8 2^32 does not fit", CORVAVariant::Integer(ORVA_VT_I8, 4294967296LL), ORVA_VT_UI4, ORVA_DISP_E_OVERFLOW, {}},
      {"I8 2^32-1", CORVAVariant::Integer(ORVA_VT_I8, 4294967295LL), ORVA_VT_UI4, 0, CORVAVariant::UI4(0xFFFFFFFF)},
      {"UI8 above INT64_MAX", CORVAVariant::Integer(ORVA_VT_UI8, -1), ORVA_VT_UI4, ORVA_DISP_E_OVERFLOW, {}},
      {"UI1 200", CORVAVariant::Integer(ORVA_VT_UI1, 200), ORVA_VT_UI4, 0, CORVAVariant::UI4(200)},
      {"text 42 with blanks", CORVAVariant::Text("  42 "), ORVA_VT_UI4, 0, CORVAVariant::UI4(42)},
      {"text +7", CORVAVariant::Text("+7"), ORVA_VT_UI4, 0, CORVAVariant::UI4(7)},
      {"text 2.5 rounds to even", CORVAVariant::Text("2.5"), ORVA_VT_UI4, 0, CORVAVariant::UI4(2)},
      {"double 3.5 rounds to even", CORVAVariant::Double(3.5), ORVA_VT_UI4, 0, CORVAVariant::UI4(4)},
      {"text -3", CORVAVariant::Text("-3"), ORVA_VT_UI4, ORVA_DISP_E_OVERFLOW, {}},
      {"text 0x10", CORVAVariant::Text("0x10"), ORVA_VT_UI4, ORVA_DISP_E_TYPEMISMATCH, {}},
      {"empty text", CORVAVariant::Text(""), ORVA_VT_UI4, ORVA_DISP_E_TYPEMISMATCH, {}},
      {"true to ULONG", CORVAVariant::Bool(true), ORVA_VT_UI4, ORVA_DISP_E_OVERFLOW, {}},
      {"false to ULONG", CORVAVariant::Bool(false), ORVA_VT_UI4, 0, CORVAVariant::UI4(0)},
      {"true to LONG", CORVAVariant::Bool(true), ORVA_VT_I4, 0, CORVAVariant::I4(-1)},
      {"object to ULONG", CORVAVariant::Object(obj), ORVA_VT_UI4, ORVA_DISP_E_TYPEMISMATCH, {}},
      {"I4 2 to bool", CORVAVariant::I4(2), ORVA_VT_BOOL, 0, CORVAVariant::Bool(true)},
      {"text TRUE to bool", CORVAVariant::Text("TRUE"), ORVA_VT_BOOL, 0, CORVAVariant::Bool(true)},
      {"text 0 to bool", CORVAVariant::Text("0"), ORVA_VT_BOOL, 0, CORVAVariant::Bool(false)},
      {"text yes to bool", CORVAVariant::Text("yes"), ORVA_VT_BOOL, ORVA_DISP_E_TYPEMISMATCH, {}},
      {"empty to bool", CORVAVariant(), ORVA_VT_BOOL, 0, CORVAVariant::Bool(false)},
      {"UI4 to text", CORVAVariant::UI4(4294967295u), ORVA_VT_BSTR, 0, CORVAVariant::Text("4294967295")},
      {"I4 to text", CORVAVariant::I4(-12), ORVA_VT_BSTR, 0, CORVAVariant::Text("-12")},
      {"bool to text", CORVAVariant::Bool(false), ORVA_VT_BSTR, 0, CORVAVariant::Text("False")},
      {"empty to text", CORVAVariant(), ORVA_VT_BSTR, 0, CORVAVariant::Text("")},
      {"null to text", CORVAVariant::Null(), ORVA_VT_BSTR, ORVA_DISP_E_TYPEMISMATCH, {}},
      {"object to text", CORVAVariant::Object(obj), ORVA_VT_BSTR, ORVA_DISP_E_TYPEMISMATCH, {}},
      {"empty to object", CORVAVariant(), ORVA_VT_DISPATCH, 0, CORVAVariant::Object(nullptr, ORVA_VT_DISPATCH)},
      {"object to object", CORVAVariant::Object(obj), ORVA_VT_DISPATCH, 0, CORVAVariant::Object(obj, ORVA_VT_DISPATCH)},
      {"text to object", CORVAVariant::Text("x"), ORVA_VT_UNKNOWN, ORVA_DISP_E_TYPEMISMATCH, {}},
      {"anything to VARIANT", CORVAVariant::Text("x"), ORVA_VT_VARIANT, 0, CORVAVariant::Text("x")},
      {"to an unsupported type", CORVAVariant::I4(1), ORVA_VT_R8, ORVA_DISP_E_BADVARTYPE, {}},
  };
  // Worked cases from the rows: numbers are range-checked, not wrapped, so I4 -1 and I8 4294967296
  // overflow a ULONG while 4294967295 fits. Fractions round half to even, so 2.5 gives 2 and 3.5
  // gives 4. True converts as -1, which overflows a ULONG but gives -1 as a LONG.
  for (const Row& r : rows) {
    CORVAVariant out;
    // The result code is compared for every row. Text input takes surrounding blanks and a leading
    // "+", but "0x10" and empty text are type mismatches and "-3" overflows. Text to bool takes
    // "TRUE" and "0" but not "yes".
    EXPECT_EQ(OrvaChangeType(r.in, r.vt, out), r.hr) << r.what;
    if (r.hr == 0) {
      // The output is compared only on success. An empty source becomes the target's zero: 0,
      // false, empty text or a null dispatch object. A null source fails for both ULONG and BSTR.
      EXPECT_TRUE(out == r.want) << r.what;
    }
  }
}

TEST(Dispatch, InvokeConvertsArgumentsAndRefusesWhatCannotReachAMember) {
  // The Version object covers the ULONG members and the stream factory the stream-typed ones. The
  // stream wraps a memory stream so the writes can be read back after the loop.
  auto version = std::make_shared<CORVAVersion>();
  auto factory = std::make_shared<CORVAStreamFactory>();
  auto stream = std::make_shared<CORVAStreamObject>(std::make_shared<CMemoryStream>());
  // An error variant carrying param-not-found stands for an argument passed as missing. The
  // optional binary flag accepts it; a required ULONG refuses it.
  const CORVAVariant missing = CORVAVariant::Error(ORVA_DISP_E_PARAMNOTFOUND);
  struct Row {
    const char* what;
    // A raw pointer is enough here: the shared pointers above keep every object alive for the
    // whole loop.
    CORVADispatchObject* obj;
    int32_t dispid;
    uint16_t flags;
    // Arguments are in declared parameter order, first parameter first. For SetUserOption, text
    // "x" in position 1 fails with argErr 1, and a missing ulType in position 0 fails with argErr
    // 0.
    std::vector<CORVAVariant> args;
    uint32_t hr;
    uint32_t argErr;  // when the hr names an argument
  } rows[] = {
      {"unknown DISPID", version.get(), 9, ORVA_DISPATCH_METHOD, {}, ORVA_DISP_E_MEMBERNOTFOUND, 0},
      {"a method asked as a property", version.get(), 1, ORVA_DISPATCH_PROPERTYGET, {}, ORVA_DISP_E_MEMBERNOTFOUND, 0},
      {"a method with the script's flags 3", version.get(), 1, 3, {}, 0, 0},
      {"too many arguments", version.get(), 1, ORVA_DISPATCH_METHOD, {CORVAVariant::I4(1)}, ORVA_DISP_E_BADPARAMCOUNT, 0},
      {"a required argument left off", version.get(), 3, ORVA_DISPATCH_METHOD, {CORVAVariant::I4(1)},
       ORVA_DISP_E_BADPARAMCOUNT, 1},
      {"a required argument passed as missing", version.get(), 3, ORVA_DISPATCH_METHOD, {missing, CORVAVariant::I4(1)},
       ORVA_DISP_E_PARAMNOTOPTIONAL, 0},
      {"a negative ULONG", version.get(), 2, ORVA_DISPATCH_METHOD, {CORVAVariant::I4(-1)}, ORVA_DISP_E_OVERFLOW, 0},
      {"text that is no number", version.get(), 3, ORVA_DISPATCH_METHOD, {CORVAVariant::I4(1), CORVAVariant::Text("x")},
       ORVA_DISP_E_TYPEMISMATCH, 1},
      {"an object where a stream is declared", factory.get(), 7, ORVA_DISPATCH_METHOD,
       {CORVAVariant::Object(version, ORVA_VT_DISPATCH)}, ORVA_DISP_E_TYPEMISMATCH, 0},
      {"a stream where a stream is declared", factory.get(), 7, ORVA_DISPATCH_METHOD, {CORVAVariant::Object(stream)}, 0, 0},
      {"the optional binary flag left off", factory.get(), 6, ORVA_DISPATCH_METHOD,
       {CORVAVariant::Object(stream), CORVAVariant::Text("abc")}, 0, 0},
      {"the optional binary flag passed as missing", factory.get(), 6, ORVA_DISPATCH_METHOD,
       {CORVAVariant::Object(stream), CORVAVariant::Text("def"), missing}, 0, 0},
      {"the member's own failure comes back unchanged", factory.get(), 2, ORVA_DISPATCH_METHOD,
       {CORVAVariant::Text("http://127.0.0.1/"), CORVAVariant::UI4(1)}, ORVA_E_NOT_SUPPORTED, 0},
  };
  for (const Row& r : rows) {
    CORVAVariant result;
    // The sentinel 0xFFFF ensures that an argErr which Invoke never wrote cannot pass for the
    // expected 0 or 1.
    uint32_t argErr = 0xFFFF;
    // No out-parameter vector is passed, so these calls only exercise argument handling and the
    // result code.
    EXPECT_EQ(r.obj->Invoke(r.dispid, r.flags, r.args, &result, nullptr, &argErr), r.hr) << r.what;
    // argErr is compared only for results that name a single argument. For a wrong argument count,
    // the row's argErr value is not checked.
    if (r.hr == ORVA_DISP_E_TYPEMISMATCH || r.hr == ORVA_DISP_E_OVERFLOW || r.hr == ORVA_DISP_E_PARAMNOTOPTIONAL) {
      EXPECT_EQ(argErr, r.argErr) << r.what;
    }
  }
  // Both writes reached the stream as text: the default of the flag is "not binary".
  auto* mem = static_cast<CMemoryStream*>(OrvaStreamOf(stream).get());
  // Rows run top to bottom, so the first WriteStream appends "abc" and the second appends "def".
  EXPECT_EQ(std::string(mem->Data().begin(), mem->Data().end()), "abcdef");
}

TEST(Dispatch, ResultsAndOutParameters) {
  auto version = std::make_shared<CORVAVersion>();
  CORVAVariant result;
  // GetVersion takes no arguments and returns its text as a BSTR.
  ASSERT_EQ(version->Invoke(1, ORVA_DISPATCH_METHOD, {}, &result), 0u);
  EXPECT_EQ(result.vt(), ORVA_VT_BSTR);
  EXPECT_EQ(result.TextValue(), ORVA_VERSION_TEXT);
  // Both arguments are converted on the way in: text "2" becomes ULONG 2 and false becomes ULONG
  // 0, so option 2 is set to 0.
  ASSERT_EQ(version->Invoke(3, ORVA_DISPATCH_METHOD, {CORVAVariant::Text("2"), CORVAVariant::Bool(false)}, &result), 0u);
  EXPECT_EQ(result.vt(), ORVA_VT_EMPTY);  // no return value
  // The lookup by name ignores case, and reading option 2 back gives 0, the value just stored.
  ASSERT_EQ(version->InvokeByName("getuseroption", ORVA_DISPATCH_METHOD, {CORVAVariant::UI4(2)}, &result), 0u);
  EXPECT_TRUE(result == CORVAVariant::UI4(0));

  // GetCertObj's handle is an out parameter, not the return value.
  ORVADispatchPtr cert;
  ASSERT_EQ(OrvaCreateObject("OrvaDesk.ORVACertificate", {}, &cert), 0u);
  std::vector<CORVAVariant> out;
  // Out values land in the out vector, one entry per out parameter, while result stays empty. A
  // freshly created certificate object yields handle 0.
  ASSERT_EQ(cert->Invoke(2, ORVA_DISPATCH_METHOD, {}, &result, &out), 0u);
  EXPECT_EQ(result.vt(), ORVA_VT_EMPTY);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0] == CORVAVariant::UI4(0));
  // A failing member still hands back what it wrote, typed: an empty text here.
  EXPECT_EQ(cert->Invoke(3, ORVA_DISPATCH_PROPERTYGET, {}, &result), ORVA_E_INVALID_CALL);
  EXPECT_TRUE(result == CORVAVariant::Text(""));
}

TEST(Dispatch, GetIDsOfNames) {
  auto factory = std::make_shared<CORVAStreamFactory>();
  struct Row {
    // names[0] is a member name, and the rest are parameter names of that member. ids gets one
    // entry per name.
    std::vector<std::string> names;
    uint32_t hr;
    std::vector<int32_t> ids;
  } rows[] = {
      {{"ReadFile"}, 0, {8}},
      {{"READFILE"}, 0, {8}},
      {{"writefile", "bstrContent", "VBINBINARY"}, 0, {9, 1, 2}},
      {{"WriteFile", "nosuch"}, ORVA_DISP_E_UNKNOWNNAME, {9, -1}},
      {{"NoSuchMember", "bstrFilePath"}, ORVA_DISP_E_UNKNOWNNAME, {-1, -1}},
      {{}, 0, {}},
  };
  // Matching ignores case. Parameter IDs are zero-based positions in the member's list, so for
  // WriteFile bstrContent is 1 and vbInBinary is 2. An unknown name gets -1 and makes the call
  // return unknown-name. Once the member itself is unknown, every parameter name gets -1 too. An
  // empty list succeeds with no IDs.
  for (const Row& r : rows) {
    std::vector<int32_t> ids;
    EXPECT_EQ(factory->GetIDsOfNames(r.names, ids), r.hr);
    // ids is compared even on failure, so the -1 entries beside resolved IDs are part of what is
    // expected.
    EXPECT_EQ(ids, r.ids);
  }
}

TEST(ClassFactory, CreatesByProgIdOrClassIdentifier) {
  struct Row {
    const char* name;
    uint32_t hr;
    const char* iface;
  } rows[] = {
      {"OrvaDesk.ORVAVersion", 0, "IORVAVersion"},
      {"OrvaDesk.ORVAVersion.1", 0, "IORVAVersion"},
      {"orvadesk.orvaversion", 0, "IORVAVersion"},
      {"{1874D4D1-0400-46CE-B7B8-52BCB2893D6B}", 0, "IORVAVersion"},
      {"{1874d4d1-0400-46ce-b7b8-52bcb2893d6b}", 0, "IORVAVersion"},
      {"OrvaDesk.ORVATimestamp.1", 0, "IORVATimestamp"},
      {"OrvaDesk.ORVACertificate", 0, "IORVACertificate"},
      {"{41E521A0-5AA5-49B6-BB56-E556BE624E49}", 0, "IORVAStreamFactory"},
      {"1874D4D1-0400-46CE-B7B8-52BCB2893D6B", ORVA_REGDB_E_CLASSNOTREG, nullptr},
      {"ORVAVersion", ORVA_REGDB_E_CLASSNOTREG, nullptr},
      {"OrvaDesk.ORVAVersion.2", ORVA_REGDB_E_CLASSNOTREG, nullptr},
      {"OrvaDesk.ORVAVersion ", ORVA_REGDB_E_CLASSNOTREG, nullptr},
      {"", ORVA_REGDB_E_CLASSNOTREG, nullptr},
      {"{00000000-0000-0000-0000-000000000000}", ORVA_REGDB_E_CLASSNOTREG, nullptr},
      {"OrvaDesk.ORVADevice", 0, "IORVADevice"},
      {"OrvaDesk.ORVADeviceEnum.1", 0, "IORVADeviceEnum"},
      {"{F2627D18-90F4-41F0-B79F-E8B02EDC2112}", 0, "IORVASignedData"},
  };
  // A ProgId resolves with or without ".1" and in any case, and a braced CLSID in either case. A
  // CLSID without braces, the bare class name, another version suffix, a trailing space and empty
  // text all give class-not-registered.
  for (const Row& r : rows) {
    ORVADispatchPtr obj;
    EXPECT_EQ(OrvaCreateObject(r.name, {}, &obj), r.hr) << r.name;
    if (r.iface) {
      ASSERT_TRUE(obj) << r.name;
      EXPECT_STREQ(obj->Interface().name, r.iface);
    } else {
      // On failure the out pointer must stay null.
      EXPECT_FALSE(obj) << r.name;
    }
  }
  // The caller record passed at creation is kept by the object and read back unchanged through
  // Caller().
  ORVA_CALLER caller;
  caller.ulClientId = 7;
  caller.origin = "https://portal.example";
  ORVADispatchPtr obj;
  ASSERT_EQ(OrvaCreateObject("OrvaDesk.ORVAStreamFactory", caller, &obj), 0u);
  EXPECT_EQ(obj->Caller().ulClientId, 7u);
  EXPECT_EQ(obj->Caller().origin, "https://portal.example");
  // A null destination is refused with ORVA_E_POINTER rather than success.
  EXPECT_EQ(OrvaCreateObject("OrvaDesk.ORVAVersion", {}, nullptr), ORVA_E_POINTER);
}

TEST(ClassFactory, ObjectsCountWhileTheyLive) {
  // LiveObjects is a process-wide count, so the test compares against the count at its start
  // rather than against zero.
  size_t before = CORVADispatchObject::LiveObjects();
  {
    // Both pointers are released at the closing brace, which must bring the count back down by
    // two.
    ORVADispatchPtr a, b;
    ASSERT_EQ(OrvaCreateObject("OrvaDesk.ORVAVersion", {}, &a), 0u);
    ASSERT_EQ(OrvaCreateObject("OrvaDesk.ORVATimestamp", {}, &b), 0u);
    EXPECT_EQ(CORVADispatchObject::LiveObjects(), before + 2);
  }
  EXPECT_EQ(CORVADispatchObject::LiveObjects(), before);
}

TEST(ObjectSafety, EveryClassIsSafeForScriptingAndGuardsItsOptions) {
  for (const auto& c : OrvaClasses()) {
    if (!OrvaIsClassServed(c)) continue;
    ORVADispatchPtr obj;
    ASSERT_EQ(OrvaCreateObject(c.ProgId(), {}, &obj), 0u);
    ORVAUnknownPtr safety;
    // IObjectSafety is served by the object itself, so the returned pointer equals obj.
    EXPECT_EQ(obj->QueryInterface(ORVA_IID_IObjectSafety, &safety), 0u) << c.name;
    EXPECT_EQ(safety, obj);
    // Each object also answers IUnknown, IDispatch and its own interface IID. The IStream query
    // below must fail with no-interface and leave its pointer null.
    for (const ORVA_GUID& iid : {ORVA_IID_IUnknown, ORVA_IID_IDispatch, c.pInterface->iid}) {
      ORVAUnknownPtr p;
      EXPECT_EQ(obj->QueryInterface(iid, &p), 0u) << c.name;
    }
    ORVAUnknownPtr none;
    EXPECT_EQ(obj->QueryInterface(ORVA_IID_IStream, &none), ORVA_E_NOINTERFACE) << c.name;
    EXPECT_FALSE(none);

    uint32_t supported = 0, enabled = 0;
    // The supported options are the two low bits, 3, and a new object starts with none of them
    // enabled.
    ASSERT_EQ(obj->GetInterfaceSafetyOptions(ORVA_IID_IDispatch, &supported, &enabled), 0u);
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 0u);
    struct Step {
      uint32_t mask, value, hr, enabledAfter;
    } steps[] = {
        {3, 3, 0, 3},                      // both options on
        {4, 4, ORVA_E_GENERIC_FAIL, 3},    // an option outside the two: refused, nothing changes
        {7, 0, ORVA_E_GENERIC_FAIL, 3},
        {1, 0, 0, 2},                      // only the masked bit changes
        {2, 3, 0, 2},
        {0, 0, 0, 2},
    };
    // Steps run in order on the state the previous step left. Mask 4 lies outside the supported
    // bits, so that call fails and nothing changes. Mask 7 with value 0 fails as a whole, so bits
    // 1 and 2 stay set. Mask 1 with value 0 clears bit 1 alone, giving 2. Mask 2 with value 3
    // keeps bit 2 set, so 2 stays, and mask 0 changes nothing.
    for (const Step& s : steps) {
      EXPECT_EQ(obj->SetInterfaceSafetyOptions(c.pInterface->iid, s.mask, s.value), s.hr) << c.name;
      ASSERT_EQ(obj->GetInterfaceSafetyOptions(c.pInterface->iid, &supported, &enabled), 0u);
      EXPECT_EQ(enabled, s.enabledAfter) << c.name << " mask " << s.mask;
    }
    // An interface the object does not expose is refused for both get and set with no-interface.
    EXPECT_EQ(obj->GetInterfaceSafetyOptions(ORVA_IID_IStream, &supported, &enabled), ORVA_E_NOINTERFACE);
    EXPECT_EQ(obj->SetInterfaceSafetyOptions(ORVA_IID_IStream, 3, 3), ORVA_E_NOINTERFACE);
    // A null pointer for the supported options gives ORVA_E_POINTER.
    EXPECT_EQ(obj->GetInterfaceSafetyOptions(ORVA_IID_IDispatch, nullptr, &enabled), ORVA_E_POINTER);
  }
}

TEST(HandleTable, HandlesAreTypedEntriesOfOneClientAndNeverAddresses) {
  // The table is a process-wide singleton, so other tests may already hold handles in it. The
  // checks compare handles to each other, never to fixed numbers.
  CORVAHandleTable& table = CORVAHandleTable::Instance();
  auto cert = std::make_shared<CX509Certificate>();
  auto other = std::make_shared<CX509Certificate>();
  // Registration takes the client ID first, and handles are scoped by it: a lookup under another
  // client finds nothing.
  uint32_t h = table.Register(1, cert);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(table.Register(1, cert), h);  // the same object keeps its handle
  uint32_t hOther = table.Register(1, other);
  EXPECT_NE(hOther, h);
  // The handle must differ from the low 32 bits of the object's address.
  EXPECT_NE(static_cast<uint64_t>(h), reinterpret_cast<uintptr_t>(cert.get()) & 0xFFFFFFFFu);
  EXPECT_EQ(table.Lookup<CX509Certificate>(1, h), cert);
  // Another client, another type, zero and numbers never handed out name nothing.
  EXPECT_EQ(table.Lookup<CX509Certificate>(2, h), nullptr);
  // Lookup is typed: a handle registered for a certificate yields null when asked for CSignedData.
  EXPECT_EQ(table.Lookup<CSignedData>(1, h), nullptr);
  EXPECT_EQ(table.Lookup<CX509Certificate>(1, 0), nullptr);
  EXPECT_EQ(table.Lookup<CX509Certificate>(1, h + 1000), nullptr);
  // The same object registered for client 2 gets its own handle, distinct from client 1's.
  uint32_t h2 = table.Register(2, cert);
  EXPECT_NE(h2, h);
  EXPECT_EQ(table.Lookup<CX509Certificate>(2, h2), cert);
  // The table keeps nothing alive: once its owners let the object go, the handle is dead.
  other.reset();
  // The lookup returns null once the last shared owner has released the object, rather than
  // handing back a dangling one.
  EXPECT_EQ(table.Lookup<CX509Certificate>(1, hOther), nullptr);
  uint32_t hNew = table.Register(1, std::make_shared<CX509Certificate>());
  // A new object must not receive the handle still held by the live cert.
  EXPECT_NE(hNew, h);
  // Registering null is refused with 0, the value that lookups never resolve.
  EXPECT_EQ(table.Register<CX509Certificate>(1, nullptr), 0u);
  // ForgetClient drops client 2's entries only. Client 1's handle to the same cert must still
  // resolve afterwards.
  table.ForgetClient(2);
  EXPECT_EQ(table.Lookup<CX509Certificate>(2, h2), nullptr);
  EXPECT_EQ(table.Lookup<CX509Certificate>(1, h), cert);
}
