// The automation door's cost per call.
//   automation_bench                      Google Benchmark of GetVersion through the in-process
//                                         dispatch core (Invoke by DISPID, by name, and the
//                                         member function itself)
//   automation_bench --bus-client N       N calls of GetVersion over the session bus (an
//                                         instance of OrvaDesk.ORVAVersion, Invoke by DISPID),
//                                         one connection; prints the calls per second and
//                                         the round trip's percentiles
// bench/automation_bench.sh runs both against the agent on a private bus.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "automation/ORVAClassFactory.h"
#include "automation/ORVAVersion.h"

namespace {

// GetVersion is called by DISPID 1 on an object created once before the loop, so object creation
// is not timed; only the dispatch and the member call are. DoNotOptimize keeps the result written
// on every round.
void BM_InvokeByDispId(benchmark::State& state) {
  ORVADispatchPtr v;
  OrvaCreateObject("OrvaDesk.ORVAVersion", {}, &v);
  CORVAVariant result;
  for (auto _ : state) {
    v->Invoke(1, ORVA_DISPATCH_METHOD, {}, &result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_InvokeByDispId);

// This has the same shape as the DISPID case, so any gap between the two is the cost of resolving
// the name "GetVersion" on each call.
void BM_InvokeByName(benchmark::State& state) {
  ORVADispatchPtr v;
  OrvaCreateObject("OrvaDesk.ORVAVersion", {}, &v);
  CORVAVariant result;
  for (auto _ : state) {
    v->InvokeByName("GetVersion", ORVA_DISPATCH_METHOD, {}, &result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_InvokeByName);

// The member is called directly on a stack object with no dispatch at all, giving a floor for the
// other two; the text buffer is reused across iterations.
void BM_MemberDirect(benchmark::State& state) {
  CORVAVersion v;
  std::u16string text;
  for (auto _ : state) {
    v.GetVersion(&text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MemberDirect);

// One remote ORVAVersion is created through the factory's CreateObject, then the same Invoke
// message is sent `calls` times over one session-bus connection and each blocking round trip is
// timed. A non-reply, or a reply whose first value is nonzero, ends the run with exit code 1.
int BusClient(int calls, int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection conn = QDBusConnection::sessionBus();
  QDBusMessage create = QDBusMessage::createMethodCall("org.orva.OrvaDesk", "/org/orva/OrvaDesk",
                                                       "org.orva.OrvaDesk.Factory", "CreateObject");
  create << QString("OrvaDesk.ORVAVersion");
  QDBusMessage r = conn.call(create, QDBus::Block, 10000);
  if (r.type() != QDBusMessage::ReplyMessage) {
    std::fprintf(stderr, "CreateObject failed: %s\n", qPrintable(r.errorMessage()));
    return 1;
  }
  // The first reply value is the new object's path; Invoke is sent there, not to the factory path.
  QString path = r.arguments().at(0).value<QDBusObjectPath>().path();
  QDBusMessage invoke = QDBusMessage::createMethodCall("org.orva.OrvaDesk", path, "org.orva.OrvaDesk.Dispatch", "Invoke");
  // The message is built once and reused for every call, so building it is not in the timings.
  invoke.setArguments({1, 1u, QVariant::fromValue(QVariantList())});
  std::vector<double> us;
  us.reserve(calls);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    QDBusMessage reply = conn.call(invoke, QDBus::Block, 10000);
    auto t1 = std::chrono::steady_clock::now();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().at(0).toUInt() != 0) {
      std::fprintf(stderr, "Invoke failed: %s\n", qPrintable(reply.errorMessage()));
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // The total time also covers the bookkeeping between calls, so calls_per_s can come out a little
  // below what the per-call latencies alone would give.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(us.begin(), us.end());
  // Percentiles are read by index into the sorted latencies. With 1000 calls, p = 0.99 reads index
  // 990; with 10 calls, p * size is 9.9, which truncates to 9, the last element, and the min keeps
  // the index from ever going past the last element.
  auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
  std::printf("calls=%d seconds=%.3f calls_per_s=%.0f p50_us=%.1f p90_us=%.1f p99_us=%.1f\n", calls, seconds,
              calls / seconds, pct(0.5), pct(0.9), pct(0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "--bus-client N" must be the first argument; otherwise every argument goes to Google
  // Benchmark.
  if (argc >= 3 && std::strcmp(argv[1], "--bus-client") == 0) return BusClient(std::atoi(argv[2]), argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
