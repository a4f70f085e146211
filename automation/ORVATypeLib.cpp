/*
 * Builds the static descriptions behind the library: one member table per interface, the library's
 * identity, and the class list that joins each class to its default interface and a registry
 * script number. Each table row is a DISPID, a kind (method, property get or property put), a name
 * and the parameters in call order. The helpers below fill in each parameter's flags. The library
 * and both lists are function-local statics built on first use and returned by reference, so
 * pointers taken into them stay valid for the rest of the program. The lookups scan those lists in
 * order and return the first match.
 */
#include "automation/ORVATypeLib.h"

#include <cctype>

#include "foundation/StringConvert.h"

namespace {

// Short names for the member kinds so each row fits on one line; a property's G and P rows share
// one DISPID, as Label does in IORVADevice.
constexpr uint16_t M = ORVA_DISPATCH_METHOD;
constexpr uint16_t G = ORVA_DISPATCH_PROPERTYGET;
constexpr uint16_t P = ORVA_DISPATCH_PROPERTYPUT;

// A required input: only the IN flag, and a null default marks it as not optional.
ORVA_PARAM_DESC In(const char* name, const char* type) { return {name, type, ORVA_PARAM_IN, nullptr}; }
// An optional input whose default is kept as text, as "0" for ulForceUpdate or "" for bstrNewPIN;
// the two flags are ORed and cast back to the 16-bit field so the brace initialization takes them.
ORVA_PARAM_DESC Opt(const char* name, const char* type, const char* def) {
  return {name, type, static_cast<uint16_t>(ORVA_PARAM_IN | ORVA_PARAM_OPT), def};
}
// An [out, retval] parameter; the name is the one the members' null-output checks use.
ORVA_PARAM_DESC Ret(const char* type, const char* name = "pVal") {
  // Flags OUT and RETVAL, so the parameter becomes the call's result; rows with their own name
  // pass it, as IsDefaultPIN passes "bIsDefault" and ChangePIN "plLeftTimes".
  return {name, type, static_cast<uint16_t>(ORVA_PARAM_OUT | ORVA_PARAM_RETVAL), nullptr};
}
// An output that is not the call's result; only GetCertObj uses it.
ORVA_PARAM_DESC Out(const char* name, const char* type) { return {name, type, ORVA_PARAM_OUT, nullptr}; }

}  // namespace

// Five members with DISPIDs 1 to 5; EnumDevices may be called without ulForceUpdate, which then
// defaults to "0".
const ORVA_INTERFACE_DESC g_IORVADeviceEnum = {
    "IORVADeviceEnum",
    OrvaGuid("{C4B579CE-DF9A-442A-B436-30A34070260C}"),
    "IORVADeviceEnum Interface",
    {
        {1, M, "EnumDevices", {In("ulDevType", "ULONG"), Opt("ulForceUpdate", "ULONG", "0")}},
        {2, G, "Count", {Ret("ULONG")}},
        {3, M, "get_Item", {In("ulIndex", "ULONG"), In("pIDevice", "IORVADevice*")}},
        {4, M, "AddHandler", {In("pIDeventDisp", "IDispatch*")}},
        {5, M, "RemoveHandler", {In("pIDeventDisp", "IDispatch*")}},
    }};

