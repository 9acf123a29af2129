// The automerge-paper editing trace, replayed by yjs as one client (id 1, root text "text", one
// transaction per edit), for the CRDT benchmarks.
//   node trace.mjs data OUTDIR    writes OUTDIR/state.bin (full-state update), OUTDIR/text.txt
//                                 (final text), OUTDIR/updates.bin (every edit's update, each
//                                 as a 4-byte little-endian length then the bytes) and
//                                 OUTDIR/patches.json (the edits: [[position, deleted, inserted]...])
//   node --expose-gc trace.mjs bench OUTDIR
//                                 times yjs on the same data and prints one JSON object
import * as Y from 'yjs'
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs'
import { gunzipSync } from 'node:zlib'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { execFileSync } from 'node:child_process'

const here = dirname(fileURLToPath(import.meta.url))

// shared/ sits beside the checkout; a git worktree finds it beside the main checkout.
const findTrace = () => {
  if (process.env.TQ_TRACE) return process.env.TQ_TRACE
  const rel = join('shared', 'data', 'automerge-paper.json.gz')
  const candidates = [join(here, '..', '..', '..', rel)]
  try {
    const common = execFileSync('git', ['rev-parse', '--path-format=absolute', '--git-common-dir'], { cwd: here, encoding: 'utf8' }).trim()
    candidates.push(join(common, '..', '..', rel))
  } catch {}
  const found = candidates.find((c) => existsSync(c))
  if (!found) throw new Error('automerge-paper.json.gz not found (set TQ_TRACE); looked at ' + candidates.join(', '))
  return found
}

const replay = () => {
  const trace = JSON.parse(gunzipSync(readFileSync(findTrace())))
  const doc = new Y.Doc()
  doc.clientID = 1
  const text = doc.getText('text')
  const updates = []
  doc.on('update', (u) => updates.push(u))
  for (const txn of trace.txns) {
    for (const [pos, del, ins] of txn.patches) {
      doc.transact(() => {
        if (del > 0) text.delete(pos, del)
        if (ins.length > 0) text.insert(pos, ins)
      })
    }
  }
  if (text.toString() !== trace.endContent) throw new Error('replay does not reach the trace\'s final text')
  return { doc, updates, endContent: trace.endContent, patches: trace.txns.flatMap((t) => t.patches) }
}

const writeData = (out) => {
  mkdirSync(out, { recursive: true })
  const { doc, updates, endContent, patches } = replay()
  writeFileSync(join(out, 'patches.json'), JSON.stringify(patches))
  let total = 0
  for (const u of updates) total += 4 + u.length
  const buf = Buffer.alloc(total)
  let off = 0
  for (const u of updates) {
    buf.writeUInt32LE(u.length, off)
    off += 4
    buf.set(u, off)
    off += u.length
  }
  writeFileSync(join(out, 'updates.bin'), buf)
  writeFileSync(join(out, 'state.bin'), Y.encodeStateAsUpdate(doc))
  writeFileSync(join(out, 'text.txt'), endContent)
}

const timeIt = (fn, minMs = 1000) => {
  fn() // warm-up
  const times = []
  const start = performance.now()
  while (performance.now() - start < minMs || times.length < 5) {
    const t0 = performance.now()
    fn()
    times.push(performance.now() - t0)
  }
  times.sort((a, b) => a - b)
  return times[Math.floor(times.length / 2)]
}

const bench = (dir) => {
  if (!existsSync(join(dir, 'patches.json'))) writeData(dir)
  const patches = JSON.parse(readFileSync(join(dir, 'patches.json'), 'utf8'))
  const state = new Uint8Array(readFileSync(join(dir, 'state.bin')))
  const expected = readFileSync(join(dir, 'text.txt'), 'utf8')
  const raw = readFileSync(join(dir, 'updates.bin'))
  const updates = []
  for (let off = 0; off < raw.length;) {
    const n = raw.readUInt32LE(off)
    updates.push(new Uint8Array(raw.buffer, raw.byteOffset + off + 4, n))
    off += 4 + n
  }
  const decode = () => {
    const doc = new Y.Doc()
    Y.applyUpdate(doc, state)
    if (doc.getText('text').toString().length !== expected.length) throw new Error('bad decode')
    return doc
  }
  const loaded = decode()
  const encodeMs = timeIt(() => {
    if (Y.encodeStateAsUpdate(loaded).length !== state.length) throw new Error('bad encode')
  })
  const decodeMs = timeIt(decode)
  let heapBytes = null
  if (global.gc) {
    global.gc()
    const before = process.memoryUsage().heapUsed
    const keep = decode()
    global.gc()
    heapBytes = process.memoryUsage().heapUsed - before
    if (keep.getText('text').length === 0) throw new Error('unreachable')
  }
  const applyMs = timeIt(() => {
    const doc = new Y.Doc()
    for (const u of updates) Y.applyUpdate(doc, u)
    if (doc.getText('text').length !== expected.length) throw new Error('bad replay')
  }, 1)
  // The local path: every edit a transaction of its own, its update captured.
  const localMs = timeIt(() => {
    const doc = new Y.Doc()
    doc.clientID = 1
    const text = doc.getText('text')
    let bytes = 0
    doc.on('update', (u) => { bytes += u.length })
    for (const [pos, del, ins] of patches) {
      doc.transact(() => {
        if (del > 0) text.delete(pos, del)
        if (ins.length > 0) text.insert(pos, ins)
      })
    }
    if (text.length !== expected.length || bytes === 0) throw new Error('bad local replay')
  }, 1)
  console.log(JSON.stringify({
    local_edits_ms: localMs,
    yjs: JSON.parse(readFileSync(join(here, 'node_modules', 'yjs', 'package.json'))).version,
    state_bytes: state.length,
    updates: updates.length,
    decode_ms: decodeMs,
    encode_ms: encodeMs,
    heap_bytes: heapBytes,
    apply_updates_ms: applyMs
  }))
}

const [cmd, out] = process.argv.slice(2)
if (cmd === 'data' && out) writeData(out)
else if (cmd === 'bench' && out) bench(out)
else {
  console.error('usage: node trace.mjs data|bench OUTDIR')
  process.exit(2)
}
