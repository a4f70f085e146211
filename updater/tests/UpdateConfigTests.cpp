// The update configuration: the XML reader, the version table, forced updates, the file
// list, and the signature rule over local files (keys and signatures from the openssl
// command line).
#include <gtest/gtest.h>

#include <filesystem>

#include "devices/core/tests/LogCapture.h"
#include "foundation/ResultCodes.h"
#include "testing/TestEnv.h"
#include "updater/UpdateManager.h"
#include "updater/UpdateSignature.h"
#include "updater/XMLParser.h"
#include "updater/tests/UpdateTestSupport.h"

using namespace updtest;
using orva::testing::MakeTempDir;
using orva::testing::WriteFile;

namespace {

// User value that remembers the highest main version accepted. Tests delete it before and after
// use so that one row or test cannot refuse another's offer.
const char* const kAccepted = "UpdateAcceptedVersion";

// A server-style document with a fixed update address and an empty file list; ForceUpdate defaults
// to "0".
std::string Config(const std::string& main, const std::string& force = "0") {
  return ConfigXml(main, force, "https://127.0.0.1/u/", {});
}

TEST(XMLParserTest, TextsAttributesAndIntegers) {
  CXMLParser xml;
  // "a" holds direct text, text inside a child element and a CDATA section, 11 characters in all.
  // "n" holds an integer with a leading blank and trailing junk. The "i" items include an empty
  // one. "l2" has items of 99 and 100 characters. The six-byte text in "u" passes with capacity 2,
  // so the capacity is not measured in bytes.
  const std::string doc =
      "<r><a>one<b>two</b><![CDATA[three]]></a><a>x</a><n> 42z</n><l><i>p</i><i>q</i><i/></l>"
      "<f k=\"v\" n=\"-7\"/><f k=\"w\"/><long>" + std::string(100, 'y') + "</long><l2><i>" + std::string(99, 'z') +
      "</i><i>" + std::string(100, 'z') + "</i></l2><u>\xe4\xb8\xad\xe6\x96\x87</u></r>";
  ASSERT_TRUE(xml.LoadFromBuffer(doc.data(), doc.size()));
  struct Row {
    const char* xpath;
    size_t capacity;
    bool ok;
    std::string text;
  } rows[] = {
      {"//r/a", 31, true, "onetwothree"},        // all descendant text, first match
      {"//r/a", 11, true, "onetwothree"},        // exactly at the capacity
      {"//r/a", 10, false, ""},                  // one over: refused, not cut
      {"//r/missing", 31, false, ""},
      {"//f/@k", 31, false, ""},                 // an attribute is not an element
      {"//r/[", 31, false, ""},                  // an XPath that does not compile
      {"//long", 100, true, std::string(100, 'y')},
      {"//u", 2, true, "\xe4\xb8\xad\xe6\x96\x87"},  // capacity counts characters, not bytes
  };
  for (const Row& r : rows) {
    // Set to "unchanged" so each failing row proves that out is left as it was.
    std::string out = "unchanged";
    EXPECT_EQ(xml.GetElementValue(r.xpath, out, r.capacity), r.ok) << r.xpath;
    EXPECT_EQ(out, r.ok ? r.text : "unchanged") << r.xpath;
  }
  int32_t n = 0;
  // " 42z" reads as 42: the leading blank is skipped and the trailing letter is ignored, as in the
  // TextToInteger rows below.
  EXPECT_TRUE(xml.GetElementValue("//n", n));
  EXPECT_EQ(n, 42);

  // GetElementValues appends to the vector, so "kept" stays first; the empty "i" element adds "".
  std::vector<std::string> items = {"kept"};
  EXPECT_TRUE(xml.GetElementValues("//l/i", items));
  EXPECT_EQ(items, (std::vector<std::string>{"kept", "p", "q", ""}));
  items.clear();
  // An item over the length limit is skipped; the call still succeeds and keeps the other items.
  EXPECT_TRUE(xml.GetElementValues("//l2/i", items));  // the 100-character item is left out
  EXPECT_EQ(items, (std::vector<std::string>{std::string(99, 'z')}));

  std::string v;
  // The index is zero-based within the selection: 1 is the second "f", whose k is "w"; 2 is past
  // the two matches.
  EXPECT_TRUE(xml.GetElementsAttribute("//f", 1, "k", v, 31));
  EXPECT_EQ(v, "w");
  EXPECT_FALSE(xml.GetElementsAttribute("//f", 2, "k", v, 31));  // past the selection
  EXPECT_FALSE(xml.GetElementsAttribute("//f", 1, "n", v, 31));  // absent attribute
  // The integer overload of the attribute reader parses "-7".
  EXPECT_TRUE(xml.GetElementsAttribute("//f", 0, "n", n));
  EXPECT_EQ(n, -7);
  EXPECT_EQ(xml.CountNodes("//f"), 2u);
}

TEST(XMLParserTest, LoadingRefusesWhatIsNotADocument) {
  std::string dir = MakeTempDir("xml");
  WriteFile(dir + "/empty.xml", "");
  WriteFile(dir + "/ok.xml", "<a>1</a>");
  // The file is exactly 7 bytes over kMaxFileBytes, from "<a>" (3) and "</a>" (4) around the
  // filler.
  WriteFile(dir + "/big.xml", "<a>" + std::string(CXMLParser::kMaxFileBytes, 'x') + "</a>");
  struct Row {
    const char* what;
    std::string text;  // loaded from a buffer unless `file` is set
    std::string file;
    bool ok;
  } rows[] = {
      {"element", "<a/>", "", true},
      {"not closed", "<a>", "", false},
      {"no element", "<?xml version=\"1.0\"?>", "", false},
      {"text only", "hello", "", false},
      {"empty buffer", "", "", false},
      {"file", "", dir + "/ok.xml", true},
      {"empty file", "", dir + "/empty.xml", false},
      {"missing file", "", dir + "/none.xml", false},
      {"folder", "", dir, false},
      {"file over the cap", "", dir + "/big.xml", false},
  };
  for (const Row& r : rows) {
    CXMLParser xml;
    bool ok = r.file.empty() ? xml.LoadFromBuffer(r.text.data(), r.text.size()) : xml.LoadFromFile(r.file);
    EXPECT_EQ(ok, r.ok) << r.what;
    std::string out;
    if (!ok) {
      // A failed load leaves no earlier or partial document for queries to read.
      EXPECT_FALSE(xml.GetElementValue("//a", out, 31)) << r.what << ": no document after a failure";
    }
  }

  // Entities are neither defined nor expanded, and deep nesting is walked without recursion.
  CXMLParser xml;
  std::string bomb = "<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>";
  // A parser that rejects the DOCTYPE outright also passes; only an accepted document is checked
  // for the entity's text.
  if (xml.LoadFromBuffer(bomb.data(), bomb.size())) {
    std::string out;
    ASSERT_TRUE(xml.GetElementValue("//a", out, 31));
    EXPECT_EQ(out.find("boom"), std::string::npos);
  }
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<d>";
  deep += "x";
  for (int i = 0; i < 200000; ++i) deep += "</d>";
  // The same parser object loads a second document, which replaces the first; 200000 nested
  // elements would exhaust the stack of a recursive walk.
  ASSERT_TRUE(xml.LoadFromBuffer(deep.data(), deep.size()));
  std::string out;
  EXPECT_TRUE(xml.GetElementValue("/d", out, 31));
  EXPECT_EQ(out, "x");
}

// Decimal text is read with an optional sign and leading blanks, stops at the first non-digit
// ("0x10" gives 0 at the 'x', "1.5" gives 1), and is clamped to the int32 limits.
TEST(XMLParserTest, IntegerConversion) {
  struct Row {
    const char* text;
    int32_t value;
  } rows[] = {{"1", 1},   {"2", 2},        {" 1", 1},     {"12abc", 12}, {"abc", 0},
              {"", 0},    {"-3", -3},      {"+4", 4},     {"1.5", 1},    {"99999999999", INT32_MAX},
              {"-99999999999", INT32_MIN}, {"0x10", 0}};
  for (const Row& r : rows) EXPECT_EQ(CXMLParser::TextToInteger(r.text), r.value) << r.text;
}

TEST(UpdateManagerTest, VersionTable) {
  struct Row {
    const char* current;
    const char* main;
    uint32_t res;
    uint32_t available;
  } rows[] = {
      {"1.0.16.0", "1.0.17.0", ORVA_OK, 1},
      {"1.0.9.0", "1.0.10.0", ORVA_OK, 1},   // the longer component is the larger
      {"1.0.16.0", "1.0.16.1", ORVA_OK, 0},  // installed ".0" is not offered a non-".0" build
      {"1.0.16.0", "1.0.17.1", ORVA_OK, 0},
      {"1.0.16.1", "1.0.16.2", ORVA_OK, 1},
      {"1.0.16.1", "1.0.17.0", ORVA_OK, 1},
      {"1.0.16.0", "1.0.16.0", ORVA_OK, 0},  // equal
      {"1.0.16", "1.0.17", ORVA_OK, 1},      // missing fourth components are empty
      {"1.0.16", "1.0.16.0", ORVA_OK, 1},    // "" < "0"
      {"1.0.a.0", "1.0.b.0", ORVA_OK, 1},    // equal lengths compare by character
      {"1.0.16.0.9", "1.0.17.0.1", ORVA_OK, 1},  // text after the fourth component is ignored
      {"1.0.16.1", "1.0.16.1.5", ORVA_OK, 0},    // ... so these two are equal
      // No rollback: an offer below the installed version is refused, not merely "no update".
      {"1.0.17.0", "1.0.16.0", ORVA_E_BAD_INPUT, 0},
      {"1.0.10.0", "1.0.9.0", ORVA_E_BAD_INPUT, 0},
      // The current version's components fit their slots (8 before a ".", 15 at the end).
      {"123456789.0.0.0", "1.0.17.0", ORVA_E_INVALID_PARAM, 0},
      {"1.0.0.1234567890123456", "1.0.17.0", ORVA_E_INVALID_PARAM, 0},
      {"12345678.0.0.123456789012345", "12345678.0.0.123456789012346", ORVA_OK, 1},
      {"", "1.0.17.0", ORVA_E_INVALID_PARAM, 0},
  };
  for (const Row& r : rows) {
    DeleteUserValue(kAccepted);
    CUpdateManager m;
    std::string doc = Config(r.main);
    // false selects the server's rules for the document.
    ASSERT_EQ(m.LoadCheckedDocument(doc, false, ORVA_E_XML_PARSE), ORVA_OK) << r.main;
    // Set to 7 so that the check proves both outputs are written on success.
    uint32_t available = 7, forced = 7;
    EXPECT_EQ(m.UpdateIsAvailable(r.current, &available, &forced), r.res) << r.current << " -> " << r.main;
    if (r.res == ORVA_OK) {
      EXPECT_EQ(available, r.available) << r.current << " -> " << r.main;
      EXPECT_EQ(forced, 0u);
    }
  }
  DeleteUserValue(kAccepted);
}

// " 1" forces and "yes" does not, which matches integer reading of the text. Only the value 1
// forces ("2" does not), and only when an update is also available.
TEST(UpdateManagerTest, ForcedOnlyWithAnUpdateAndOnlyForOne) {
  struct Row {
    const char* force;
    const char* main;
    uint32_t available, forced;
  } rows[] = {
      {"1", "1.0.17.0", 1, 1}, {"2", "1.0.17.0", 1, 0}, {"0", "1.0.17.0", 1, 0}, {" 1", "1.0.17.0", 1, 1},
      {"yes", "1.0.17.0", 1, 0}, {"1", "1.0.16.1", 0, 0},  // forced, but nothing to update
  };
  for (const Row& r : rows) {
    DeleteUserValue(kAccepted);
    CUpdateManager m;
    ASSERT_EQ(m.LoadCheckedDocument(Config(r.main, r.force), false, ORVA_E_XML_PARSE), ORVA_OK);
    uint32_t available = 7, forced = 7;
    ASSERT_EQ(m.UpdateIsAvailable("1.0.16.1", &available, &forced), ORVA_OK);
    EXPECT_EQ(available, r.available) << r.force;
    EXPECT_EQ(forced, r.forced) << r.force;
  }
  DeleteUserValue(kAccepted);
}

TEST(UpdateManagerTest, NoConfigurationOlderThanTheLastAccepted) {
  DeleteUserValue(kAccepted);
  struct Step {
    const char* main;
    uint32_t res;
  } steps[] = {
      {"1.0.18.0", ORVA_OK},           // accepted and remembered
      {"1.0.17.0", ORVA_E_BAD_INPUT},  // a replayed older configuration
      {"1.0.18.0", ORVA_OK},           // the same one again
      {"1.0.19.0", ORVA_OK},           // newer: remembered
      {"1.0.18.0", ORVA_E_BAD_INPUT},
  };
  // Each step uses a new manager, so a refusal can only come from the stored mark, not from object
  // state.
  for (const Step& s : steps) {
    CUpdateManager m;
    ASSERT_EQ(m.LoadCheckedDocument(Config(s.main), false, ORVA_E_XML_PARSE), ORVA_OK);
    uint32_t available = 0, forced = 0;
    EXPECT_EQ(m.UpdateIsAvailable("1.0.16.1", &available, &forced), s.res) << s.main;
    // A refused configuration also reports no update available.
    EXPECT_EQ(available, s.res == ORVA_OK ? 1u : 0u) << s.main;
  }
  // A package's own configuration neither raises nor needs the mark.
  CUpdateManager pkg;
  // true selects the package's rules.
  ASSERT_EQ(pkg.LoadCheckedDocument(Config("1.0.20.0"), true, ORVA_E_XML_LOAD), ORVA_OK);
  uint32_t available = 0, forced = 0;
  ASSERT_EQ(pkg.UpdateIsAvailable("1.0.16.1", &available, &forced), ORVA_OK);
  CUpdateManager m;
  ASSERT_EQ(m.LoadCheckedDocument(Config("1.0.19.0"), false, ORVA_E_XML_PARSE), ORVA_OK);
  EXPECT_EQ(m.UpdateIsAvailable("1.0.16.1", &available, &forced), ORVA_OK);
  DeleteUserValue(kAccepted);
}

TEST(UpdateManagerTest, DocumentsThatAreRefused) {
  struct Row {
    const char* what;
    std::string doc;
    uint32_t res;
  } rows[] = {
      {"not XML", "<Updater>", ORVA_E_XML_PARSE},
      {"no MainVersion", "<Updater><ForceUpdate>0</ForceUpdate></Updater>", ORVA_E_XML_PARSE},
      {"no ForceUpdate", "<Updater><MainVersion>1.0.17.0</MainVersion></Updater>", ORVA_E_XML_PARSE},
      {"MainVersion of 32 characters", Config("1.0.17." + std::string(25, '1')), ORVA_E_XML_PARSE},
      {"a component over its slot", Config("123456789.0.17.0"), ORVA_E_XML_PARSE},
      {"last component over its slot", Config("1.0.17.1234567890123456"), ORVA_E_XML_PARSE},
      {"well formed", Config("1.0.17.0"), ORVA_OK},
  };
  for (const Row& r : rows) {
    CUpdateManager m;
    ASSERT_EQ(m.LoadCheckedDocument(Config("1.0.5.0", "1"), false, ORVA_E_XML_PARSE), ORVA_OK);
    EXPECT_EQ(m.LoadCheckedDocument(r.doc, false, ORVA_E_XML_PARSE), r.res) << r.what;
    // A failed load keeps what the earlier one stored.
    EXPECT_EQ(m.GetMainVersion(), r.res == ORVA_OK ? "1.0.17.0" : "1.0.5.0") << r.what;
    EXPECT_EQ(m.GetForceUpdate(), r.res == ORVA_OK ? 0u : 1u) << r.what;
  }
  CUpdateManager fresh;
  EXPECT_EQ(fresh.GetMainVersion(), "0.0.0.0");
  uint32_t available = 7, forced = 7;
  EXPECT_EQ(fresh.UpdateIsAvailable("1.0.16.0", &available, &forced), ORVA_OK);  // nothing loaded: no update
  EXPECT_EQ(available, 0u);
  std::vector<UPDATE_FILE_INFO> list(1);
  // With no document loaded, the call is refused and the one-entry list is emptied.
  EXPECT_EQ(fresh.GetUpdateFilesInfo(list), ORVA_E_INVALID_CALL);
  EXPECT_TRUE(list.empty());
}

TEST(UpdateManagerTest, FileList) {
  const std::string sha(64, 'a');
  const std::string prefix = "https://127.0.0.1:1/pkg/";
  // Wraps a file list in a document with all three header fields, so only the file entries decide
  // each row.
  auto doc = [&](const std::string& files) {
    return "<Update><Updater><MainVersion>1.0.17.0</MainVersion><ForceUpdate>0</ForceUpdate><UpdateUrl>" + prefix +
           "</UpdateUrl></Updater><UpdateFileList>" + files + "</UpdateFileList></Update>";
  };
  // A file entry that passes the server's rules: a 64-character digest and a positive Bytes value.
  auto file = [&](const std::string& name, const std::string& extra = "") {
    return "<UpdateFile Name=\"" + name + "\" Version=\"1.0.17.0\" Size=\"3\" InstallDir=\"2\" SHA256=\"" + sha +
           "\" Bytes=\"3000\"" + extra + "/>";
  };
  // The names show that a folder part and the characters ~ + _ - are allowed.
  const std::string good = file("a.zip") + file("lib/b.so") + file("c~1+x_y-z.bin");
  struct Row {
    const char* what;
    std::string doc;
    bool package;
    uint32_t res;
    size_t entries;  // in the list afterwards
  } rows[] = {
      {"three files", doc(good), false, ORVA_OK, 3},
      {"no files", doc(""), false, ORVA_OK, 0},
      {"no list at all", "<Update><Updater><MainVersion>1</MainVersion><ForceUpdate>0</ForceUpdate><UpdateUrl>u"
                         "</UpdateUrl></Updater></Update>", false, ORVA_OK, 0},
      {"no UpdateUrl", "<Update><Updater><MainVersion>1</MainVersion><ForceUpdate>0</ForceUpdate></Updater></Update>",
       false, ORVA_E_XML_PARSE, 0},
      {"second without Size", doc(file("a.zip") +
                                  "<UpdateFile Name=\"b\" Version=\"1\" InstallDir=\"0\" SHA256=\"" + sha +
                                  "\" Bytes=\"1\"/>" + file("c")),
       false, ORVA_E_XML_PARSE, 1},
      {"without Version", doc("<UpdateFile Name=\"b\" Size=\"1\" InstallDir=\"0\"/>"), true, ORVA_E_XML_PARSE, 0},
      {"without InstallDir", doc("<UpdateFile Name=\"b\" Version=\"1\" Size=\"1\"/>"), true, ORVA_E_XML_PARSE, 0},
      {"without Name", doc(file("a.zip") + "<UpdateFile Version=\"1\" Size=\"1\" InstallDir=\"0\"/>"), true,
       ORVA_E_XML_PARSE, 1},
      {"negative Size", doc("<UpdateFile Name=\"b\" Version=\"1\" Size=\"-1\" InstallDir=\"0\" SHA256=\"" + sha +
                            "\" Bytes=\"5\"/>"), false, ORVA_E_XML_PARSE, 0},
      {"no digest on the server", doc("<UpdateFile Name=\"b\" Version=\"1\" Size=\"1\" InstallDir=\"0\" Bytes=\"5\"/>"),
       false, ORVA_E_XML_PARSE, 0},
      {"no size on the server", doc("<UpdateFile Name=\"b\" Version=\"1\" Size=\"1\" InstallDir=\"0\" SHA256=\"" + sha +
                                    "\"/>"), false, ORVA_E_XML_PARSE, 0},
      {"short digest", doc("<UpdateFile Name=\"b\" Version=\"1\" Size=\"1\" InstallDir=\"0\" SHA256=\"abc\" "
                           "Bytes=\"5\"/>"), false, ORVA_E_XML_PARSE, 0},
      {"Bytes 0", doc("<UpdateFile Name=\"b\" Version=\"1\" Size=\"1\" InstallDir=\"0\" SHA256=\"" + sha +
                      "\" Bytes=\"0\"/>"), false, ORVA_E_XML_PARSE, 0},
      {"Bytes not a number", doc("<UpdateFile Name=\"b\" Version=\"1\" Size=\"1\" InstallDir=\"0\" SHA256=\"" + sha +
                                 "\" Bytes=\"5k\"/>"), false, ORVA_E_XML_PARSE, 0},
      {"package without digests", doc("<UpdateFile Name=\"setup.bin\" Version=\"1\" Size=\"0\" InstallDir=\"255\"/>"),
       true, ORVA_OK, 1},
      {"parent part", doc(file("../x")), false, ORVA_E_XML_PARSE, 0},
      {"absolute", doc(file("/etc/x")), false, ORVA_E_XML_PARSE, 0},
      {"backslash", doc(file("a\\b")), false, ORVA_E_XML_PARSE, 0},
      {"blank", doc(file("a b")), false, ORVA_E_XML_PARSE, 0},
      {"query", doc(file("a?b")), false, ORVA_E_XML_PARSE, 0},
      {"empty part", doc(file("a//b")), false, ORVA_E_XML_PARSE, 0},
      {"dot part", doc(file("./a")), false, ORVA_E_XML_PARSE, 0},
      {"name of 128 characters", doc(file(std::string(128, 'n'))), false, ORVA_E_XML_PARSE, 0},
      {"name of 127 characters", doc(file(std::string(127, 'n'))), false, ORVA_OK, 1},
  };
  for (const Row& r : rows) {
    CUpdateManager m;
    ASSERT_EQ(m.LoadCheckedDocument(r.doc, r.package, ORVA_E_XML_PARSE), ORVA_OK) << r.what;
    // Starts with five placeholder entries, so the count afterwards shows the list is cleared
    // before being filled. The "second without Size" and "without Name" rows keep the one entry
    // read before the failing one.
    std::vector<UPDATE_FILE_INFO> list(5);
    EXPECT_EQ(m.GetUpdateFilesInfo(list), r.res) << r.what;
    EXPECT_EQ(list.size(), r.entries) << r.what;
  }

  CUpdateManager m;
  ASSERT_EQ(m.LoadCheckedDocument(doc(good), false, ORVA_E_XML_PARSE), ORVA_OK);
  std::vector<UPDATE_FILE_INFO> list;
  ASSERT_EQ(m.GetUpdateFilesInfo(list), ORVA_OK);
  ASSERT_EQ(list.size(), 3u);
  // URL is UpdateUrl followed by the name. lSize comes from Size, lType from InstallDir, and
  // ullBytes from Bytes.
  EXPECT_EQ(list[1].strURL, prefix + "lib/b.so");
  EXPECT_EQ(list[1].strFileName, "lib/b.so");
  EXPECT_EQ(list[1].lSize, 3);
  EXPECT_EQ(list[1].lType, 2);
  EXPECT_EQ(list[1].strSha256, sha);
  EXPECT_EQ(list[1].ullBytes, 3000u);

  // Upper-case digests are taken and compared in lower case; too many files are refused.
  std::string upper(64, 'A');
  // The same manager is reloaded; each successful load replaces the earlier document.
  ASSERT_EQ(m.LoadCheckedDocument(doc("<UpdateFile Name=\"b\" Version=\"1\" Size=\"1\" InstallDir=\"0\" SHA256=\"" +
                                      upper + "\" Bytes=\"5\"/>"),
                                  false, ORVA_E_XML_PARSE),
            ORVA_OK);
  ASSERT_EQ(m.GetUpdateFilesInfo(list), ORVA_OK);
  EXPECT_EQ(list[0].strSha256, std::string(64, 'a'));
  std::string many;
  // i runs from 0 to kMaxFiles inclusive, which gives kMaxFiles + 1 entries, one over the limit.
  for (size_t i = 0; i <= CUpdateManager::kMaxFiles; ++i) many += file("f" + std::to_string(i));
  ASSERT_EQ(m.LoadCheckedDocument(doc(many), false, ORVA_E_XML_PARSE), ORVA_OK);
  EXPECT_EQ(m.GetUpdateFilesInfo(list), ORVA_E_XML_PARSE);
}

// The scheme is matched without regard to case, and only http and https followed by "://" count;
// an empty path after the host is allowed.
TEST(UpdateManagerTest, SchemeRecognition) {
  struct Row {
    const char* name;
    bool url;
  } rows[] = {{"http://h/x", true},   {"HTTP://h/x", true},  {"HtTpS://h/x", true}, {"https://h", true},
              {"http:/h/x", false},   {"ftp://h/x", false},  {"/tmp/x.xml", false}, {"x.xml", false},
              {"file:///x", false},   {"httpx://h", false},  {"", false}};
  for (const Row& r : rows) EXPECT_EQ(CUpdateManager::IsUrl(r.name), r.url) << r.name;
}

// The signature rule over local configurations: a file is read with its ".sig" beside it.
class SignatureTest : public ::testing::Test {
 protected:
  // Keys are made once for the whole suite and shared by its tests, so they are held through
  // static pointers and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    s_key = new SigningKey(MakeSigningKey());
    s_other = new SigningKey(MakeSigningKey());
  }
  static void TearDownTestSuite() {
    delete s_key;
    delete s_other;
  }
  // Clears both machine settings after every test, so that keys or the unsigned switch cannot
  // carry over into the next test.
  void TearDown() override {
    DeleteMachineValue("UpdateSigningKeys");
    DeleteMachineValue("AllowUnsignedUpdates");
  }
  static SigningKey* s_key;
  static SigningKey* s_other;
};
SigningKey* SignatureTest::s_key;
SigningKey* SignatureTest::s_other;

