/*
 * Tests for the process-wide CLogFile singleton and its macros: the file name and location, the
 * UTF-16LE form with a BOM and CR LF lines, the start and end banners, old-log removal, whole
 * lines under concurrent writers, qualified function names and OpenSSL failure lines. Each test
 * calls Init on the same instance with its own folder, logs, then calls Close before reading the
 * file back. ReadLogLines turns the file into UTF-8 lines, and IsStamp checks the ten-character
 * prefix that each line carries. Thing gives the macros a class and method, so that a line can be
 * checked for its "[Thing::...()]" caller part.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "foundation/LogFile.h"
#include "foundation/OpenSslFailure.h"
#include "foundation/StringConvert.h"
#include "testing/TestEnv.h"

namespace {

// Decodes a UTF-16LE log file (after its BOM) into UTF-8 lines without CR LF.
std::vector<std::string> ReadLogLines(const std::string& path, bool* hasBom = nullptr) {
  std::string raw = orva::testing::ReadFile(path);
  // FF FE is the UTF-16LE byte order mark.
  if (hasBom) *hasBom = raw.size() >= 2 && raw[0] == '\xFF' && raw[1] == '\xFE';
  std::u16string w;
  // Decoding starts at offset 2 whether or not a BOM was found; an odd trailing byte is dropped.
  // Example: the pair 'A', 0x00 becomes U+0041.
  for (size_t i = 2; i + 1 < raw.size(); i += 2)
    w += static_cast<char16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8));
  std::string text = CStringConvert::Utf16ToUtf8(w);
  std::vector<std::string> lines;
  size_t pos = 0;
  // A file that ends in CR LF gives no empty last line, because the loop stops when pos reaches
  // the text's size.
  while (pos < text.size()) {
    size_t e = text.find("\r\n", pos);
    if (e == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, e - pos));
    pos = e + 2;
  }
  return lines;
}

bool IsStamp(const std::string& line) {
  // Only the bracket and colon positions are checked, so substr(10) of a stamped line is its
  // message part.
  return line.size() >= 10 && line[0] == '[' && line[3] == ':' && line[6] == ':' && line[9] == ']';
}

struct Thing {
  void Method() { ORVA_LOG_INFO("Begin!"); }
  void Fail() { ORVA_LOG_ERROR("pVal is NULL!"); }
  // A decode that fails, as any caller of OpenSSL meets one.
  void Decode(bool bDetail) {
    // Five bytes that d2i_X509 cannot take as a certificate, so it returns null and leaves a
    // reason on OpenSSL's error queue.
    const unsigned char junk[] = {0x30, 0x82, 0xFF, 0xFF, 0x01};
    const unsigned char* p = junk;
    if (d2i_X509(nullptr, &p, sizeof junk) == nullptr) {
      // With detail, the format text is added after the call name, for example "len=0x5".
      if (bDetail) ORVA_LOG_OPENSSL_FAILURE("d2i_X509", "len=0x%x", static_cast<unsigned>(sizeof junk));
      else ORVA_LOG_OPENSSL_FAILURE("d2i_X509");
    }
  }
};

}  // namespace

TEST(LogFile, DisabledCreatesNothingAndWritesNothing) {
  std::string dir = orva::testing::MakeTempDir("log") + "/never";
  // A disabled log must not even create its folder; the stat below fails for that reason.
  CLogFile::Instance().Init(false, 0, dir);
  ORVA_LOG_INFO("hello");
  struct stat st {};
  EXPECT_NE(stat(dir.c_str(), &st), 0);
  EXPECT_FALSE(CLogFile::Instance().IsEnabled());
}

TEST(LogFile, HeaderLinesAndLineFormsAreExact) {
  std::string dir = orva::testing::MakeTempDir("log") + "/a/b";  // forward slashes
  // The folder a/b does not exist yet; the file-name checks below show that Init created it.
  CLogFile::Instance().Init(true, 7, dir);
  ASSERT_TRUE(CLogFile::Instance().IsEnabled());
  std::string file = CLogFile::Instance().GetFileName();
  ASSERT_EQ(file.rfind(dir + "/", 0), 0u) << file;
  std::string name = file.substr(dir.size() + 1);
  // 10 digits of the date and time, 4 of milliseconds and ".log" make 10 + 4 + 4 = 18 characters.
  ASSERT_EQ(name.size(), 18u);  // MMDDhhmmss + 4-digit milliseconds + ".log"
  // Milliseconds stay below 1000, so the first of the four digits is always '0'.
  EXPECT_EQ(name[10], '0');  // milliseconds 0000-0999
  EXPECT_EQ(name.substr(14), ".log");

  Thing t;
  t.Method();
  t.Fail();
  CLogFile::Instance().LogInfo("X::Y", 5, nullptr);  // a null format writes nothing
  CLogFile::Instance().Close();

  bool bom = false;
  auto lines = ReadLogLines(file, &bom);
  EXPECT_TRUE(bom);
  // Six lines: the start banner, two header lines, the info and error lines, and the end banner;
  // the null-format call added none.
  ASSERT_EQ(lines.size(), 6u);
  for (auto& l : lines) EXPECT_TRUE(IsStamp(l)) << l;
  EXPECT_EQ(lines[0].substr(10), "--------------------Start Log--------------------");
  EXPECT_EQ(lines[1].substr(10), "The module running under Admin mode.");
  EXPECT_EQ(lines[2].substr(10, 26), "The host application is: /");
  EXPECT_EQ(lines[2].back(), '.');
  EXPECT_EQ(lines[3].substr(10).rfind("[Thing::Method()][", 0), 0u) << lines[3];
  // An info line ends "] Begin!" with no level tag, while the error line carries "[ERROR]" before
  // its text.
  EXPECT_EQ(lines[3].substr(lines[3].size() - 8), "] Begin!");
  EXPECT_NE(lines[4].find("][") , std::string::npos);
  EXPECT_EQ(lines[4].substr(lines[4].find("] [ERROR]")), "] [ERROR]pVal is NULL!");
  EXPECT_EQ(lines[5].substr(10), "---------------------End Log---------------------");
  // Both banners are 49 characters wide.
  EXPECT_EQ(lines[0].substr(10).size(), 49u);
  // An outside decoder reads the same lines (the BOM becomes U+FEFF).
  std::string viaIconv;
  // iconv reads the file on its own; any difference in encoding, BOM or line ends from
  // ReadLogLines shows up in the comparison below.
  if (FILE* p = popen(("iconv -f UTF-16LE -t UTF-8 '" + file + "'").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) viaIconv.append(buf, n);
    pclose(p);
  }
  // The iconv output must be the BOM, then each line with CR LF and nothing more, so the file ends
  // with exactly one CR LF.
  std::string joined = "\xEF\xBB\xBF";
  for (auto& l : lines) joined += l + "\r\n";
  EXPECT_EQ(viaIconv, joined);
  EXPECT_EQ(lines[5].substr(10).size(), 49u);
}

TEST(LogFile, OldLogsRemovedOthersKept) {
  std::string dir = orva::testing::MakeTempDir("log");
  const time_t now = time(nullptr);
  auto age = [&](const std::string& p, long days) {
    // Sets both the access and the modification time to `days` whole days before now.
    struct utimbuf tb {now - days * 86400, now - days * 86400};
    utime(p.c_str(), &tb);
  };
  orva::testing::WriteFile(dir + "/old.log", "x");
  orva::testing::WriteFile(dir + "/young.log", "x");
  orva::testing::WriteFile(dir + "/old.txt", "x");
  mkdir((dir + "/folder.log").c_str(), 0700);
  // Only the regular .log file aged 31 days is removed; the one aged 29 days, the .txt file and
  // the folder named .log all stay.
  age(dir + "/old.log", 31);
  age(dir + "/young.log", 29);
  age(dir + "/old.txt", 90);
  age(dir + "/folder.log", 90);
  // Init alone does the removal; Close follows at once, with nothing logged.
  CLogFile::Instance().Init(true, 0, dir);
  CLogFile::Instance().Close();
  struct stat st {};
  EXPECT_NE(stat((dir + "/old.log").c_str(), &st), 0);
  EXPECT_EQ(stat((dir + "/young.log").c_str(), &st), 0);
  EXPECT_EQ(stat((dir + "/old.txt").c_str(), &st), 0);
  EXPECT_EQ(stat((dir + "/folder.log").c_str(), &st), 0);
}

TEST(LogFile, ConcurrentLinesStayWholeAndLongMessagesAreNotCut) {
  std::string dir = orva::testing::MakeTempDir("log");
  CLogFile::Instance().Init(true, 0, dir);
  std::string file = CLogFile::Instance().GetFileName();
  std::string big(100 * 1024, 'A');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // 4 threads × 200 lines = 800 lines, each with non-ASCII text that must survive the UTF-16
      // round trip.
      for (int i = 0; i < 200; ++i) CLogFile::Instance().LogInfo("T::Run", t, "thread %d line %d 中文", t, i);
    });
  // The 100 KiB line is written while the threads run, so it competes with their lines.
  CLogFile::Instance().LogError("T::Big", 1, "%s", big.c_str());
  for (auto& th : threads) th.join();
  CLogFile::Instance().Close();
  auto lines = ReadLogLines(file);
  size_t counted = 0;
  bool sawBig = false;
  for (auto& l : lines) {
    // Every line starting with a stamp shows that no line was split or interleaved with another.
    ASSERT_TRUE(IsStamp(l)) << l.substr(0, 40);
    if (l.find("[T::Run()]") != std::string::npos) {
      ++counted;
      EXPECT_NE(l.find(" 中文"), std::string::npos);
    }
    if (l.find("[T::Big()][1] [ERROR]") != std::string::npos) {
      sawBig = true;
      // 10 stamp characters + the prefix + 102400 message bytes: the long message is written
      // whole.
      EXPECT_EQ(l.size(), 10 + std::string("[T::Big()][1] [ERROR]").size() + big.size());
    }
  }
  EXPECT_EQ(counted, 800u);
  EXPECT_TRUE(sawBig);
}

TEST(LogFile, QualifiedFunctionNames) {
  struct Row {
    const char* pretty;
    const char* expected;
  } rows[] = {
      {"uint32_t CX509Certificate::get_SN(std::string&) const", "CX509Certificate::get_SN"},
      {"static CLogFile& CLogFile::Instance()", "CLogFile::Instance"},
      {"CORVAHttpHandler::CORVAHttpHandler(CDeviceManager*, CORVACertCache*)",
       "CORVAHttpHandler::CORVAHttpHandler"},
      {"virtual uint32_t CGMDevice::Connect()", "CGMDevice::Connect"},
      {"void orva::platform::Thing::Run(int)", "Thing::Run"},
      {"int main(int, char**)", "main"},
      {"std::vector<int> Foo<T>::Bar(std::map<int, int>) [with T = int]", "Foo::Bar"},
      {"CFoo::Method()::<lambda(int)>", "CFoo::Method"},
      {"bool CFoo::operator()(int) const", "CFoo::operator()"},
      {"bool CFoo::operator<(const CFoo&) const", "CFoo::operator<"},
  };
  // Return types, parameters, namespaces, template arguments and lambda suffixes are dropped;
  // operator names such as "operator()" and "operator<" are kept.
  for (const auto& r : rows) EXPECT_EQ(orva::QualifiedFunctionName(r.pretty), r.expected) << r.pretty;
}

// Every OpenSSL failure line names the call and carries the library's reason, under the
// caller's function; the queue is left empty with the log on or off, so no later line or
// check inherits a stale reason.
TEST(LogFile, OpenSslFailureNamesTheCallAndTheReason) {
  Thing t;
  // With the log off, a failure must still empty the error queue.
  CLogFile::Instance().Init(false, 0, orva::testing::MakeTempDir("log") + "/off");
  t.Decode(false);
  EXPECT_EQ(ERR_peek_error(), 0ul);

  std::string dir = orva::testing::MakeTempDir("log");
  CLogFile::Instance().Init(true, 0, dir);
  std::string file = CLogFile::Instance().GetFileName();
  t.Decode(false);
  EXPECT_EQ(ERR_peek_error(), 0ul);
  t.Decode(true);
  EXPECT_EQ(ERR_peek_error(), 0ul);
  // Called from the test body with an empty queue: the line says so and names no Thing method.
  ORVA_LOG_OPENSSL_FAILURE("RAND_bytes");  // nothing on the queue
  CLogFile::Instance().Close();

  std::vector<std::string> errors;
  for (const std::string& l : ReadLogLines(file))
    if (l.find("[ERROR]") != std::string::npos) errors.push_back(l);
  // Only the two decodes and RAND_bytes after the second Init reach this file.
  ASSERT_EQ(errors.size(), 3u);
  struct Row {
    const char* function;
    const char* start;
    bool reason;
  } rows[] = {
      {"[Thing::Decode()]", "[ERROR]d2i_X509() failed! error:", true},
      {"[Thing::Decode()]", "[ERROR]d2i_X509() failed! len=0x5, error:", true},
      {"", "[ERROR]RAND_bytes() failed! no reason on OpenSSL's error queue", false},
  };
  for (size_t i = 0; i < 3; ++i) {
    const std::string& l = errors[i];
    EXPECT_NE(l.find(rows[i].function), std::string::npos) << l;
    ASSERT_NE(l.find(rows[i].start), std::string::npos) << l;
    // OpenSSL's reason text: "error:<code>:<library>::<reason>"
    if (rows[i].reason) {
      // The reason text names the library, for example "asn1" for the failed certificate decode.
      EXPECT_NE(l.find("asn1"), std::string::npos) << l;
    }
  }
}
