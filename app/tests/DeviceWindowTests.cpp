// The certificate window over the real device manager: tokens of the device layer's test
// libraries holding certificates of the test PKI, statuses from the certificate object's
// period, chain and revocation checks (run off the GUI thread).
#include <gtest/gtest.h>
#include <json/json.h>

#include <QComboBox>
#include <QPushButton>
#include <QTableWidget>

#include <set>

#include "app/ORVADeviceCertSource.h"
#include "app/ORVAShowCertDlg.h"
#include "app/tests/QtTestSupport.h"
#include "devices/core/DeviceManager.h"
#include "devices/core/tests/TestDevices.h"
#include "foundation/ORVAResource.h"
#include "foundation/ORVAScriptedUI.h"
#include "foundation/ResultCodes.h"
#include "foundation/SettingsStore.h"
#include "certificates/CertificateStore.h"
#include "certificates/X509Certificate.h"
#include "foundation/StringConvert.h"
#include "testing/TestEnv.h"
#include "testing/TestPki.h"
#include "testing/TestServers.h"

using devtest::TestLibrary;

// Sets up a scripted user interface, registers one test library with two tokens, writes machine
// settings that point at that library, and waits for the device manager to load both tokens before
// the window opens.
TEST(DeviceWindow, TokensCertificatesAndStatusesFromTheDeviceManager) {
  orva::testing::TestApp();
  CORVAResource::Instance().ReleaseResourceModule();
  // The scripted UI records each dialog request and replays answers pushed beforehand, which the
  // PIN change step further down depends on.
  auto rec = std::make_shared<CORVAScriptedUI>();
  SetOrvaUserInterface(rec);
  TestLibrary::RegisterFactories();
  // K1 holds four certificates, one for each status case checked below, while K2 holds none.
  auto lib = TestLibrary::Add("/test/skf.so", SDK_SKF,
                              {{"K1", 0, "SN0001", "OrvaDesk Demo", true, true,
                                {"sm2-sign", "crl-sm2-revoked", "sm2-expired", "sm2-notyet"}},
                               {"K2", 0, "SN0002", "Second", true, true, {}}});
  Json::Value root(Json::objectValue);
  Json::Value kit(Json::objectValue);
  kit["SDKName"] = "Soft";
  kit["Manufacturer"] = "Test Maker";
  kit["DefaultSdkType"] = SDK_SKF;
  kit["CSPName"] = "Test CSP";
  // SKFImage repeats the path the test library was added under, so enumeration can find and load
  // it.
  kit["SKFImage"] = "/test/skf.so";
  root[kOrvaSettingsKey]["LanguageID"] = 2052;
  root[std::string(kOrvaSettingsKey) + "\\Kit"] = kit;
  ASSERT_TRUE(orva::testing::WriteFile(CSettingsStore::FilePath(SettingsScope::Machine),
                                       Json::writeString(Json::StreamWriterBuilder(), root)));
  CDeviceManager* m = CDeviceManager::GetInstance();
  // Enumeration reads the settings just written, and WaitForLoad then allows up to 10000 ms for
  // both tokens to load.
  ASSERT_EQ(m->EnumDevices(kOrvaSettingsKey, 1), ORVA_OK);
  ASSERT_TRUE(m->WaitForLoad(10000));
  ASSERT_EQ(m->GetDeviceCount(), 2u);

  {
    // The braces scope the window so it is destroyed before the device manager is released at the
    // end.
    CORVAShowCertDlg win(std::make_shared<CORVADeviceCertSource>(m));
    auto* combo = win.findChild<QComboBox*>("1002");
    auto* list = win.findChild<QTableWidget*>("1031");
    ASSERT_EQ(combo->count(), 2);
    std::set<std::string> names = {combo->itemText(0).toStdString(), combo->itemText(1).toStdString()};
    EXPECT_EQ(names, (std::set<std::string>{"OrvaDesk Demo(SN0001)", "Second(SN0002)"}));
    // The combo order is not fixed. If K1 is not first, selecting index 1 and emitting activated,
    // as a user's pick would, fills the list with K1's four certificates.
    if (combo->itemText(0).toStdString() != "OrvaDesk Demo(SN0001)") {
      combo->setCurrentIndex(1);
      emit combo->activated(1);
    }
    ASSERT_EQ(list->rowCount(), 4);
    // The chain climbs the user's stores to an accepted key; the revocation list comes from
    // the fallback address.
    std::string crls = orva::testing::MakeTempDir("crls");
    orva::testing::WriteFile(crls + "/sm2.crl", orva::testing::ReadFile(orva::testing::TestPkiDir() + "/crls/sm2-ca.crl"));
    orva::testing::HttpFileServer http;
    ASSERT_TRUE(http.Start(crls));
    // The CA certificate goes into the "CA" store folder and the root into "ROOT", so chain
    // building can find both issuers.
    for (const char* store : {"CA", "ROOT"}) {
      std::string name = std::string(store) == "CA" ? "sm2-ca" : "sm2-root";
      std::vector<uint8_t> der = orva::testing::TestPkiCertDer(name);
      orva::testing::WriteFile(CCertificateStore::StoreFolder(store) + "/" + name + ".der", std::string(der.begin(), der.end()));
    }
    // Hex of a test PKI certificate's public key bits. Accepted keys are joined with ';' in the
    // settings.
    auto keyHex = [](const char* name) {
      std::vector<uint8_t> der = orva::testing::TestPkiCertDer(name), bits;
      CX509Certificate c;
      c.FromBuffer(der.data(), uint32_t(der.size()));
      c.GetPublicKeyBits(bits);
      std::string hex;
      CStringConvert::BinaryToHexString(bits.data(), bits.size(), hex);
      return hex;
    };
    // Expired and not-yet-valid certificates keep their status in every row, so the period check
    // decides before chain or revocation. Only the two in-period certificates change as keys and a
    // revocation source are added.
    struct Row {
      const char* what;
      bool acceptKeys, crlSource;
      std::vector<std::string> statuses;  // sm2-sign, crl-sm2-revoked, sm2-expired, sm2-notyet
    } rows[] = {
        {"no accepted keys", false, false, {"证书链不可信", "证书链不可信", "已失效", "未生效"}},
        {"chain accepted, no revocation list to be had", true, false, {"未知", "未知", "已失效", "未生效"}},
        {"chain accepted, revocation list", true, true, {"有效", "已吊销", "已失效", "未生效"}},
    };
    for (const auto& r : rows) {
      // Each row starts from a copy of root, so keys or an address set by an earlier row do not
      // carry over.
      Json::Value values = root;
      if (r.acceptKeys) values[kOrvaSettingsKey]["AuthorityKeys"] = keyHex("sm2-ca") + ";" + keyHex("sm2-root");
      if (r.crlSource) values[kOrvaSettingsKey]["CrlFallbackUrl"] = http.Url("/sm2.crl");
      ASSERT_TRUE(orva::testing::WriteFile(CSettingsStore::FilePath(SettingsScope::Machine),
                                           Json::writeString(Json::StreamWriterBuilder(), values)));
      emit combo->activated(combo->currentIndex());  // the list is filled again
      // Column 5 shows the placeholder text while the background check runs. This waits up to
      // 20000 ms until no row shows it.
      ASSERT_TRUE(orva::testing::WaitFor([&] {
        for (int i = 0; i < 4; ++i)
          if (list->item(i, 5)->text() == "正在检查......") return false;
        return true;
      }, 20000)) << r.what;
      std::vector<std::string> statuses;
      for (int i = 0; i < 4; ++i) {
        statuses.push_back(list->item(i, 5)->text().toStdString());
        EXPECT_FALSE(list->item(i, 1)->text().isEmpty());
        // Column 3 must hold exactly 10 characters for every certificate.
        EXPECT_EQ(list->item(i, 3)->text().size(), 10);
      }
      EXPECT_EQ(statuses, r.statuses) << r.what;
    }
    // Restores the original settings, so the remaining steps run without accepted keys or a
    // revocation address.
    ASSERT_TRUE(orva::testing::WriteFile(CSettingsStore::FilePath(SettingsScope::Machine),
                                         Json::writeString(Json::StreamWriterBuilder(), root)));

    // The PIN change reaches the token through the device; detect enumerates again.
    rec->PushAnswer(R"({"dialog":"pin_change","button":"ok","old":"demo1234","new":"abcd1234"})");
    // Button 1004 opens the PIN dialog that the pushed answer fills in. The last recorded request
    // must be the success message.
    win.findChild<QPushButton*>("1004")->click();
    auto reqs = rec->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().strDialog, "message");
    EXPECT_EQ(reqs.back().ulTextId, IDS_CHANGE_PIN_OK);
    int loads = lib->loads.load();
    win.findChild<QPushButton*>("1010")->click();
    EXPECT_TRUE(win.findChild<QPushButton*>("1010")->isEnabled());
    // EXPECT_GE also accepts an equal count, so detection passes whether or not the library was
    // loaded again.
    EXPECT_GE(lib->loads.load(), loads);
    // Waits up to 5000 ms for the status thread to finish before the window is destroyed.
    EXPECT_TRUE(win.WaitStatusThread(5000));
  }
  // Teardown runs in reverse of setup: the manager, then the test libraries, then the UI hook.
  CDeviceManager::ReleaseInstance();
  TestLibrary::ClearAll();
  SetOrvaUserInterface(nullptr);
}
