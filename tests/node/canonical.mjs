// Canonical JSON form of a Yjs document's content, shared by the reference runner and the
// fixture generator. The C++ tests build the same form from our library, so both sides must
// agree on every detail here:
//   plain values      JSON as is; undefined {"$undefined":true}; non-finite numbers and -0
//                     {"$number":"NaN"|"Infinity"|"-Infinity"|"-0"}; bigint {"$bigint":"123"};
//                     bytes {"$bytes":"<base64>"}
//   Y.Map             {"$map": {key: value}}
//   Y.Array           {"$array": [value...]}
//   Y.Text            {"$text": delta}
//   Y.XmlElement      {"$xml": nodeName, "attrs": {...}, "children": [...]}
//   Y.XmlFragment     {"$fragment": [...]}
//   Y.XmlText         {"$xmltext": delta, "attrs": {...}}
//   Y.XmlHook         {"$hook": hookName, "map": {...}}
//   sub-document      {"$doc": guid, "opts": {...}}
// A delta is a list of {"insert": string|value, "attributes"?: {...}} with adjacent string runs of
// equal attributes joined and empty attribute sets left out.
// A root is read as the kind the caller names ("map", "array", "text", "xml" for an XML
// fragment); a root of unknown kind is read generically as {"$root": {"map": {...}, "list": delta}}.
import * as Y from 'yjs'

// A yjs doc that only receives updates. A typed yjs text tidies redundant formatting after a
// remote change in a transaction of its own; our library leaves that to the editing clients, so
// the reference must not do it either, or its delete set gains deletions no update carried.
export const referenceDoc = (opts) => {
  const doc = new Y.Doc(opts)
  doc.on('afterTransaction', (tr) => { tr._needFormattingCleanup = false })
  return doc
}

export const b64 = (u8) => Buffer.from(u8.buffer, u8.byteOffset, u8.byteLength).toString('base64')
export const unb64 = (s) => new Uint8Array(Buffer.from(s, 'base64'))

export const anyToJson = (v) => {
  if (v === undefined) return { $undefined: true }
  if (v === null || typeof v === 'boolean' || typeof v === 'string') return v
  if (typeof v === 'number') {
    if (Number.isNaN(v)) return { $number: 'NaN' }
    if (v === Infinity) return { $number: 'Infinity' }
    if (v === -Infinity) return { $number: '-Infinity' }
    if (Object.is(v, -0)) return { $number: '-0' }
    return v
  }
  if (typeof v === 'bigint') return { $bigint: v.toString() }
  if (v instanceof Uint8Array) return { $bytes: b64(v) }
  if (Array.isArray(v)) return v.map(anyToJson)
  if (v instanceof Y.AbstractType) return typeToJson(v)
  if (v instanceof Y.Doc) return { $doc: v.guid, opts: anyToJson(v._item ? v._item.content.opts : {}) }
  if (typeof v === 'object') {
    const o = {}
    for (const k of Object.keys(v)) o[k] = anyToJson(v[k])
    return o
  }
  throw new Error('unexpected value ' + String(v))
}

// Inverse of anyToJson for the values edit scripts insert (types become fresh, filled types).
export const jsonToValue = (j) => {
  if (j === null || typeof j !== 'object') return j
  if (Array.isArray(j)) return j.map(jsonToValue)
  if (j.$undefined) return undefined
  if ('$number' in j) return j.$number === '-0' ? -0 : Number(j.$number)
  if ('$bigint' in j) return BigInt(j.$bigint)
  if ('$bytes' in j) return unb64(j.$bytes)
  if ('$map' in j) {
    const m = new Y.Map()
    for (const k of Object.keys(j.$map)) m.set(k, jsonToValue(j.$map[k]))
    return m
  }
  if ('$array' in j) {
    const a = new Y.Array()
    a.insert(0, j.$array.map(jsonToValue))
    return a
  }
  if ('$text' in j) return new Y.Text(typeof j.$text === 'string' ? j.$text : '')
  if ('$xml' in j) {
    const e = new Y.XmlElement(j.$xml)
    for (const k of Object.keys(j.attrs || {})) e.setAttribute(k, j.attrs[k])
    if (j.children) e.insert(0, j.children.map(jsonToValue))
    return e
  }
  if ('$xmltext' in j) return new Y.XmlText(typeof j.$xmltext === 'string' ? j.$xmltext : '')
  if ('$doc' in j) return new Y.Doc({ guid: j.$doc, ...(j.opts || {}) })
  const o = {}
  for (const k of Object.keys(j)) o[k] = jsonToValue(j[k])
  return o
}