// DISPIDs 1 to 32 in 33 rows, because Label has both a get and a put under DISPID 5; the put row's
// single parameter has an empty name and carries the assigned value. ChangePIN and VerifyPIN
// return the remaining retries through a named Ret, and Verify and VerifyDigest return a
// VARIANT_BOOL named bPassed.
const ORVA_INTERFACE_DESC g_IORVADevice = {
    "IORVADevice",
    OrvaGuid("{A7D21DB1-E7C0-48D1-A582-3EF5063775CF}"),
    "IORVADevice Interface",
    {
        {1, M, "SetObject", {In("ulHandle", "ULONG")}},
        {2, G, "DevStatus", {Ret("ULONG")}},
        {3, G, "IsDefaultPIN", {Ret("VARIANT_BOOL", "bIsDefault")}},
        {4, G, "SN", {Ret("BSTR")}},
        {5, G, "Label", {Ret("BSTR")}},
        {5, P, "Label", {In("", "BSTR")}},
        {6, G, "Manufacturer", {Ret("BSTR")}},
        {7, M, "Initiliaze", {In("bstrAuthCode", "BSTR"), In("bstrUserPIN", "BSTR"), In("bstrLabel", "BSTR")}},
        {8, M, "ChangePIN",
         {In("ulPINType", "ULONG"), In("bstrOldPIN", "BSTR"), In("bstrNewPIN", "BSTR"), Ret("ULONG", "plLeftTimes")}},
        {9, M, "UnLockPIN", {In("bstrAuthCode", "BSTR"), Opt("bstrNewPIN", "BSTR", "")}},
        {10, M, "GenCertRequest",
         {In("ulType", "ULONG"), In("bGenKeyPair", "VARIANT_BOOL"), In("ulBits", "ULONG"),
          In("btrSubjectName", "BSTR"), Ret("BSTR")}},
        {11, M, "ImportDualCertAndKeyPair",
         {In("ulType", "ULONG"), In("bstrSignCert", "BSTR"), In("bstrExchCert", "BSTR"), In("bstrKeyPair", "BSTR"),
          In("bstrAuthCode", "BSTR")}},
        {12, M, "ImportDualCert",
         {In("ulType", "ULONG"), In("bstrSignCert", "BSTR"), In("bstrExchCert", "BSTR"), In("bstrAuthCode", "BSTR")}},
        {13, M, "ImportCert", {In("ulType", "ULONG"), In("vbIsSign", "VARIANT_BOOL"), In("bstrCert", "BSTR")}},
        {14, M, "ImportPfxCert",
         {In("ulType", "ULONG"), In("vbIsSign", "VARIANT_BOOL"), In("bstrCert", "BSTR"), In("bstrAuthCode", "BSTR")}},
        {15, M, "ImportKeyPair",
         {In("ulType", "ULONG"), In("bstrEncyptedKeyPair", "BSTR"), In("ulSymmAlgId", "ULONG"),
          In("bstrSymmKeyCipher", "BSTR"), In("bstrAuthCode", "BSTR")}},
        {16, M, "ImportEncryptedLRA", {In("bstrLraCipher", "BSTR"), In("bstrAuthCode", "BSTR")}},
        {17, G, "CertificateCount", {Ret("ULONG")}},
        {18, M, "get_Certificate", {In("ulIndex", "ULONG"), In("pICertificate", "IORVACertificate*")}},
        {19, M, "ImportUpgradedCertsAndKeyPair",
         {In("ulOldAlg", "ULONG"), In("ulNewAlg", "ULONG"), In("bstrSignCert", "BSTR"), In("bstrExchCert", "BSTR"),
          In("bstrEncyptedKeyPair", "BSTR"), In("ulSymmAlgId", "ULONG"), In("bstrSymmKeyCipher", "BSTR"),
          In("bstrAuthCode", "BSTR")}},
        {20, M, "Encrypt",
         {In("plainContent", "VARIANT"), In("ulEncodingType", "ULONG"), In("pICertificate", "IORVACertificate*"),
          In("ulEnvelopedType", "ULONG"), In("pIEnveloedData", "IORVAEnvelopedData*")}},
        {21, M, "Decrypt",
         {In("ulAlgs", "ULONG"), In("cipherContent", "VARIANT"), In("ulEncodingType", "ULONG"),
          In("varOutStream", "VARIANT"), Ret("BSTR")}},
        {22, M, "Sign",
         {In("ulType", "ULONG"), In("data", "VARIANT"), In("ulEncodingType", "ULONG"), In("bstrDesc", "BSTR"),
          In("ulSignType", "ULONG"), In("ulSignFlags", "ULONG"), In("pISingedData", "IORVASignedData*")}},
        {23, M, "Verify",
         {In("data", "VARIANT"), In("ulEncodingType", "ULONG"), In("bstrSignature", "BSTR"), In("bstrDesc", "BSTR"),
          In("pICertificate", "IORVACertificate*"), Ret("VARIANT_BOOL", "bPassed")}},
        {24, M, "GenAuthReqCode", {In("ulAuthType", "ULONG"), Ret("BSTR")}},
        {25, M, "VerifyPIN", {In("ulPINType", "ULONG"), In("bstrPIN", "BSTR"), Ret("ULONG", "pulLeftRetryTimes")}},
        {26, M, "DeleteContainer", {In("bstrName", "BSTR"), In("vbDelEmptyContainer", "VARIANT_BOOL")}},
        {27, M, "EncryptEx",
         {In("plainContent", "VARIANT"), In("ulCharset", "ULONG"), In("bstrCert", "BSTR"), In("ulSymmAlg", "ULONG"),
          In("ulPadding", "ULONG"), In("ulEnveloped", "ULONG"), In("ulEncode", "ULONG"),
          In("pIEnvelopedData", "IORVAEnvelopedData*")}},
        {28, M, "DecryptEx",
         {In("ulAlgs", "ULONG"), In("cipherContent", "VARIANT"), In("ulCharset", "ULONG"), In("ulPadding", "ULONG"),
          In("ulEnveloped", "ULONG"), In("ulEncode", "ULONG"), In("varOutStream", "VARIANT"), Ret("BSTR")}},
        {29, M, "SignDigest",
         {In("ulAlg", "ULONG"), In("bstrDigest", "BSTR"), In("ulDigestAlg", "ULONG"), In("ulSignType", "ULONG"),
          In("ulSignFlags", "ULONG"), In("pISingedData", "IORVASignedData*")}},
        {30, M, "VerifyDigest",
         {In("bstrDigest", "BSTR"), In("ulDigestAlg", "ULONG"), In("bstrSignature", "BSTR"),
          In("pICertificate", "IORVACertificate*"), Ret("VARIANT_BOOL", "bPassed")}},
        {31, M, "Validation", {In("ulAsymmAlg", "ULONG"), In("ulUsage", "ULONG"), In("bstrContent", "BSTR")}},
        {32, M, "GenCertRequestEx",
         {In("ulType", "ULONG"), In("bGenKeyPair", "VARIANT_BOOL"), In("ulBits", "ULONG"),
          In("btrSubjectName", "BSTR"), In("btrPIN", "BSTR"), Ret("BSTR")}},
    }};

