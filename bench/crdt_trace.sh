#!/usr/bin/env bash
# The automerge-paper trace benchmarks: yjs (Node) and our library side by side.
# Usage: bench/crdt_trace.sh BUILD (a release build with bench_crdt_trace built).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
data="$build/crdt-trace"
[ -f "$data/patches.json" ] || node tests/node/trace.mjs data "$data"
node --expose-gc tests/node/trace.mjs bench "$data" > "$build/crdt-trace-yjs.json"
TQ_TRACE_DATA="$data" "$build/bench_crdt_trace" --benchmark_out="$build/crdt-trace-ours.json" \
  --benchmark_out_format=json > /dev/null
node - "$build/crdt-trace-yjs.json" "$build/crdt-trace-ours.json" <<'JS'
const fs = require('node:fs')
const yjs = JSON.parse(fs.readFileSync(process.argv[2]))
const ours = JSON.parse(fs.readFileSync(process.argv[3])).benchmarks
const find = (name) => ours.find((b) => b.name.startsWith(name) && b.run_type !== 'aggregate')
const ms = (b) => b && !b.error_occurred ? (b.real_time * { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[b.time_unit]).toFixed(2) + ' ms' : 'n/a'
const rows = [
  ['decode full state + read text', yjs.decode_ms.toFixed(2) + ' ms', ms(find('BM_TraceDecode')), '<= 5 ms'],
  ['encode full state', yjs.encode_ms.toFixed(2) + ' ms', ms(find('BM_TraceEncode')), '<= 2 ms'],
  ['loaded doc memory', yjs.heap_bytes === null ? 'n/a' : (yjs.heap_bytes / 1e6).toFixed(2) + ' MB (JS heap)',
    (() => { const b = find('BM_TraceDecode'); return b && !b.error_occurred && b.doc_heap_bytes ? (b.doc_heap_bytes / 1e6).toFixed(2) + ' MB (heap)' : 'n/a' })(), '<= 2 MB'],
  [`apply ${yjs.updates} single-edit updates`, yjs.apply_updates_ms.toFixed(0) + ' ms', ms(find('BM_TraceApplyUpdates')), '<= 250 ms'],
  [`${yjs.updates} local edits, updates captured`, yjs.local_edits_ms.toFixed(0) + ' ms', ms(find('BM_TraceLocalEdits')), '<= 200 ms'],
  ['local edits: peak heap / final doc heap', 'n/a',
    (() => { const b = find('BM_TraceLocalEdits'); return b && !b.error_occurred && b.peak_over_doc ? b.peak_over_doc.toFixed(2) + ' x' : 'n/a' })(), '<= 3 x'],
]
console.log(`automerge-paper trace, full state ${yjs.state_bytes} bytes, yjs ${yjs.yjs}`)
const w = [34, 22, 22, 10]
const line = (r) => r.map((c, i) => String(c).padEnd(w[i])).join(' ')
console.log(line(['', 'yjs (Node)', 'ours', 'target']))
for (const r of rows) console.log(line(r))
JS
