// Long-lived yjs reference process for the C++ conformance tests. One JSON request per line on
// stdin, one JSON response per line on stdout; binary values are base64. A response is
// {"ok":true, ...} or {"ok":false,"error":"..."}. Documents live here by handle until freed.
//
// Requests (fields in brackets are optional):
//   {"cmd":"new", [client], [gc=true]}                    -> {doc}
//   {"cmd":"free", doc}
//   {"cmd":"apply", doc, updates:[b64], [each=true]}      each update its own transaction;
//                                                         each=false: one transaction for all
//   {"cmd":"state_vector", doc}                           -> {sv}
//   {"cmd":"encode_state", doc, [sv]}                     -> {update}
//   {"cmd":"content", doc, [roots:{name:kind}]}           -> {content} (canonical.mjs)
//   {"cmd":"delete_set", doc}                             -> {ds:[[client,[[clock,len]...]]...]}
//   {"cmd":"summary", doc, [roots]}                       -> {content, sv, ds, svMap, pending}
//   {"cmd":"merge", updates:[b64]}                        -> {update}
//   {"cmd":"diff", update, sv}                            -> {update}
//   {"cmd":"sv_from_update", update}                      -> {sv}
//   {"cmd":"meta", update}                                -> {from:[[c,k]..], to:[[c,k]..]}
//   {"cmd":"decode_sv", sv}                               -> {svMap:[[client,clock]...]}
//   {"cmd":"describe", update}                            -> {structs, ds} (for debugging)
//   {"cmd":"session", seed, [clients], [steps], [big], [syncRate], [multiOp]}
//        -> {clients, updates:[{origin, update}], roots, content, sv, ds, state}
//   {"cmd":"edit", doc, txns:[[op...]...]}                -> {updates:[b64 per transaction]}
//        ops: {op:"map_set", target, key, value} {op:"map_delete", target, key}
//             {op:"array_insert", target, index, values} {op:"array_push", target, values}
//             {op:"array_delete", target, index, length}
//             {op:"text_insert", target, index, text, [attributes]} {op:"text_delete", target, index, length}
//             {op:"text_format", target, index, length, attributes}
//             {op:"text_embed", target, index, value, [attributes]}
//             {op:"xml_attr", target, key, value|null}
//        target: {root, kind, [path:[key|index...]]}; values in the canonical form
import * as Y from 'yjs'
import * as readline from 'node:readline'
import { b64, unb64, referenceDoc, docToJson, deleteSetJson, stateVectorJson, jsonToValue, anyToJson } from './canonical.mjs'
import { randomSession, ROOTS } from './session.mjs'

const docs = new Map()
let nextHandle = 1

const getDoc = (h) => {
  const d = docs.get(h)
  if (!d) throw new Error('no such doc ' + h)
  return d
}

const pendingJson = (doc) => ({
  structs: doc.store.pendingStructs ? b64(doc.store.pendingStructs.update) : null,
  missing: doc.store.pendingStructs ? [...doc.store.pendingStructs.missing.entries()] : [],
  ds: doc.store.pendingDs ? b64(doc.store.pendingDs) : null
})

const resolveTarget = (doc, target) => {
  let t
  switch (target.kind) {
    case 'map': t = doc.getMap(target.root); break
    case 'array': t = doc.getArray(target.root); break
    case 'text': t = doc.getText(target.root); break
    case 'xml': t = doc.getXmlFragment(target.root); break
    default: throw new Error('unknown root kind ' + target.kind)
  }
  for (const step of target.path || []) {
    const next = typeof step === 'number' ? t.get(step) : t.get(step)
    if (!(next instanceof Y.AbstractType)) throw new Error('path step ' + JSON.stringify(step) + ' is not a type')
    t = next
  }
  return t
}

const runOp = (doc, op) => {
  const t = resolveTarget(doc, op.target)
  switch (op.op) {
    case 'map_set': return t.set(op.key, jsonToValue(op.value))
    case 'map_delete': return t.delete(op.key)
    case 'array_insert': return t.insert(op.index, op.values.map(jsonToValue))
    case 'array_push': return t.push(op.values.map(jsonToValue))
    case 'array_delete': return t.delete(op.index, op.length)
    case 'text_insert': return t.insert(op.index, op.text, op.attributes)
    case 'text_delete': return t.delete(op.index, op.length)
    case 'text_format': return t.format(op.index, op.length, op.attributes)
    case 'text_embed': return t.insertEmbed(op.index, jsonToValue(op.value), op.attributes)
    case 'xml_attr': return op.value === null ? t.removeAttribute(op.key) : t.setAttribute(op.key, op.value)
    default: throw new Error('unknown op ' + op.op)
  }
}

