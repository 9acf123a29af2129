// Cost of running one hook over the extension list: empty and three extensions that keep
// the default on_update, with heap allocations counted per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tandemquill/extension.hpp"

namespace {
// Counter bumped by every global operator new in this binary. Relaxed ordering is enough because
// it is only read as a before/after difference on the thread that runs the benchmark loop.
std::atomic<std::uint64_t> g_allocations{0};
}

// Replaces the global allocator so every heap allocation is counted, including those made inside
// the extension manager. A zero-byte request becomes one byte so malloc still returns a distinct
// pointer, and failure throws as operator new must.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tandemquill::extension {
namespace {

struct Quiet : Extension {
  std::string name() const override { return "Quiet"; }
};

void dispatch_on_update(benchmark::State& state) {
  std::vector<std::unique_ptr<Extension>> list;
  for (int i = 0; i < state.range(0); ++i) list.push_back(std::make_unique<Quiet>());
  ExtensionManager manager(std::move(list));
  std::vector<std::uint8_t> update(16, 1);
  UpdateContext ctx{"00000000-0000-0000-0000-000000000001", "user", update, update.size()};
  boost::asio::io_context io;
  std::uint64_t before = 0, after = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<> {
        co_await manager.on_update(ctx);  // warm the frame cache
        // Read only after the first call has finished, so one-time allocations fall outside the
        // per-call count.
        before = g_allocations.load();
        for (auto _ : state) co_await manager.on_update(ctx);
        after = g_allocations.load();
      },
      boost::asio::detached);
  io.run();
  // Allocations over the timed loop divided by iterations. For example, 30 allocations over 10
  // iterations report 3 per call.
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(after - before) / static_cast<double>(state.iterations()));
}
// The argument is the number of Quiet extensions, so 0 measures the manager with an empty list.
BENCHMARK(dispatch_on_update)->Arg(0)->Arg(3);

}  // namespace
}  // namespace tandemquill::extension

BENCHMARK_MAIN();
