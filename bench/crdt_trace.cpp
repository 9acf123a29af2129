// The automerge-paper trace (one client, 259,778 single edits) through our CRDT library:
// decode yjs's full state into a fresh doc and read the text, encode it back (the bytes must be
// yjs's), the heap the loaded doc holds, and the server path: every edit's update applied one
// by one to a fresh doc, and the local path: every edit made as a local transaction of its own
// with its update captured (each checked once against yjs's bytes, then timed), with the peak
// heap of that replay next to the final doc's. The data is made by yjs at start (tests/node/trace.mjs);
// bench/crdt_trace.sh prints these next to yjs's own figures.
#include <benchmark/benchmark.h>
#include <jemalloc/jemalloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crdt/crdt.hpp"

namespace {

namespace fs = std::filesystem;

crdt::DocOptions with_client(crdt::ClientId c) {
  crdt::DocOptions o;
  o.client_id = c;
  return o;
}


struct Patch {
  std::size_t pos, del;
  std::string ins;
};

struct TraceData {
  crdt::Bytes state;
  std::string text;
  std::vector<crdt::Bytes> updates;
  std::vector<Patch> patches;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path data_dir() {
  if (const char* d = std::getenv("TQ_TRACE_DATA")) return d;
  return fs::read_symlink("/proc/self/exe").parent_path() / "crdt-trace";
}

const TraceData& data() {
  static const TraceData d = [] {
    const fs::path dir = data_dir();
    if (!fs::exists(dir / "patches.json")) {
      const std::string cmd = "node '" + std::string(TQ_SOURCE_DIR) + "/tests/node/trace.mjs' data '" + dir.string() + "'";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("making the trace data failed: " + cmd);
    }
    TraceData t;
    std::string s = slurp(dir / "state.bin");
    t.state.assign(s.begin(), s.end());
    t.text = slurp(dir / "text.txt");
    std::string u = slurp(dir / "updates.bin");
    for (std::size_t off = 0; off + 4 <= u.size();) {
      std::uint32_t n = 0;
      std::memcpy(&n, u.data() + off, 4);  // little-endian, as the writer made it
      off += 4;
      t.updates.emplace_back(u.begin() + static_cast<std::ptrdiff_t>(off), u.begin() + static_cast<std::ptrdiff_t>(off + n));
      off += n;
    }
    for (const auto& p : nlohmann::json::parse(slurp(dir / "patches.json")))
      t.patches.push_back(Patch{p[0].get<std::size_t>(), p[1].get<std::size_t>(), p[2].get<std::string>()});
    return t;
  }();
  return d;
}

std::size_t heap_allocated() {
  std::uint64_t epoch = 1;
  std::size_t len = sizeof epoch;
  mallctl("epoch", &epoch, &len, &epoch, len);
  std::size_t allocated = 0;
  len = sizeof allocated;
  if (mallctl("stats.allocated", &allocated, &len, nullptr, 0) != 0) return 0;
  return allocated;
}

std::size_t text_length(const crdt::Doc& doc) {
  auto txn = doc.read();
  auto root = txn.root("text");
  return root ? root->text(txn).size() : 0;
}

void BM_TraceDecode(benchmark::State& state) {
  try {
    const auto& d = data();
    std::size_t before = heap_allocated();
    {
      crdt::Doc doc(with_client(2));
      doc.apply_update(d.state);
      state.counters["doc_heap_bytes"] = static_cast<double>(heap_allocated() - before);
      if (text_length(doc) != d.text.size()) return state.SkipWithError("decoded text differs from the trace's");
    }
    for (auto _ : state) {
      crdt::Doc doc(with_client(2));
      doc.apply_update(d.state);
      benchmark::DoNotOptimize(text_length(doc));
    }
    state.counters["state_bytes"] = static_cast<double>(d.state.size());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_TraceDecode)->Unit(benchmark::kMillisecond);

void BM_TraceEncode(benchmark::State& state) {
  try {
    const auto& d = data();
    crdt::Doc doc(with_client(2));
    doc.apply_update(d.state);
    if (doc.encode_state_as_update() != d.state) return state.SkipWithError("encoded state differs from yjs's bytes");
    for (auto _ : state) benchmark::DoNotOptimize(doc.encode_state_as_update());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_TraceEncode)->Unit(benchmark::kMillisecond);

void BM_TraceApplyUpdates(benchmark::State& state) {
  try {
    const auto& d = data();
    for (auto _ : state) {
      crdt::Doc doc(with_client(2));
      for (const auto& u : d.updates) doc.apply_update(u);
      state.PauseTiming();
      if (text_length(doc) != d.text.size()) return state.SkipWithError("replayed text differs from the trace's");
      state.ResumeTiming();
    }
    state.counters["updates"] = static_cast<double>(d.updates.size());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_TraceApplyUpdates)->Unit(benchmark::kMillisecond)->Iterations(3);

// Positions in the trace count UTF-16 units, as ours do.
template <class OnUpdate>
void replay_local(crdt::Doc& doc, const std::vector<Patch>& patches, OnUpdate&& on_update) {
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const Patch& p = patches[i];
    auto w = doc.write();
    auto text = w.get_or_create_root("text", crdt::TypeKind::Text);
    if (p.del > 0) text.remove(w, p.pos, p.del);
    if (!p.ins.empty()) text.insert_text(w, p.pos, p.ins);
    w.commit();
    on_update(i, w.update());
  }
}

std::size_t thread_peak() {
  std::size_t peak = 0, len = sizeof peak;
  if (mallctl("thread.peak.read", &peak, &len, nullptr, 0) != 0) return 0;
  return peak;
}

void BM_TraceLocalEdits(benchmark::State& state) {
  try {
    const auto& d = data();
    {
      crdt::Doc doc(with_client(1));
      std::string bad;
      replay_local(doc, d.patches, [&](std::size_t i, const crdt::Bytes& u) {
        if (bad.empty() && (i >= d.updates.size() || u != d.updates[i])) bad = "update " + std::to_string(i) + " differs from yjs's";
      });
      if (!bad.empty()) return state.SkipWithError(bad.c_str());
      if (doc.encode_state_as_update() != d.state) return state.SkipWithError("final state differs from yjs's bytes");
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
      crdt::Doc doc(with_client(1));
      replay_local(doc, d.patches, [&](std::size_t, const crdt::Bytes& u) { bytes += u.size(); });
    }
    benchmark::DoNotOptimize(bytes);
    // Memory: the heap's high-water mark during one replay against what the final doc holds.
    mallctl("thread.peak.reset", nullptr, nullptr, nullptr, 0);
    const std::size_t before = heap_allocated();
    const std::size_t peak_before = thread_peak();
    {
      crdt::Doc doc(with_client(1));
      replay_local(doc, d.patches, [&](std::size_t, const crdt::Bytes& u) { bytes += u.size(); });
      const std::size_t doc_heap = heap_allocated() - before;
      const std::size_t peak = thread_peak() - peak_before;
      state.counters["doc_heap_bytes"] = static_cast<double>(doc_heap);
      state.counters["peak_heap_bytes"] = static_cast<double>(peak);
      if (doc_heap > 0) state.counters["peak_over_doc"] = static_cast<double>(peak) / static_cast<double>(doc_heap);
    }
    state.counters["edits"] = static_cast<double>(d.patches.size());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_TraceLocalEdits)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