const describeStruct = (s) => {
  const out = { kind: s.constructor.name, client: s.id.client, clock: s.id.clock, length: s.length }
  if (s instanceof Y.Item) {
    out.origin = s.origin && [s.origin.client, s.origin.clock]
    out.rightOrigin = s.rightOrigin && [s.rightOrigin.client, s.rightOrigin.clock]
    out.parent = s.parent === null ? null : (typeof s.parent === 'string' ? s.parent : (s.parent.client !== undefined ? [s.parent.client, s.parent.clock] : String(s.parent)))
    out.parentSub = s.parentSub
    out.content = s.content.constructor.name
    const c = s.content
    if (c instanceof Y.ContentString) out.value = c.str
    else if (c instanceof Y.ContentFormat) out.value = [c.key, anyToJson(c.value)]
    else if (c instanceof Y.ContentType) out.value = c.type.constructor.name
    else if (c instanceof Y.ContentDoc) out.value = [c.doc.guid, anyToJson(c.opts)]
    else if (c instanceof Y.ContentDeleted) out.value = c.len
    else if (c instanceof Y.ContentEmbed) out.value = anyToJson(c.embed)
    else if (c instanceof Y.ContentBinary) out.value = b64(c.content)
    else out.value = c.getContent().map(anyToJson)
  }
  return out
}

const summary = (doc, roots) => ({
  content: docToJson(doc, roots || {}),
  sv: b64(Y.encodeStateVector(doc)),
  svMap: stateVectorJson(doc),
  ds: deleteSetJson(doc),
  pending: pendingJson(doc)
})

const handlers = {
  new: (r) => {
    const doc = referenceDoc({ gc: r.gc ?? true })
    if (r.client !== undefined) doc.clientID = r.client
    const h = nextHandle++
    docs.set(h, doc)
    return { doc: h }
  },
  free: (r) => {
    getDoc(r.doc).destroy()
    docs.delete(r.doc)
    return {}
  },
  apply: (r) => {
    const doc = getDoc(r.doc)
    if (r.each === false) {
      doc.transact(() => { for (const u of r.updates) Y.applyUpdate(doc, unb64(u)) })
    } else {
      for (const u of r.updates) Y.applyUpdate(doc, unb64(u))
    }
    return {}
  },
  state_vector: (r) => ({ sv: b64(Y.encodeStateVector(getDoc(r.doc))) }),
  encode_state: (r) => ({ update: b64(r.sv === undefined ? Y.encodeStateAsUpdate(getDoc(r.doc)) : Y.encodeStateAsUpdate(getDoc(r.doc), unb64(r.sv))) }),
  content: (r) => ({ content: docToJson(getDoc(r.doc), r.roots || {}) }),
  delete_set: (r) => ({ ds: deleteSetJson(getDoc(r.doc)) }),
  summary: (r) => summary(getDoc(r.doc), r.roots),
  merge: (r) => ({ update: b64(Y.mergeUpdates(r.updates.map(unb64))) }),
  diff: (r) => ({ update: b64(Y.diffUpdate(unb64(r.update), unb64(r.sv))) }),
  sv_from_update: (r) => ({ sv: b64(Y.encodeStateVectorFromUpdate(unb64(r.update))) }),
  meta: (r) => {
    const m = Y.parseUpdateMeta(unb64(r.update))
    return { from: [...m.from.entries()], to: [...m.to.entries()] }
  },
  decode_sv: (r) => ({ svMap: [...Y.decodeStateVector(unb64(r.sv)).entries()].sort((a, b) => a[0] - b[0]) }),
  describe: (r) => {
    const d = Y.decodeUpdate(unb64(r.update))
    return {
      structs: d.structs.map(describeStruct),
      ds: [...d.ds.clients.entries()].map(([c, items]) => [c, items.map((i) => [i.clock, i.len])])
    }
  },
  session: (r) => {
    const s = randomSession(r)
    const doc = referenceDoc()
    for (const u of s.updates) Y.applyUpdate(doc, u.update)
    const out = {
      clients: s.clients,
      updates: s.updates.map((u) => ({ origin: u.origin, update: b64(u.update) })),
      roots: ROOTS,
      state: b64(Y.encodeStateAsUpdate(doc)),
      ...summary(doc, ROOTS)
    }
    doc.destroy()
    return out
  },
  edit: (r) => {
    const doc = getDoc(r.doc)
    const updates = []
    const onUpdate = (u, origin) => { if (origin === 'edit') updates.push(b64(u)) }
    doc.on('update', onUpdate)
    try {
      for (const txn of r.txns) {
        const before = updates.length
        doc.transact(() => { for (const op of txn) runOp(doc, op) }, 'edit')
        // A transaction that changed nothing emits no update: keep positions aligned.
        if (updates.length === before) updates.push(null)
      }
    } finally {
      doc.off('update', onUpdate)
    }
    return { updates }
  }
}

const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity })
rl.on('line', (line) => {
  if (line.trim() === '') return
  let res
  try {
    const req = JSON.parse(line)
    const h = handlers[req.cmd]
    if (!h) throw new Error('unknown command ' + req.cmd)
    res = { ok: true, ...h(req) }
  } catch (e) {
    res = { ok: false, error: String(e && e.message ? e.message : e) }
  }
  process.stdout.write(JSON.stringify(res) + '\n')
})
rl.on('close', () => process.exit(0))