// DISPIDs 1 to 30; RegistToIE and UnregistFromIE take no parameters (an empty list), and
// OpenViewDialog may be called without hwndParent, defaulting to "0". get_ExtensionByOid returns a
// VARIANT rather than a BSTR.
const ORVA_INTERFACE_DESC g_IORVACertificate = {
    "IORVACertificate",
    OrvaGuid("{77E466D9-A9AD-4B2B-A186-3A140FC85F76}"),
    "IORVACertificate Interface",
    {
        {1, M, "SetCertObj", {In("ulHandle", "ULONG")}},
        {2, M, "GetCertObj", {Out("pVal", "ULONG")}},
        {3, G, "SN", {Ret("BSTR")}},
        {4, G, "KeyType", {Ret("ULONG")}},
        {5, G, "KeyUsage", {Ret("ULONG")}},
        {6, G, "Issuer", {Ret("BSTR")}},
        {7, G, "ValidFrom", {Ret("BSTR")}},
        {8, G, "ValidUntil", {Ret("BSTR")}},
        {9, G, "Subject", {Ret("BSTR")}},
        {10, G, "KeyIdentifier", {Ret("BSTR")}},
        {11, G, "OrgCode", {Ret("BSTR")}},
        {12, G, "Container", {Ret("BSTR")}},
        {13, G, "IsRegisted", {Ret("VARIANT_BOOL", "pvbIsRegisted")}},
        {14, M, "RegistToIE", {}},
        {15, M, "UnregistFromIE", {}},
        {16, G, "ValidType", {Ret("ULONG")}},
        {17, M, "FromString", {In("bstrCert", "BSTR")}},
        {18, M, "ToString", {Ret("BSTR")}},
        {19, M, "OpenViewDialog", {Opt("hwndParent", "ULONG", "0")}},
        {20, G, "CertType", {Ret("ULONG")}},
        {21, G, "BrNo", {Ret("BSTR")}},
        {22, G, "SSNo", {Ret("BSTR")}},
        {23, G, "IDCardNo", {Ret("BSTR")}},
        {24, M, "get_ExtensionByOid", {In("bstrID", "BSTR"), Ret("VARIANT")}},
        {25, M, "IsVaild", {In("ulVerifyFlags", "ULONG"), Ret("ULONG", "pulStatus")}},
        {26, M, "get_IssuerNode", {In("bstrNodeName", "BSTR"), Ret("BSTR")}},
        {27, M, "get_UserNode", {In("bstrNodeName", "BSTR"), Ret("BSTR")}},
        {28, G, "TaxCode", {Ret("BSTR")}},
        {29, G, "DigestAlg", {Ret("ULONG")}},
        {30, G, "USCCode", {Ret("BSTR")}},
    }};

