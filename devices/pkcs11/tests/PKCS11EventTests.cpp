// Token insertion and removal from the PKCS#11 binding: the blocking wait where the library
// has it and polling where it answers CKR_FUNCTION_NOT_SUPPORTED, tokens told apart by their
// serial numbers, and an event thread that ends through C_Finalize when the binding goes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/pkcs11/PKCS11Device.h"
#include "devices/pkcs11/PKCS11Module.h"
#include "devices/pkcs11/tests/P11TestKit.h"

using namespace orva::testing::p11;

namespace {

struct Seen {
  uint32_t ulType;
  std::string sn;
  std::string label;  // inserted devices are connected
};

struct Recorder {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Seen> events;

  static uint32_t Callback(std::shared_ptr<CDeviceFake> dev, uint32_t ulType, void* pArg) {
    auto* r = static_cast<Recorder*>(pArg);
    char sn[64] = {};
    uint32_t ulLen = sizeof sn;
    dev->GetSN(sn, &ulLen);
    Seen s{ulType, sn, ulType == 1 ? LabelOf(*dev) : std::string()};
    std::lock_guard<std::mutex> g(r->lock);
    r->events.push_back(s);
    r->cv.notify_all();
    return 0;
  }
  bool WaitFor(size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return events.size() >= n; });
  }
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> g(lock);
    return std::exchange(events, {});
  }
};

std::string RealSerial(CPKCS11Proxy& proxy, const std::string& label) {
  auto d = DeviceOf(proxy, label);
  char sn[64] = {};
  uint32_t ulLen = sizeof sn;
  if (d) d->GetSN(sn, &ulLen);
  return sn;
}

class PKCS11EventTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    SetUpStore();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Shim("reset"), "OK");
    ASSERT_EQ(Shim(std::string("wait ") + GetParam()), "OK");
  }
  void TearDown() override { Shim("reset"); }
};

TEST_P(PKCS11EventTest, RemovalAndInsertionCarryTheTokensSerial) {
  Recorder rec;
  auto proxy = LoadProxy(true, &Recorder::Callback, &rec);
  ASSERT_TRUE(proxy);
  const bool bPolling = std::string(GetParam()) == "unsupported";
  if (!bPolling) {
    ASSERT_TRUE([&] {
      for (int i = 0; i < 500; ++i) {
        if (Shim("waiters") == "OK 1") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    }());
  }
  const std::string sn = RealSerial(*proxy, "Blank B");
  ASSERT_FALSE(sn.empty());

  ASSERT_EQ(Shim("unplug Blank B"), "OK");
  ASSERT_TRUE(rec.WaitFor(1));
  ASSERT_EQ(Shim("plug Blank B"), "OK");
  ASSERT_TRUE(rec.WaitFor(2));
  auto seen = rec.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ulType, 2u);
  EXPECT_EQ(seen[0].sn, sn);
  EXPECT_EQ(seen[1].ulType, 1u);
  EXPECT_EQ(seen[1].sn, sn);
  EXPECT_EQ(seen[1].label, "Blank B");
  EXPECT_EQ(proxy->GetModule()->IsPolling(), bPolling);

  // The same slot with another token: the old one leaves, the new one comes.
  ASSERT_EQ(Shim("unplug Blank B"), "OK");
  ASSERT_TRUE(rec.WaitFor(1));
  ASSERT_EQ(Shim("serial " + sn + " OTHERTOKEN000001"), "OK");
  ASSERT_EQ(Shim("plug Blank B"), "OK");
  ASSERT_TRUE(rec.WaitFor(2));
  seen = rec.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].sn, sn);
  EXPECT_EQ(seen[1].ulType, 1u);
  EXPECT_EQ(seen[1].sn, "OTHERTOKEN000001");

  // Stopping the events: no further event reaches the kit, and the binding goes at once.
  proxy->StopEventThread();
  ASSERT_EQ(Shim("unplug RSA A"), "OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(bPolling ? 1500 : 200));
  EXPECT_TRUE(rec.Take().empty());
  auto start = std::chrono::steady_clock::now();
  proxy.reset();
  EXPECT_EQ(CPKCS11Module::LoadedCount(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ORVA_P11_WATCHER_JOIN_MS));
  EXPECT_EQ(Shim("waiters"), "OK 0");
}

TEST_P(PKCS11EventTest, InsertedTokenThatCannotConnectIsReportedRemoved) {
  Recorder rec;
  auto proxy = LoadProxy(true, &Recorder::Callback, &rec);
  ASSERT_TRUE(proxy);
  ASSERT_EQ(Shim("unplug Blank B"), "OK");
  ASSERT_TRUE(rec.WaitFor(1));
  rec.Take();
  ASSERT_EQ(Shim("fail C_OpenSession 0x30"), "OK");
  ASSERT_EQ(Shim("plug Blank B"), "OK");
  ASSERT_TRUE(rec.WaitFor(1));
  auto seen = rec.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ulType, 2u);
}

// The binding going while its event thread is inside another call than the blocking wait: the
// library is finalized only once that call has returned.
TEST_P(PKCS11EventTest, LibraryIsNotFinalizedUnderACallOfTheEventThread) {
  Recorder rec;
  auto proxy = LoadProxy(true, &Recorder::Callback, &rec);
  ASSERT_TRUE(proxy);
  ASSERT_EQ(Shim("unplug Blank B"), "OK");
  ASSERT_TRUE(rec.WaitFor(1));
  ASSERT_EQ(Shim("hold C_GetTokenInfo 1000"), "OK");
  ASSERT_EQ(Shim("plug Blank B"), "OK");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Shim("held") != "OK 1" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Shim("held"), "OK 1");
  proxy.reset();
  EXPECT_EQ(CPKCS11Module::LoadedCount(), 0u);
  EXPECT_EQ(Shim("overlaps"), "OK 0");
  EXPECT_EQ(Shim("held"), "OK 0");
}

INSTANTIATE_TEST_SUITE_P(WaitModes, PKCS11EventTest, ::testing::Values("blocking", "unsupported"));

}  // namespace
