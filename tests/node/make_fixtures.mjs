// Writes tests/crdt/fixtures/*.json: small histories made by yjs, with what yjs makes of them,
// so the CRDT tests run without Node. Run: node tests/node/make_fixtures.mjs
//
// A document fixture: {description, roots, updates:[b64] (delivery order), exact_state,
//   content, state_vector, sv_map, delete_set, state, diffs:[{sv, update}]}
// `state` is yjs's full-state update of a fresh doc that applied `updates` in order, each as its
// own transaction; `exact_state` says the history is causal, so our bytes must equal it.
// `diffs` are yjs's encodeStateAsUpdate of that doc against a few state vectors.
import * as Y from 'yjs'
import * as encoding from 'lib0/encoding'
import { writeFileSync, mkdirSync, readdirSync, unlinkSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { b64, referenceDoc, docToJson, deleteSetJson, stateVectorJson } from './canonical.mjs'
import { randomSession, ROOTS } from './session.mjs'

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..')
// TQ_FIXTURES_OUT writes both sets under another directory (the freshness test compares them).
const outRoot = process.env.TQ_FIXTURES_OUT
const outDir = outRoot ? join(outRoot, 'fixtures') : join(repo, 'tests', 'crdt', 'fixtures')
const seedDir = outRoot ? join(outRoot, 'seeds') : join(repo, 'fuzz', 'corpus', 'crdt_decode')

// A doc whose every local transaction's update is recorded.
const recorder = (client, updates, opts = {}) => {
  const doc = new Y.Doc(opts)
  doc.clientID = client
  doc.on('update', (u, origin) => { if (origin !== 'remote') updates.push(u) })
  return doc
}

const sync = (from, to) => Y.applyUpdate(to, Y.encodeStateAsUpdate(from, Y.encodeStateVector(to)), 'remote')

const fixtures = {}
const docFixture = (name, description, roots, build, { exact = true } = {}) => {
  const updates = []
  build(updates)
  const doc = referenceDoc()
  for (const u of updates) Y.applyUpdate(doc, u)
  const sv = Y.encodeStateVector(doc)
  const svs = [new Uint8Array([0])]
  if (updates.length > 1) {
    const half = referenceDoc()
    for (const u of updates.slice(0, Math.ceil(updates.length / 2))) Y.applyUpdate(half, u)
    svs.push(Y.encodeStateVector(half))
  }
  svs.push(sv)
  fixtures[name] = {
    description,
    roots,
    updates: updates.map(b64),
    exact_state: exact,
    content: docToJson(doc, roots),
    state_vector: b64(sv),
    sv_map: stateVectorJson(doc),
    delete_set: deleteSetJson(doc),
    state: b64(Y.encodeStateAsUpdate(doc)),
    diffs: svs.map((s) => ({ sv: b64(s), update: b64(Y.encodeStateAsUpdate(doc, s)) }))
  }
}

docFixture('map_any_values', 'every kind of Any value, bytes, overwrites and deletes in a map', { m: 'map' }, (u) => {
  const d = recorder(1, u)
  const m = d.getMap('m')
  m.set('int', 42)
  m.set('neg', -7)
  m.set('int31', 2147483647)
  m.set('int31neg', -2147483648)
  m.set('big32', 4294967296)
  m.set('f32', 0.5)
  m.set('f64', 0.1)
  m.set('max_safe', Number.MAX_SAFE_INTEGER)
  m.set('nan', NaN)
  m.set('inf', Infinity)
  m.set('neginf', -Infinity)
  m.set('negzero', -0)
  m.set('bigint', -1234567890123456789n)
  m.set('t', true)
  m.set('f', false)
  m.set('null', null)
  m.set('undef', undefined)
  m.set('str', 'plain')
  m.set('empty', '')
  m.set('bom', '\ufeffbom')
  m.set('obj', { b: 1, 2: 'two', a: [1, { deep: null }], '': 'empty key' })
  m.set('arr', [1, 'x', [], {}, [[true]]])
  m.set('bytes', new Uint8Array([0, 1, 254, 255]))
  m.set('nobytes', new Uint8Array([]))
  d.transact(() => {
    m.set('int', 43)
    m.delete('neg')
    m.set('later', 'deleted soon')
  })
  m.delete('later')
  m.set('int', 44)
})

docFixture('array_content', 'array inserts, packed Any runs, binary, deletes across items', { a: 'array' }, (u) => {
  const d = recorder(2, u)
  const a = d.getArray('a')
  a.insert(0, [1, 2, 3, 4, 5])
  a.insert(2, ['x', new Uint8Array([9]), 'y'])
  a.push([{ k: 'v' }, null, 7.25])
  a.delete(1, 3)
  a.insert(0, ['first'])
  a.delete(a.length - 2, 2)
  a.push([[1, [2]]])
})

docFixture('nested_types', 'types inside types: maps, arrays, texts, xml inside a map and an array', { m: 'map', a: 'array' }, (u) => {
  const d = recorder(3, u)
  const m = d.getMap('m')
  const inner = new Y.Map()
  m.set('inner', inner)
  const list = new Y.Array()
  inner.set('list', list)
  const t = new Y.Text()
  list.insert(0, [t, 5, new Y.Map()])
  t.insert(0, 'deep text')
  list.get(2).set('x', 'in a map in an array')
  const a = d.getArray('a')
  a.insert(0, [new Y.Array(), new Y.XmlElement('p'), new Y.XmlText('t')])
  a.get(0).insert(0, [new Y.Map()])
  a.get(0).get(0).set('deepest', [1, 2])
  a.get(1).setAttribute('class', 'c')
})

docFixture('subtree_delete', 'deleting a map entry and an array element that hold whole subtrees (children become GC)', { m: 'map', a: 'array' }, (u) => {
  const d = recorder(4, u)
  const m = d.getMap('m')
  const tree = new Y.Map()
  m.set('tree', tree)
  const arr = new Y.Array()
  tree.set('arr', arr)
  arr.insert(0, ['a', 'b', new Y.Text('text in a doomed tree')])
  tree.set('k', 'v')
  tree.set('k', 'v2')
  m.set('keep', 'kept')
  m.delete('tree')
  const a = d.getArray('a')
  const sub = new Y.Map()
  a.insert(0, ['before', sub, 'after'])
  sub.set('x', new Y.Array())
  sub.get('x').insert(0, [1, 2, 3])
  a.delete(1, 1)
  m.set('replaced', new Y.Map())
  m.get('replaced').set('child', 'gone')
  m.set('replaced', 'by a string')
})

docFixture('formatted_text', 'text with formatting runs, format removal, embeds and an embedded type', { t: 'text' }, (u) => {
  const d = recorder(5, u)
  const t = d.getText('t')
  t.insert(0, 'Hello world, this is text.')
  t.format(0, 5, { bold: true })
  t.format(6, 5, { italic: true, color: '#00f' })
  t.insert(11, '!', { bold: true })
  t.format(2, 6, { bold: null })
  t.insertEmbed(5, { image: 'https://x.test/a.png', width: 20 })
  t.insertEmbed(0, { formula: 'e=mc^2' }, { bold: true })
  const map = new Y.Map()
  t.insertEmbed(3, map)
  map.set('embedded', 'map')
  t.delete(15, 3)
  t.insert(t.length, ' end', { link: 'https://x.test/' })
  t.format(0, t.length, { size: 12 })
})

docFixture('astral_text', 'astral characters count two UTF-16 units; edits around them', { t: 'text', m: 'map' }, (u) => {
  const d = recorder(6, u)
  const t = d.getText('t')
  t.insert(0, 'a😀b𝄞c')
  t.insert(3, '日本')
  t.delete(1, 2) // the whole emoji
  t.insert(t.length, '👩‍👩‍👧')
  t.insert(0, 'é')
  t.delete(t.length - 2, 2)
  d.getMap('m').set('😀', '𝄞 as a value')
})

docFixture('xml_tree', 'XML fragment with elements, attributes, formatted XmlText and a hook', { x: 'xml' }, (u) => {
  const d = recorder(7, u)
  const x = d.getXmlFragment('x')
  const p = new Y.XmlElement('P')
  const div = new Y.XmlElement('div')
  x.insert(0, [p, div])
  p.setAttribute('class', 'lead')
  p.setAttribute('id', 'p1')
  const text = new Y.XmlText()
  p.insert(0, [text])
  text.insert(0, 'bold and plain')
  text.format(0, 4, { strong: { weight: 'heavy' }, em: true })
  text.setAttribute('lang', 'en')
  div.insert(0, [new Y.XmlElement('span'), new Y.XmlText('tail')])
  div.get(0).setAttribute('data-x', '1')
  const hook = new Y.XmlHook('custom-hook')
  x.insert(2, [hook])
  hook.set('payload', { a: 1 })
  p.removeAttribute('id')
  x.delete(1, 1)
})

docFixture('subdocuments', 'sub-documents with autoLoad, meta and gc options; one replaced', { m: 'map', a: 'array' }, (u) => {
  const d = recorder(8, u)
  const m = d.getMap('m')
  m.set('plain', new Y.Doc({ guid: 'sub-plain' }))
  m.set('auto', new Y.Doc({ guid: 'sub-auto', autoLoad: true }))
  m.set('meta', new Y.Doc({ guid: 'sub-meta', meta: { title: 'T', n: 1 } }))
  m.set('nogc', new Y.Doc({ guid: 'sub-nogc', gc: false, autoLoad: true }))
  m.set('gone', new Y.Doc({ guid: 'sub-gone' }))
  m.set('gone', 'replaced')
  d.getArray('a').insert(0, [new Y.Doc({ guid: 'sub-in-array' }), 1])
})

docFixture('big_client_ids', 'client ids above 2^32, up to 2^53 - 1, with concurrent edits', { m: 'map', t: 'text' }, (u) => {
  const a = recorder(2 ** 32 + 5, u)
  const b = recorder(Number.MAX_SAFE_INTEGER, u)
  const c = recorder(2 ** 32 - 1, u)
  a.getText('t').insert(0, 'from a ')
  sync(a, b)
  b.getText('t').insert(0, 'from b ')
  c.getText('t').insert(0, 'from c ')
  a.getMap('m').set('k', 'a')
  b.getMap('m').set('k', 'b')
  c.getMap('m').set('k', 'c')
  sync(b, a)
  sync(c, a)
  a.getText('t').delete(0, 3)
})

docFixture('concurrent_conflicts', 'three clients inserting at the same places concurrently, map races, deletes of concurrent inserts', { t: 'text', a: 'array', m: 'map' }, (u) => {
  const docs = [recorder(100, u), recorder(200, u), recorder(150, u)]
  docs[0].getText('t').insert(0, 'base')
  docs[0].getArray('a').insert(0, [0, 1])
  for (const d of docs.slice(1)) sync(docs[0], d)
  docs.forEach((d, i) => {
    d.getText('t').insert(2, 'c' + i)
    d.getText('t').insert(0, '<' + i)
    d.getArray('a').insert(1, ['x' + i])
    d.getMap('m').set('same', 'client ' + i)
    d.getMap('m').set('own' + i, i)
  })
  sync(docs[1], docs[0])
  docs[0].getText('t').delete(0, 4)
  sync(docs[2], docs[1])
  docs[1].getArray('a').delete(0, 3)
  for (const a of docs) for (const b of docs) if (a !== b) sync(a, b)
  docs[2].getText('t').insert(3, '!')
})

docFixture('redundant_format_kept', 'a remote update leaves a format pair around nothing; the receiver keeps it (no clean-up)', { m: 'map' }, (u) => {
  const a = recorder(13, u)
  const b = recorder(14, u)
  const t = new Y.Text()
  a.getMap('m').set('t', t)
  t.insert(0, 'abcd')
  sync(a, b)
  t.format(0, 1, { italic: true })
  b.transact(() => {
    const bt = b.getMap('m').get('t')
    bt.delete(0, 1)
    bt.insert(1, 'x', { bold: true })
  })
})

docFixture('out_of_order', 'one client\'s updates delivered newest first: structs and deletes wait as pending', { t: 'text' }, (u) => {
  const own = []
  const d = recorder(9, own)
  const t = d.getText('t')
  t.insert(0, 'abc')
  t.insert(3, 'def')
  t.delete(1, 3)
  t.insert(0, 'x')
  u.push(...own.reverse())
}, { exact: false })

docFixture('empty_and_delete_only', 'an empty update, then a delete-only update', { t: 'text' }, (u) => {
  const d = recorder(10, u)
  u.push(Y.encodeStateAsUpdate(new Y.Doc()))
  d.getText('t').insert(0, 'abcdef')
  d.getText('t').delete(2, 2)
})

// Hand-built updates: yjs can read these forms but no longer writes them, or writes them only
// in normalised form.
const enc = () => encoding.createEncoder()
const legacy = enc()
{
  const e = legacy
  encoding.writeVarUint(e, 1) // one client group
  encoding.writeVarUint(e, 3) // three structs
  encoding.writeVarUint(e, 11) // client
  encoding.writeVarUint(e, 0) // first clock
  // ContentJSON in root list "legacy": three values
  encoding.writeUint8(e, 2)
  encoding.writeVarUint(e, 1)
  encoding.writeVarString(e, 'legacy')
  encoding.writeVarUint(e, 3)
  encoding.writeVarString(e, '{ "a" : 1.0, "b": [true, null] }')
  encoding.writeVarString(e, 'undefined')
  encoding.writeVarString(e, '"x"')
  // ContentJSON after it (origin 11:2): merges with the first on integration
  encoding.writeUint8(e, 2 | 0x80)
  encoding.writeVarUint(e, 11)
  encoding.writeVarUint(e, 2)
  encoding.writeVarUint(e, 1)
  encoding.writeVarString(e, '[1,2]')
  // ContentJSON as a map value of root "legacymap"
  encoding.writeUint8(e, 2 | 0x20)
  encoding.writeVarUint(e, 1)
  encoding.writeVarString(e, 'legacymap')
  encoding.writeVarString(e, 'k')
  encoding.writeVarUint(e, 1)
  encoding.writeVarString(e, '{"nested":{"x":-2.5}}')
  encoding.writeVarUint(e, 0) // empty delete set
}
docFixture('legacy_json', 'ContentJSON (ref 2) structs, re-written by yjs in normalised form', { legacy: 'array', legacymap: 'map' }, (u) => {
  u.push(encoding.toUint8Array(legacy))
})

const norm = enc()
{
  const e = norm
  encoding.writeVarUint(e, 1)
  encoding.writeVarUint(e, 6)
  encoding.writeVarUint(e, 12)
  encoding.writeVarUint(e, 0)
  // clock 0..3: Any in root list "norm": float64 0.5, float64 5.0, {b,"2",a}, float64 NaN
  encoding.writeUint8(e, 8)
  encoding.writeVarUint(e, 1)
  encoding.writeVarString(e, 'norm')
  encoding.writeVarUint(e, 4)
  encoding.writeUint8(e, 123); encoding.writeFloat64(e, 0.5)
  encoding.writeUint8(e, 123); encoding.writeFloat64(e, 5.0)
  encoding.writeUint8(e, 118); encoding.writeVarUint(e, 3)
  encoding.writeVarString(e, 'b'); encoding.writeUint8(e, 125); encoding.writeVarInt(e, 1)
  encoding.writeVarString(e, '2'); encoding.writeUint8(e, 123); encoding.writeFloat64(e, 2)
  encoding.writeVarString(e, 'a'); encoding.writeUint8(e, 124); encoding.writeFloat32(e, 3)
  encoding.writeUint8(e, 123); encoding.writeFloat64(e, NaN)
  // clock 4: Embed with loose JSON in root "normtext"
  encoding.writeUint8(e, 5)
  encoding.writeVarUint(e, 1)
  encoding.writeVarString(e, 'normtext')
  encoding.writeVarString(e, '{ "image" : "x.png" , "w": 2.0 }')
  // clock 5: Format bold = true (loose JSON)
  encoding.writeUint8(e, 6 | 0x80)
  encoding.writeVarUint(e, 12); encoding.writeVarUint(e, 4)
  encoding.writeVarString(e, 'bold')
  encoding.writeVarString(e, ' true ')
  // clock 6..7: String "ab"
  encoding.writeUint8(e, 4 | 0x80)
  encoding.writeVarUint(e, 12); encoding.writeVarUint(e, 5)
  encoding.writeVarString(e, 'ab')
  // clock 8: Format bold = null (end)
  encoding.writeUint8(e, 6 | 0x80)
  encoding.writeVarUint(e, 12); encoding.writeVarUint(e, 7)
  encoding.writeVarString(e, 'bold')
  encoding.writeVarString(e, 'null')
  // clock 9: Doc in root map "normdocs" key "d", opts with unknown keys and shouldLoad
  encoding.writeUint8(e, 9 | 0x20)
  encoding.writeVarUint(e, 1)
  encoding.writeVarString(e, 'normdocs')
  encoding.writeVarString(e, 'd')
  encoding.writeVarString(e, 'g-1')
  encoding.writeAny(e, { shouldLoad: true, foo: 1, meta: 'm', autoLoad: true })
  // delete set: a client entry with no ranges
  encoding.writeVarUint(e, 1)
  encoding.writeVarUint(e, 12)
  encoding.writeVarUint(e, 0)
}
docFixture('normalisation', 'hand-built update that yjs normalises when it re-encodes (numbers, key order, JSON text, doc opts)', { norm: 'array', normtext: 'text', normdocs: 'map' }, (u) => {
  u.push(encoding.toUint8Array(norm))
})

docFixture('random_session', 'a small seeded random session of four clients, delivered in emission order', ROOTS, (u) => {
  for (const x of randomSession({ seed: 2024, clients: 4, steps: 60 }).updates) u.push(x.update)
})

docFixture('random_session_big_ids', 'a seeded random session with client ids above 2^32', ROOTS, (u) => {
  for (const x of randomSession({ seed: 77, clients: 3, steps: 50, big: true }).updates) u.push(x.update)
})

// Update-level functions: [{name, fn, inputs, output}]
const functions = []
{
  const one = []
  const d = recorder(8, one)
  const t = d.getText('t')
  t.insert(0, 'one ')
  t.insert(4, 'two ')
  t.insert(8, 'three')
  t.delete(2, 4)
  const other = []
  const e = recorder(3, other)
  e.getMap('m').set('x', 1)
  e.getMap('m').set('x', 2)
  const all = [...one, ...other]
  const push = (name, fn, inputs, output) => functions.push({ name, fn, inputs: inputs.map(b64), output: b64(output) })
  push('merge_one_client', 'merge', one, Y.mergeUpdates(one))
  push('merge_two_clients', 'merge', all, Y.mergeUpdates(all))
  push('merge_gap', 'merge', [one[0], one[2]], Y.mergeUpdates([one[0], one[2]]))
  push('merge_overlap', 'merge', [Y.mergeUpdates(one.slice(0, 2)), Y.mergeUpdates(one.slice(1))], Y.mergeUpdates([Y.mergeUpdates(one.slice(0, 2)), Y.mergeUpdates(one.slice(1))]))
  push('merge_single', 'merge', [one[0]], Y.mergeUpdates([one[0]]))
  const merged = Y.mergeUpdates(all)
  const sv1 = Y.encodeStateVectorFromUpdate(Y.mergeUpdates([one[0], other[0]]))
  push('diff_partial', 'diff', [merged, sv1], Y.diffUpdate(merged, sv1))
  push('diff_empty_sv', 'diff', [merged, new Uint8Array([0])], Y.diffUpdate(merged, new Uint8Array([0])))
  const mid = Y.encodeStateVector((() => { const x = new Y.Doc(); Y.applyUpdate(x, one[0]); Y.applyUpdate(x, one[1]); return x })())
  push('diff_mid_item', 'diff', [Y.mergeUpdates(one), new Uint8Array([1, 8, 6])], Y.diffUpdate(Y.mergeUpdates(one), new Uint8Array([1, 8, 6])))
  push('diff_at_state', 'diff', [Y.mergeUpdates(one), mid], Y.diffUpdate(Y.mergeUpdates(one), mid))
  push('sv_from_update', 'sv_from_update', [merged], Y.encodeStateVectorFromUpdate(merged))
  push('sv_from_update_gap', 'sv_from_update', [Y.mergeUpdates([one[0], one[2]])], Y.encodeStateVectorFromUpdate(Y.mergeUpdates([one[0], one[2]])))
  push('sv_from_update_no_start', 'sv_from_update', [one[1]], Y.encodeStateVectorFromUpdate(one[1]))
}

mkdirSync(outDir, { recursive: true })
for (const f of readdirSync(outDir)) if (f.endsWith('.json')) unlinkSync(join(outDir, f))
for (const [name, f] of Object.entries(fixtures)) {
  writeFileSync(join(outDir, name + '.json'), JSON.stringify(f, null, 1) + '\n')
}
writeFileSync(join(outDir, 'update_functions.json'), JSON.stringify(functions, null, 1) + '\n')
// Seeds for the decoder fuzz target: every update, state and diff above, deduplicated.
mkdirSync(seedDir, { recursive: true })
for (const f of readdirSync(seedDir)) unlinkSync(join(seedDir, f))
const seeds = new Set()
for (const f of Object.values(fixtures)) {
  for (const u of f.updates) seeds.add(u)
  seeds.add(f.state)
  seeds.add(f.state_vector)
  for (const d of f.diffs) seeds.add(d.update)
}
for (const f of functions) seeds.add(f.output)
let k = 0
for (const s of [...seeds].sort()) writeFileSync(join(seedDir, 'seed-' + String(k++).padStart(3, '0')), Buffer.from(s, 'base64'))
console.log(`wrote ${k} fuzz seeds to ${seedDir}`)
console.log(`wrote ${Object.keys(fixtures).length + 1} fixture files to ${outDir}`)