// Six methods; get_Stream is declared as a method with a Ret, not as a property get, so scripts
// call it like a method.
const ORVA_INTERFACE_DESC g_IORVAEnvelopedData = {
    "IORVAEnvelopedData",
    OrvaGuid("{EC169D6F-CAC2-4E13-A6BE-ACE48109E774}"),
    "IORVAEnvelopedData Interface",
    {
        {1, M, "ToString", {Ret("BSTR")}},
        {2, M, "FromString", {In("bstrCrypted", "BSTR")}},
        {3, M, "put_Stream", {In("pStream", "IStream*")}},
        {4, M, "get_Stream", {Ret("IStream*", "ppStream")}},
        {5, M, "Encrypt",
         {In("vrPlainContent", "VARIANT"), In("ulEncodingType", "ULONG"), In("pICertificate", "IORVACertificate*"),
          In("ulEnvelopedType", "ULONG")}},
        {6, M, "EncryptEx",
         {In("vrPlainContent", "VARIANT"), In("ulCharset", "ULONG"), In("bstrCert", "BSTR"), In("ulSymmAlg", "ULONG"),
          In("ulPadding", "ULONG"), In("ulEnveloped", "ULONG"), In("ulEncode", "ULONG")}},
    }};

// LocalTime, AlgId and type are property gets, read without arguments; both Verify rows return a
// VARIANT_BOOL named bPassed.
const ORVA_INTERFACE_DESC g_IORVASignedData = {
    "IORVASignedData",
    OrvaGuid("{D8B0BCA3-0A6F-42E1-87B5-AFB71A91B287}"),
    "IORVASignedData Interface",
    {
        {1, M, "SetObj", {In("ulHandle", "ULONG")}},
        {2, M, "ToString", {Ret("BSTR")}},
        {3, M, "FromString", {In("bstrSigned", "BSTR")}},
        {4, M, "get_Content", {In("ulEncodingType", "ULONG"), Ret("BSTR")}},
        {5, M, "get_Certificate", {In("pICertificate", "IORVACertificate*")}},
        {6, G, "LocalTime", {Ret("BSTR")}},
        {7, G, "AlgId", {Ret("ULONG")}},
        {8, G, "type", {Ret("ULONG")}},
        {9, M, "Verify",
         {In("orgData", "VARIANT"), In("ulEncodingType", "ULONG"), In("pICertificate", "IORVACertificate*"),
          In("bstrDesc", "BSTR"), Ret("VARIANT_BOOL", "bPassed")}},
        {10, M, "VerifyDigest",
         {In("bstrDigest", "BSTR"), In("ulDigestAlg", "ULONG"), In("pICertificate", "IORVACertificate*"),
          Ret("VARIANT_BOOL", "bPassed")}},
    }};

// Thirteen methods; the vbInBinary argument of WriteStream and WriteFile may be left off and
// defaults to "0".
const ORVA_INTERFACE_DESC g_IORVAStreamFactory = {
    "IORVAStreamFactory",
    OrvaGuid("{89A78E3C-AD6D-4A4B-863E-130666C76E58}"),
    "IORVAStreamFactory Interface",
    {
        {1, M, "GetFileStream", {In("bstrFilePath", "BSTR"), In("ulFlags", "ULONG"), Ret("IStream*", "ppStream")}},
        {2, M, "GetHttpStream", {In("bstrHttpUrl", "BSTR"), In("ulFlags", "ULONG"), Ret("IStream*", "ppStream")}},
        {3, M, "OpenFileDialog", {In("bstrCaption", "BSTR"), In("bstrFilter", "BSTR"), Ret("BSTR", "pbstrFilePath")}},
        {4, M, "OpenPathDialog", {In("bstrCaption", "BSTR"), In("bstrDefault", "BSTR"), Ret("BSTR", "pbstrPathPath")}},
        {5, M, "ReadStream", {In("pStream", "IStream*"), Ret("BSTR", "pbstrContent")}},
        {6, M, "WriteStream",
         {In("pStream", "IStream*"), In("bstrContent", "BSTR"), Opt("vbInBinary", "VARIANT_BOOL", "0")}},
        {7, M, "CloseStream", {In("pStream", "IStream*")}},
        {8, M, "ReadFile", {In("bstrFilePath", "BSTR"), Ret("BSTR", "pbstrContent")}},
        {9, M, "WriteFile",
         {In("bstrFilePath", "BSTR"), In("bstrContent", "BSTR"), Opt("vbInBinary", "VARIANT_BOOL", "0")}},
        {10, M, "DestroyFile", {In("bstrFilePath", "BSTR")}},
        {11, M, "CreateFolder", {In("bstrFolder", "BSTR")}},
        {12, M, "OpenFolder", {In("bstrFolder", "BSTR")}},
        {13, M, "DestroyFolder", {In("bstrFolder", "BSTR")}},
    }};

