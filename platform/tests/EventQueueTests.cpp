/*
 * Tests for two platform pieces. The first is the event queue and message loop: a queue copies
 * each record when it is posted, and delivers it only when the loop is drained by RunPending,
 * RunUntil, RunFor or Run. Close and destroying a receiver drop queued posts, and the wakeup hook
 * fires only on a post into an empty loop. The second is the dynamic library wrappers: Open
 * accepts only absolute paths and reports loader failures as the ErrnoMap codes. COnDemandLibrary
 * opens and resolves its table once, on the first Get, and refuses the whole table if any entry is
 * missing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <thread>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "platform/ErrnoMap.h"
#include "platform/EventQueue.h"
#include "testing/TestEnv.h"

using namespace orva::platform;
using namespace std::chrono_literals;

namespace {

// The posted record is a plain fixed-size struct, so a post can copy it whole; label holds up to
// 15 characters plus the terminator.
struct Rec {
  uint32_t type;
  char label[16];
};

// The handler's view is copied out during the call, so the checks below never read the Rec after
// delivery.
struct Got {
  uintptr_t arg;
  uint32_t type;
  std::string label;
};

}  // namespace

// Two queues share one loop, and the post argument (10 or 20) shows which queue delivered.
TEST(EventQueue, EachReceiverGetsItsOwnCopyInPostingOrder) {
  auto loop = std::make_shared<CMessageLoop>();
  std::vector<Got> a, b;
  auto qa = CEventQueue<Rec>::Create(loop, [&](uintptr_t arg, const Rec& r) {
    a.push_back({arg, r.type, r.label});
  });
  auto qb = CEventQueue<Rec>::Create(loop, [&](uintptr_t arg, const Rec& r) {
    b.push_back({arg, r.type, r.label});
  });
  Rec rec{};
  for (uint32_t i = 1; i <= 3; ++i) {
    rec.type = i;
    std::snprintf(rec.label, sizeof rec.label, "key%u", i);
    ASSERT_TRUE(qa->Post(10, rec));
    ASSERT_TRUE(qb->Post(20, rec));
  }
  // The one record is overwritten after posting; receivers still see what was posted.
  rec.type = 99;
  std::strcpy(rec.label, "overwritten");
  // Nothing runs at Post: 3 rounds × 2 queues = 6 callbacks wait on the loop until RunPending
  // drains them.
  EXPECT_EQ(loop->PendingCount(), 6u);
  EXPECT_EQ(loop->RunPending(), 6u);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i].arg, 10u);
    EXPECT_EQ(b[i].arg, 20u);
    EXPECT_EQ(a[i].type, i + 1);
    // Expected labels are "key1" to "key3", so a copy taken after the strcpy above would show up
    // here as "overwritten".
    EXPECT_EQ(b[i].label, "key" + std::to_string(i + 1));
  }
}

// Here 4 threads × 500 posts = 2000 deliveries, and arg carries the poster's index into seen. Only
// each poster's own order is checked, because posts from different threads may interleave.
TEST(EventQueue, PostsFromManyThreadsKeepEachPostersOrder) {
  auto loop = std::make_shared<CMessageLoop>();
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<uint32_t>> seen(kThreads);
  auto q = CEventQueue<Rec>::Create(loop, [&](uintptr_t arg, const Rec& r) {
    // Only the handler writes seen, and it runs on the thread draining the loop, so the posters
    // never touch it.
    seen[arg].push_back(r.type);
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Rec r{};
        r.type = static_cast<uint32_t>(i);
        q->Post(static_cast<uintptr_t>(t), r);
      }
    });
  }
  auto done = [&] {
    size_t n = 0;
    for (auto& v : seen) n += v.size();
    return n == size_t(kThreads) * kPerThread;
  };
  // RunUntil may stop on its 10 s limit, so the join and the extra RunPending after it flush any
  // post still in flight before the counts are checked.
  EXPECT_TRUE(loop->RunUntil(done, 10s));
  for (auto& t : posters) t.join();
  loop->RunPending();
  for (auto& v : seen) {
    ASSERT_EQ(v.size(), size_t(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(v[i], uint32_t(i));
  }
}

TEST(EventQueue, CloseDropsQueuedPostsAndWaitsForADeliveryInProgress) {
  auto loop = std::make_shared<CMessageLoop>();
  int delivered = 0;
  auto q = CEventQueue<Rec>::Create(loop, [&](uintptr_t, const Rec&) { ++delivered; });
  q->Post(0, Rec{});
  // The already queued post is dropped here, and later posts are refused (Post returns false).
  q->Close();
  EXPECT_FALSE(q->Post(0, Rec{}));
  loop->RunPending();
  EXPECT_EQ(delivered, 0);

  // A handler running on the loop's thread: Close() on another thread returns only after it.
  std::atomic<bool> inHandler{false}, release{false}, finished{false};
  auto slow = CEventQueue<Rec>::Create(loop, [&](uintptr_t, const Rec&) {
    inHandler = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  slow->Post(0, Rec{});
  // The loop is drained on another thread so that the handler blocks there, and the main thread
  // waits until it is inside before closing.
  std::thread drainer([&] { loop->RunPending(); });
  while (!inHandler) std::this_thread::sleep_for(1ms);
  std::thread closer([&] {
    slow->Close();
    // release is set 20 ms after the closer starts, so finished can be true here only if Close
    // waited for the running handler.
    EXPECT_TRUE(finished.load());
  });
  std::this_thread::sleep_for(20ms);
  release = true;
  closer.join();
  drainer.join();

  // A receiver dropped by its owner with posts still queued delivers nothing.
  int late = 0;
  auto gone = CEventQueue<Rec>::Create(loop, [&](uintptr_t, const Rec&) { ++late; });
  gone->Post(0, Rec{});
  // The receiver goes away while its post is still queued.
  gone.reset();
  loop->RunPending();
  EXPECT_EQ(late, 0);
}

TEST(EventQueue, HeadlessLoopRunsUntilQuitAndWakesAForeignLoop) {
  auto loop = std::make_shared<CMessageLoop>();
  std::atomic<int> wakeups{0};
  // The hook lets a loop run by someone else learn that work arrived.
  loop->SetWakeup([&] { ++wakeups; });
  int ran = 0;
  loop->Post([&] { ++ran; });
  // The throwing callback must not stop the loop: ran reaches 3 through the callbacks before and
  // after it and the quitter's post.
  loop->Post([&] { throw std::runtime_error("receiver failure"); });
  loop->Post([&] { ++ran; });
  EXPECT_EQ(wakeups.load(), 1);  // only the post into the empty queue wakes
  std::thread quitter([&] {
    std::this_thread::sleep_for(20ms);
    loop->Post([&] { ++ran; loop->Quit(); });
  });
  loop->Run();
  quitter.join();
  EXPECT_EQ(ran, 3);
  // The second wakeup is the quitter's post, which lands on a queue that Run had already emptied.
  EXPECT_EQ(wakeups.load(), 2);
  loop->Quit();
  loop->Run();  // a Quit() before Run() returns at once
  // Nothing is pending, so 10 ms of running counts zero callbacks.
  EXPECT_EQ(loop->RunFor(10ms), 0u);
}

// dladdr on strlen yields the absolute path of the libc actually loaded, which the last part of
// the test opens successfully.
TEST(DynamicLibrary, OpensByAbsolutePathOnly) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&strlen), &info), 0);
  std::string libc = info.dli_fname;
  ASSERT_EQ(libc[0], '/') << libc;

  // A bare name and an empty path are both refused as invalid parameters. A missing file in an
  // existing folder and a missing folder get different codes.
  struct Row {
    std::string path;
    uint32_t err;
  } rows[] = {
      {"libc.so.6", kWinErrorInvalidParameter},
      {"", kWinErrorInvalidParameter},
      {orva::testing::MakeTempDir("dl") + "/missing.so", kWinErrorFileNotFound},
      {"/nonexistent-dir-orva/x.so", kWinErrorPathNotFound},
  };
  std::string notLib = orva::testing::MakeTempDir("dl") + "/text.so";
  orva::testing::WriteFile(notLib, "not a library");
  for (const auto& r : rows) {
    uint32_t err = 0;
    EXPECT_EQ(CDynamicLibrary::Open(r.path, err), nullptr) << r.path;
    EXPECT_EQ(err, r.err) << r.path;
  }
  uint32_t err = 0;
  std::string text;
  // The third argument receives the loader's own message.
  EXPECT_EQ(CDynamicLibrary::Open(notLib, err, &text), nullptr);
  EXPECT_EQ(err, kWinErrorBadExeFormat);
  EXPECT_FALSE(text.empty());

  auto lib = CDynamicLibrary::Open(libc, err);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(err, 0u);
  using StrlenFn = size_t (*)(const char*);
  auto fn = lib->Function<StrlenFn>("strlen");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn("abcd"), 4u);
  EXPECT_EQ(lib->Symbol("SKF_NoSuchFunction"), nullptr);
}

namespace {
// The table a resolver fills from one library.
struct MathTable {
  double (*cos)(double) = nullptr;
  double (*sqrt)(double) = nullptr;
};
// Both entries must resolve, otherwise the reason is set and false is returned.
bool ResolveMath(const CDynamicLibrary& lib, MathTable& t, std::string& why) {
  t.cos = lib.Function<double (*)(double)>("cos");
  t.sqrt = lib.Function<double (*)(double)>("sqrt");
  if (!t.cos || !t.sqrt) return why = "does not export cos or sqrt", false;
  return true;
}
// cos resolves, but the check then requires a symbol that libm does not export, so the refusal
// comes after a partial success.
bool ResolveWithAMissingEntry(const CDynamicLibrary& lib, MathTable& t, std::string& why) {
  t.cos = lib.Function<double (*)(double)>("cos");
  if (!lib.Symbol("curl_easy_init")) return why = "does not export curl_easy_init", false;
  return true;
}
// Counts resolver runs across the whole test: one for the good library, none for libraries that
// never open.
int g_resolves = 0;
bool CountingResolve(const CDynamicLibrary& lib, MathTable& t, std::string& why) {
  ++g_resolves;
  return ResolveMath(lib, t, why);
}
}  // namespace

TEST(DynamicLibrary, OnDemandLibraryIsUsedWholeOrNotAtAll) {
  Dl_info info{};
  // The static_cast picks the double overload of cos, so dladdr sees libm's function.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::cos)), &info), 0);
  std::string libm = info.dli_fname;
  ASSERT_EQ(libm[0], '/') << libm;
  std::string why;

  COnDemandLibrary<MathTable> good(libm.c_str(), CountingResolve);
  // Many first users at once: the library is opened and resolved once.
  std::vector<std::thread> users;
  std::atomic<int> served{0};
  for (int i = 0; i < 4; ++i)
    users.emplace_back([&] {
      std::string w;
      if (const MathTable* t = good.Get(w); t && t->sqrt(16.0) == 4.0) ++served;
    });
  for (auto& u : users) u.join();
  EXPECT_EQ(served.load(), 4);
  // All four racing first users got the table, yet the resolver ran once.
  EXPECT_EQ(g_resolves, 1);
  ASSERT_NE(good.Get(why), nullptr);
  EXPECT_TRUE(why.empty()) << why;

  // A library that lacks one entry is refused, though the others resolved.
  COnDemandLibrary<MathTable> partial(libm.c_str(), ResolveWithAMissingEntry);
  EXPECT_EQ(partial.Get(why), nullptr);
  // The reason is the library path, then ": ", then the resolver's text.
  EXPECT_EQ(why, libm + ": does not export curl_easy_init");

  // A path that is not there, or not absolute: refused with the loader's reason, every time.
  for (const std::string& path : {orva::testing::MakeTempDir("dl") + "/libcurl.so.4", std::string("libm.so.6")}) {
    // Both a missing file and the bare name "libm.so.6" must fail on each Get, with a reason that
    // starts with the path.
    COnDemandLibrary<MathTable> missing(path.c_str(), CountingResolve);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(missing.Get(why), nullptr) << path;
      EXPECT_EQ(why.rfind(path + ": ", 0), 0u) << why;
    }
  }
  // Still 1: the resolver is never called when the library does not open.
  EXPECT_EQ(g_resolves, 1);
}
