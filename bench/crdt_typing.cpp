// Typing inside a long run of text, as an editor's local edits do: one client types `n`
// characters one at a time into the middle of a 50,000-character text, each keystroke its
// own transaction with its update. The keystrokes merge into one growing run, so every
// update is encoded from an offset deep inside that run. ASCII and two-byte characters.
#include <benchmark/benchmark.h>

#include <string>

#include "crdt/crdt.hpp"

namespace {

void BM_TypeInsideLongRun(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string key = state.range(1) ? "x" : "\xC3\xA9";  // one UTF-16 unit either way
  std::string base;
  for (int i = 0; i < 50'000; ++i) base += key;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    crdt::DocOptions o;
    o.client_id = 1;
    crdt::Doc doc(o);
    {
      auto w = doc.write();
      w.get_or_create_root("text", crdt::TypeKind::Text).insert_text(w, 0, base);
      w.commit();
    }
    state.ResumeTiming();
    for (std::size_t i = 0; i < n; ++i) {
      auto w = doc.write();
      w.get_or_create_root("text", crdt::TypeKind::Text).insert_text(w, 25'000 + i, key);
      w.commit();
      bytes += w.update().size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetLabel(state.range(1) ? "ascii" : "two-byte");
}
BENCHMARK(BM_TypeInsideLongRun)->Args({20'000, 1})->Args({20'000, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