// A null help string here means the interface has none; IORVATimestamp is the other interface in
// this file with none.
const ORVA_INTERFACE_DESC g_IORVAVersion = {
    "IORVAVersion",
    OrvaGuid("{38BAB74E-8344-41D6-8D46-A218EE414985}"),
    nullptr,
    {
        {1, M, "GetVersion", {Ret("BSTR")}},
        {2, M, "GetUserOption", {In("ulType", "ULONG"), Ret("ULONG")}},
        {3, M, "SetUserOption", {In("ulType", "ULONG"), In("ulVal", "ULONG")}},
    }};

// DISPIDs 1 to 14 follow the order in which CORVATimestamp declares its members; the five readers
// from LocalTime to signature are property gets, and the rest are methods.
const ORVA_INTERFACE_DESC g_IORVATimestamp = {
    "IORVATimestamp",
    OrvaGuid("{EAC06332-070F-4983-81BA-C35A23BA96F1}"),
    nullptr,
    {
        {1, M, "FromString", {In("bstrTimeStamp", "BSTR")}},
        {2, G, "LocalTime", {Ret("BSTR")}},
        {3, G, "messageImprint", {Ret("BSTR")}},
        {4, G, "messageImprintAlg", {Ret("ULONG")}},
        {5, G, "certificate", {Ret("BSTR")}},
        {6, G, "signature", {Ret("BSTR")}},
        {7, M, "Verify", {In("bstrSrvCert", "BSTR")}},
        {8, M, "verifyWithDigest", {In("bstrDigest", "BSTR"), In("ulDigestAlg", "ULONG"), In("bstrSrvCert", "BSTR")}},
        {9, M, "verifyWithMessage",
         {In("bstrMessage", "BSTR"), In("ulCharset", "ULONG"), In("ulDigestAlg", "ULONG"), In("bstrSrvCert", "BSTR"),
          In("bstrUsrID", "BSTR"), In("bstrUsrCert", "BSTR")}},
        {10, M, "verifyWithFile",
         {In("bstrFilePath", "BSTR"), In("ulDigestAlg", "ULONG"), In("bstrSrvCert", "BSTR"), In("bstrUsrID", "BSTR"),
          In("bstrUsrCert", "BSTR")}},
        {11, M, "signWithDigest", {In("bstrService", "BSTR"), In("bstrDigest", "BSTR"), In("ulDigestAlg", "ULONG")}},
        {12, M, "signWithMessage",
         {In("bstrService", "BSTR"), In("bstrMessage", "BSTR"), In("ulCharset", "ULONG"), In("ulDigestAlg", "ULONG"),
          In("bstrUsrID", "BSTR"), In("bstrUsrCert", "BSTR")}},
        {13, M, "signWithFile",
         {In("bstrService", "BSTR"), In("bstrFilePath", "BSTR"), In("ulDigestAlg", "ULONG"), In("bstrUsrID", "BSTR"),
          In("bstrUsrCert", "BSTR")}},
        {14, M, "ToString", {Ret("BSTR")}},
    }};

// Built once on first call and returned by reference; it holds the library's name, help string,
// identifier, version 1.0 and the lcid value 0x409.
const ORVA_TYPELIB_DESC& OrvaTypeLib() {
  static const ORVA_TYPELIB_DESC lib = {"OrvaDeskLib", "OrvaDesk 1.0 Type Library",
                                        OrvaGuid("{D62C8A0A-25ED-44D9-B1E1-E76C05C779E4}"), 1, 0, 0x409};
  return lib;
}

