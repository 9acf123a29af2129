// The log facade on the hot path: a disabled event must cost a load and a compare and never
// allocate; an enabled one goes through the directive scan and the capture.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tandemquill/log.hpp"
#include "tql/logging.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tlog = tandemquill::log;

namespace {

void count_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}

// Below every directive's level: rejected by the global floor.
void BM_DisabledBelowFloor(benchmark::State& state) {
  tlog::install(*tlog::Filter::parse("tandemquill=info,tql=info"), {});
  auto before = g_allocations.load();
  for (auto _ : state) tlog::debug("tandemquill::sync::session", "frame", {{"len", 42}});
  count_allocations(state, before);
}
BENCHMARK(BM_DisabledBelowFloor)->ThreadRange(1, 8);

// At a level some directive enables, for a target whose most specific directive refuses it.
void BM_DisabledByDirective(benchmark::State& state) {
  tlog::install(*tlog::Filter::parse("tandemquill=warn,tandemquill::db=debug,tql=info,hyper=off"), {});
  auto before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(tlog::enabled("tandemquill::sync::session", tlog::Level::info));
  count_allocations(state, before);
}
BENCHMARK(BM_DisabledByDirective)->ThreadRange(1, 8);

void BM_EnabledCheck(benchmark::State& state) {
  tlog::install(*tlog::Filter::parse("tandemquill=info,tql=info"), {});
  for (auto _ : state) benchmark::DoNotOptimize(tlog::enabled("tandemquill::document::store", tlog::Level::warn));
}
BENCHMARK(BM_EnabledCheck)->ThreadRange(1, 8);

void BM_CapturedEvent(benchmark::State& state) {
  static tql::LogBuffer buffer;
  if (state.thread_index() == 0) tlog::install(*tlog::Filter::parse("tandemquill=info"), {std::make_shared<tql::LogCaptureLayer>(buffer)});
  for (auto _ : state)
    tlog::info("tandemquill::document", "flushed", {{"doc_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"bytes", 1234}});
}
BENCHMARK(BM_CapturedEvent)->ThreadRange(1, 8);

void BM_FormatLine(benchmark::State& state) {
  std::vector<tlog::Field> fields{{"doc_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"bytes", 1234}};
  tlog::Event e{"tandemquill::document", tlog::Level::info, "flushed", fields, nullptr, std::chrono::system_clock::now()};
  for (auto _ : state) benchmark::DoNotOptimize(tlog::format_line(e, true));
}
BENCHMARK(BM_FormatLine);

}  // namespace

BENCHMARK_MAIN();