TEST_F(SignatureTest, ConfigurationsAreAcceptedOnlyWithAPinnedKeysSignature) {
  std::string dir = MakeTempDir("signed");
  const std::string doc = Config("1.0.17.0");
  std::string tampered = doc;
  tampered[tampered.find("17")] = '9';
  const std::string key = s_key->rawBase64;
  const std::string other = s_other->rawBase64;
  enum Sig { kOwn, kOther, kNone, kGarbage, kTruncated };
  struct Row {
    const char* what;
    std::string keys;      // UpdateSigningKeys, absent when empty
    int allowUnsigned;     // AllowUnsignedUpdates, absent when < 0
    std::string served;    // the document on disk
    Sig sig;               // its signature (always made over `doc`)
    uint32_t res;
  } rows[] = {
      {"signed", key, -1, doc, kOwn, ORVA_OK},
      {"second pinned key", other + ";" + key, -1, doc, kOwn, ORVA_OK},
      {"a bad entry besides the key", "bm90IGEga2V5;" + key + ";", -1, doc, kOwn, ORVA_OK},
      {"tampered byte", key, -1, tampered, kOwn, ORVA_E_VERIFY_SIGNATURE},
      {"signed by another key", key, -1, doc, kOther, ORVA_E_VERIFY_SIGNATURE},
      {"no signature", key, -1, doc, kNone, ORVA_E_VERIFY_SIGNATURE},
      {"signature not Base64", key, -1, doc, kGarbage, ORVA_E_VERIFY_SIGNATURE},
      {"signature cut short", key, -1, doc, kTruncated, ORVA_E_VERIFY_SIGNATURE},
      {"no pinned key", "", -1, doc, kOwn, ORVA_E_VERIFY_SIGNATURE},
      {"unsigned allowed", "", 1, doc, kNone, ORVA_OK},
      {"unsigned allowed, tampered", "", 1, tampered, kOwn, ORVA_OK},
      {"AllowUnsignedUpdates 2", "", 2, doc, kNone, ORVA_E_VERIFY_SIGNATURE},
      {"AllowUnsignedUpdates 0", key, 0, doc, kNone, ORVA_E_VERIFY_SIGNATURE},
  };
  int i = 0;
  for (const Row& r : rows) {
    std::string path = dir + "/c" + std::to_string(i++) + ".xml";
    WriteFile(path, doc);
    // The signature is always taken over doc, because the file holds doc at this point. The served
    // text then overwrites it, so the "tampered" rows carry a real signature over different bytes.
    std::string sigText = r.sig == kOther ? SignatureText(*s_other, path) : SignatureText(*s_key, path);
    if (r.sig == kGarbage) sigText = "not a signature at all!";
    // 40 characters of the Base64 text: still valid characters, but too short to be a signature.
    if (r.sig == kTruncated) sigText = sigText.substr(0, 40);
    WriteFile(path, r.served);
    if (r.sig != kNone) WriteFile(path + ".sig", sigText);
    // An empty keys string means no setting at all. A setting entry that is not a usable key, or
    // an empty entry after a trailing ';', is skipped without losing the valid key beside it.
    if (!r.keys.empty()) SetMachineString("UpdateSigningKeys", r.keys);
    else DeleteMachineValue("UpdateSigningKeys");
    // Only the value 1 lets a document through without a pinned key's signature, even a tampered
    // one; 0 and 2 do not.
    if (r.allowUnsigned >= 0) SetMachineDword("AllowUnsignedUpdates", static_cast<uint32_t>(r.allowUnsigned));
    else DeleteMachineValue("AllowUnsignedUpdates");

    CUpdateManager m;
    EXPECT_EQ(m.OpenUpdateConfig(path), r.res) << r.what;
    EXPECT_EQ(m.GetMainVersion(), r.res == ORVA_OK ? (r.served == doc ? "1.0.17.0" : "1.0.97.0") : "0.0.0.0")
        << r.what;
  }
}