// One entry for each of the eight interface tables, in the same order as the class list; both
// OrvaFindInterface overloads scan it linearly.
const std::vector<const ORVA_INTERFACE_DESC*>& OrvaInterfaces() {
  static const std::vector<const ORVA_INTERFACE_DESC*> list = {
      &g_IORVADeviceEnum,    &g_IORVADevice,         &g_IORVACertificate, &g_IORVAEnvelopedData,
      &g_IORVASignedData,    &g_IORVAStreamFactory,  &g_IORVAVersion,     &g_IORVATimestamp};
  return list;
}

// Each entry gives the class name from which ProgId() is built, its class identifier, its default
// interface, a help string (null for ORVATimestamp) and the registry script number, 102 to 110.
const std::vector<ORVA_CLASS_DESC>& OrvaClasses() {
  static const std::vector<ORVA_CLASS_DESC> list = {
      {"ORVADeviceEnum", OrvaGuid("{B96D37A8-2B49-4690-8C59-D11780067EBB}"), &g_IORVADeviceEnum,
       "ORVADeviceEnum Class", 102},
      {"ORVADevice", OrvaGuid("{BE0A2408-52A1-4EE2-BBB8-7CEB96FC3DDF}"), &g_IORVADevice, "ORVADevice Class", 103},
      {"ORVACertificate", OrvaGuid("{E06F4F19-2F27-485D-932A-6D7089F2AF5F}"), &g_IORVACertificate,
       "ORVACertificate Class", 104},
      {"ORVAEnvelopedData", OrvaGuid("{F58138A8-FAFB-4C26-949F-64797ADC18D7}"), &g_IORVAEnvelopedData,
       "ORVAEnvelopedData Class", 105},
      {"ORVASignedData", OrvaGuid("{F2627D18-90F4-41F0-B79F-E8B02EDC2112}"), &g_IORVASignedData,
       "ORVASignedData Class", 106},
      {"ORVAStreamFactory", OrvaGuid("{41E521A0-5AA5-49B6-BB56-E556BE624E49}"), &g_IORVAStreamFactory,
       "ORVAStreamFactory Class", 108},
      {"ORVAVersion", OrvaGuid("{1874D4D1-0400-46CE-B7B8-52BCB2893D6B}"), &g_IORVAVersion, "ORVAVersion Class", 109},
      {"ORVATimestamp", OrvaGuid("{513FC137-BEFF-42F4-B1BA-18B94A0B9879}"), &g_IORVATimestamp, nullptr, 110},
  };
  return list;
}

// Linear search by interface identifier; the first table whose iid matches is returned, and null
// when none does.
const ORVA_INTERFACE_DESC* OrvaFindInterface(const ORVA_GUID& iid) {
  for (const ORVA_INTERFACE_DESC* d : OrvaInterfaces())
    if (d->iid == iid) return d;
  return nullptr;
}

// An exact, case-sensitive comparison of the view with each table's C-string name: "IORVAVersion"
// finds g_IORVAVersion, "iorvaversion" finds nothing.
const ORVA_INTERFACE_DESC* OrvaFindInterface(std::string_view name) {
  for (const ORVA_INTERFACE_DESC* d : OrvaInterfaces())
    if (name == d->name) return d;
  return nullptr;
}

const ORVA_CLASS_DESC* OrvaFindClass(std::string_view text) {
  // Read only when OrvaGuidFromString succeeds, because the conditional below compares clsid only
  // in that case.
  ORVA_GUID clsid;
  bool bGuid = OrvaGuidFromString(text, clsid);
  // Text that parses as an identifier is matched by identifier alone, never by ProgID. Other text
  // is compared without case against both ProgIDs, built fresh for each class:
  // "orvadesk.orvaversion.1" matches VersionedProgId "OrvaDesk.ORVAVersion.1".
  for (const ORVA_CLASS_DESC& c : OrvaClasses()) {
    if (bGuid ? c.clsid == clsid : CStringConvert::EqualsNoCase(text, c.ProgId()) || CStringConvert::EqualsNoCase(text, c.VersionedProgId()))
      return &c;
  }
  return nullptr;
}