const contentValues = (content) => {
  if (content instanceof Y.ContentType) return [typeToJson(content.type)]
  if (content instanceof Y.ContentDoc) return [{ $doc: content.doc.guid, opts: anyToJson(content.opts) }]
  if (content instanceof Y.ContentBinary) return [{ $bytes: b64(content.content) }]
  if (content instanceof Y.ContentEmbed) return [anyToJson(content.embed)]
  return content.getContent().map(anyToJson)
}

export const mapToJson = (type) => {
  const out = {}
  const keys = [...type._map.keys()].sort()
  for (const k of keys) {
    const item = type._map.get(k)
    if (item.deleted) continue
    const vals = contentValues(item.content)
    out[k] = vals[vals.length - 1]
  }
  return out
}

export const listToJson = (type) => {
  const out = []
  for (let n = type._start; n !== null; n = n.right) {
    if (n.deleted || !n.countable) continue
    out.push(...contentValues(n.content))
  }
  return out
}

const sameJson = (a, b) => JSON.stringify(sortKeys(a)) === JSON.stringify(sortKeys(b))
const sortKeys = (v) => {
  if (v === null || typeof v !== 'object') return v
  if (Array.isArray(v)) return v.map(sortKeys)
  const o = {}
  for (const k of Object.keys(v).sort()) o[k] = sortKeys(v[k])
  return o
}

export const deltaToJson = (type) => {
  const ops = []
  const attrs = {}
  const push = (insert) => {
    const a = {}
    for (const k of Object.keys(attrs).sort()) a[k] = anyToJson(attrs[k])
    const last = ops[ops.length - 1]
    if (typeof insert === 'string' && last && typeof last.insert === 'string' &&
        sameJson(last.attributes || {}, a)) {
      last.insert += insert
      return
    }
    const op = { insert }
    if (Object.keys(a).length > 0) op.attributes = a
    ops.push(op)
  }
  for (let n = type._start; n !== null; n = n.right) {
    if (n.deleted) continue
    const c = n.content
    if (c instanceof Y.ContentFormat) {
      if (c.value === null) delete attrs[c.key]
      else attrs[c.key] = c.value
    } else if (c instanceof Y.ContentString) {
      push(c.str)
    } else {
      for (const v of contentValues(c)) push(v)
    }
  }
  return ops
}

export const typeToJson = (type) => {
  switch (type.constructor) {
    case Y.Map: return { $map: mapToJson(type) }
    case Y.Array: return { $array: listToJson(type) }
    case Y.Text: return { $text: deltaToJson(type) }
    case Y.XmlElement: return { $xml: type.nodeName, attrs: mapToJson(type), children: listToJson(type) }
    case Y.XmlFragment: return { $fragment: listToJson(type) }
    case Y.XmlText: return { $xmltext: deltaToJson(type), attrs: mapToJson(type) }
    case Y.XmlHook: return { $hook: type.hookName, map: mapToJson(type) }
    default: return { $root: { map: mapToJson(type), list: deltaToJson(type) } }
  }
}

const getRoot = (doc, name, kind) => {
  switch (kind) {
    case 'map': return doc.getMap(name)
    case 'array': return doc.getArray(name)
    case 'text': return doc.getText(name)
    case 'xml': return doc.getXmlFragment(name)
    case 'generic': return doc.share.get(name) || null
    default: throw new Error('unknown root kind ' + kind)
  }
}

// Every root the caller names, plus every other root that has visible content.
export const docToJson = (doc, roots = {}) => {
  const out = {}
  for (const name of Object.keys(roots).sort()) {
    const t = getRoot(doc, name, roots[name])
    out[name] = t === null ? { $root: { map: {}, list: [] } } : rootJson(t, roots[name])
  }
  for (const [name, t] of doc.share) {
    if (name in roots) continue
    const j = { $root: { map: mapToJson(t), list: deltaToJson(t) } }
    if (Object.keys(j.$root.map).length > 0 || j.$root.list.length > 0) out[name] = j
  }
  return out
}

const rootJson = (t, kind) => kind === 'generic'
  ? { $root: { map: mapToJson(t), list: deltaToJson(t) } }
  : typeToJson(t)

// Delete set of the document's struct store: [[client, [[clock, len], ...]], ...], clients ascending.
export const deleteSetJson = (doc) => {
  const ds = Y.createDeleteSetFromStructStore(doc.store)
  return [...ds.clients.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([client, items]) => [client, items.map((d) => [d.clock, d.len])])
}

export const stateVectorJson = (doc) =>
  [...Y.decodeStateVector(Y.encodeStateVector(doc)).entries()].sort((a, b) => a[0] - b[0])