TEST_F(SignatureTest, LocalNamesAndTheirErrors) {
  SetMachineString("UpdateSigningKeys", s_key->rawBase64);
  std::string dir = MakeTempDir("local");
  // Every file is signed, so the errors below come from loading and parsing, not from the
  // signature check.
  WriteSigned(dir + "/UpdateConfig.xml", Config("1.0.17.0"), *s_key);
  WriteSigned(dir + "/broken.xml", "<Updater>", *s_key);
  WriteSigned(dir + "/partial.xml", "<Updater><MainVersion>1</MainVersion></Updater>", *s_key);
  std::string cwd = std::filesystem::current_path();
  // The working folder moves into dir so that the relative name resolves there; it is restored
  // after the loop, which has no ASSERT that could skip the restore.
  std::filesystem::current_path(dir);
  struct Row {
    std::string name;
    uint32_t res;
  } rows[] = {
      {dir + "/UpdateConfig.xml", ORVA_OK},
      {"UpdateConfig.xml", ORVA_OK},  // relative: a local file too
      {dir + "/none.xml", ORVA_E_XML_LOAD},
      {dir, ORVA_E_XML_LOAD},
      {dir + "/broken.xml", ORVA_E_XML_LOAD},
      {dir + "/partial.xml", ORVA_E_XML_PARSE},
      {"", ORVA_E_INVALID_PARAM},
  };
  for (const Row& r : rows) {
    CUpdateManager m;
    EXPECT_EQ(m.OpenUpdateConfig(r.name), r.res) << r.name;
  }
  std::filesystem::current_path(cwd);

  // A package's own configuration needs no signature.
  WriteFile(dir + "/pkg.xml", Config("1.0.17.0"));
  CUpdateManager m;
  // The same unsigned file is refused under the server's rules and accepted under the package's
  // rules, while loading errors stay the same for both.
  EXPECT_EQ(m.OpenUpdateConfig(dir + "/pkg.xml"), ORVA_E_VERIFY_SIGNATURE);
  EXPECT_EQ(m.OpenPackageConfig(dir + "/pkg.xml"), ORVA_OK);
  EXPECT_EQ(m.OpenPackageConfig(dir + "/broken.xml"), ORVA_E_XML_LOAD);
  EXPECT_EQ(m.OpenPackageConfig(dir + "/none.xml"), ORVA_E_XML_LOAD);
}

// Entries are split on ';' with blanks around them trimmed. An entry whose Base64 is invalid or
// decodes to the wrong length (3 or 64 bytes here) is dropped, not cut to fit.
TEST_F(SignatureTest, PinnedKeysSetting) {
  struct Row {
    std::string setting;
    size_t keys;
  } rows[] = {
      {s_key->rawBase64, 1},
      {" " + s_key->rawBase64 + " ; " + s_other->rawBase64 + ";", 2},
      {"", 0},
      {"AAAA", 0},                                  // 3 bytes
      {s_key->rawBase64.substr(0, 40) + "!!!!", 0},  // not Base64
      {s_key->rawBase64 + s_key->rawBase64, 0},      // 64 bytes
  };
  for (const Row& r : rows) {
    SetMachineString("UpdateSigningKeys", r.setting);
    // The count follows each new setting, so SigningKeys reads the setting on every call.
    EXPECT_EQ(CUpdateSignature::SigningKeys().size(), r.keys) << r.setting;
  }
}

}  // namespace
