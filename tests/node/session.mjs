// Seeded random multi-client editing sessions made by yjs. Each client edits its own doc (maps,
// arrays, text with formatting and embeds, XML, nested types, sub-documents) and now and then
// syncs with another client, so edits are concurrent. Every local transaction's update is
// recorded with its origin (the client id), in the order yjs emitted them.
import * as Y from 'yjs'

export const ROOTS = { map: 'map', array: 'array', text: 'text', xml: 'xml' }

export const makeRng = (seed) => {
  let s = (seed >>> 0) ^ 0x9e3779b9
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0
    let t = s
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
  const int = (n) => Math.floor(next() * n) // [0, n)
  return { next, int, pick: (arr) => arr[int(arr.length)], chance: (p) => next() < p }
}

const WORDS = ['a', 'bc', 'def', 'hello ', 'wörld', 'ünïcödé', '日本語', '😀', 'x😀y', '𝄞♫', ' ', '\n', 'ab\u0000c']
const KEYS = ['a', 'b', 'c', 'title', 'ключ', '2', '10', '']
const ATTRS = [{ bold: true }, { italic: true }, { bold: null }, { link: 'https://x.test/' }, { color: '#f00', bold: true }, { size: 12.5 }, { italic: null }]

const randomAny = (rng, depth = 0) => {
  switch (rng.int(depth > 1 ? 8 : 11)) {
    case 0: return rng.int(2000) - 1000
    case 1: return rng.next() * 1e6 - 5e5
    case 2: return rng.pick([0.5, -0, 2 ** 31, -(2 ** 31), 2 ** 53, 1e300, -1.25, 4294967296.5, 2147483647])
    case 3: return rng.pick(WORDS)
    case 4: return rng.chance(0.5)
    case 5: return null
    case 6: return rng.pick(KEYS) + rng.int(100)
    case 7: return new Uint8Array([...Array(rng.int(5))].map(() => rng.int(256)))
    case 8: return [...Array(rng.int(4))].map(() => randomAny(rng, depth + 1))
    case 9: {
      const o = {}
      for (let i = rng.int(4); i > 0; i--) o[rng.pick(KEYS)] = randomAny(rng, depth + 1)
      return o
    }
    default: return rng.pick(['', 'ok', 'last'])
  }
}

// Index into a string that does not fall inside a surrogate pair (yjs writes a split pair as
// U+FFFD, so splitting one would make the reference itself diverge).
const safeIndex = (str, i) => {
  while (i > 0 && i < str.length) {
    const c = str.charCodeAt(i)
    if (c >= 0xdc00 && c <= 0xdfff) i--
    else break
  }
  return i
}

const textString = (t) => {
  // The UTF-16 string of a text, counting embeds and types as one unit each.
  let s = ''
  for (let n = t._start; n !== null; n = n.right) {
    if (n.deleted || !n.countable) continue
    s += n.content instanceof Y.ContentString ? n.content.str : '\u0001'
  }
  return s
}

const newType = (rng, ctr) => {
  switch (rng.int(6)) {
    case 0: return new Y.Map()
    case 1: return new Y.Array()
    case 2: return new Y.Text(rng.chance(0.5) ? rng.pick(WORDS) : '')
    case 3: return new Y.XmlElement(rng.pick(['p', 'div', 'Heading', 'span']))
    case 4: return new Y.XmlText()
    default: {
      ctr.n++
      const opts = { guid: 'sub-' + ctr.seed + '-' + ctr.n }
      if (rng.chance(0.5)) opts.autoLoad = true
      if (rng.chance(0.3)) opts.meta = { n: ctr.n }
      if (rng.chance(0.2)) opts.gc = false
      return new Y.Doc(opts)
    }
  }
}

const randomValue = (rng, ctr) => rng.chance(0.25) ? newType(rng, ctr) : randomAny(rng)

// A fresh type that is not a sub-document (text embeds and XML children can't hold one).
const randomType = (rng, ctr) => {
  for (;;) {
    const t = newType(rng, ctr)
    if (!(t instanceof Y.Doc)) return t
  }
}

// Every live type reachable from the roots, with its kind.
const collectTypes = (doc) => {
  const out = []
  const visit = (t) => {
    out.push(t)
    for (const item of t._map.values()) {
      if (!item.deleted && item.content instanceof Y.ContentType) visit(item.content.type)
    }
    for (let n = t._start; n !== null; n = n.right) {
      if (!n.deleted && n.content instanceof Y.ContentType) visit(n.content.type)
    }
  }
  visit(doc.getMap('map'))
  visit(doc.getArray('array'))
  visit(doc.getText('text'))
  visit(doc.getXmlFragment('xml'))
  return out
}

const editText = (rng, t, ctr) => {
  const s = textString(t)
  const r = rng.int(10)
  if (r < 5 || s.length === 0) {
    const i = safeIndex(s, rng.int(s.length + 1))
    if (rng.chance(0.15)) {
      if (rng.chance(0.7)) t.insertEmbed(i, { image: 'img' + rng.int(10) }, rng.chance(0.3) ? rng.pick(ATTRS) : undefined)
      else t.insertEmbed(i, randomType(rng, ctr))
    } else if (rng.chance(0.3)) {
      t.insert(i, rng.pick(WORDS), rng.pick(ATTRS))
    } else {
      t.insert(i, rng.pick(WORDS))
    }
  } else if (r < 8) {
    const i = safeIndex(s, rng.int(s.length))
    const j = safeIndex(s, Math.min(s.length, i + 1 + rng.int(6)))
    if (j > i) t.delete(i, j - i)
  } else {
    const i = safeIndex(s, rng.int(s.length))
    const j = safeIndex(s, Math.min(s.length, i + 1 + rng.int(8)))
    if (j > i) t.format(i, j - i, rng.pick(ATTRS))
  }
}

const editList = (rng, t, ctr, xml) => {
  const len = t.length
  if (rng.chance(0.6) || len === 0) {
    const i = rng.int(len + 1)
    if (xml) {
      t.insert(i, [rng.chance(0.6) ? new Y.XmlElement(rng.pick(['p', 'li', 'Em'])) : new Y.XmlText(rng.pick(WORDS))])
    } else if (rng.chance(0.3)) {
      t.insert(i, [randomValue(rng, ctr)])
    } else {
      t.insert(i, [...Array(1 + rng.int(3))].map(() => randomAny(rng)))
    }
  } else {
    const i = rng.int(len)
    t.delete(i, Math.min(len - i, 1 + rng.int(3)))
  }
}

const editMap = (rng, t, ctr) => {
  const key = rng.pick(KEYS)
  if (rng.chance(0.2)) t.delete(key)
  else t.set(key, randomValue(rng, ctr))
}

const editOnce = (rng, doc, ctr) => {
  const types = collectTypes(doc)
  const t = rng.pick(types)
  switch (t.constructor) {
    case Y.Map: return editMap(rng, t, ctr)
    case Y.Array: return editList(rng, t, ctr, false)
    case Y.Text: return editText(rng, t, ctr)
    case Y.XmlText:
      if (rng.chance(0.2)) return t.setAttribute(rng.pick(KEYS), rng.pick(WORDS))
      return editText(rng, t, ctr)
    case Y.XmlFragment: return editList(rng, t, ctr, true)
    case Y.XmlElement:
      if (rng.chance(0.35)) {
        if (rng.chance(0.2)) return t.removeAttribute(rng.pick(['class', 'id', 'data-x']))
        return t.setAttribute(rng.pick(['class', 'id', 'data-x']), rng.pick(WORDS))
      }
      return editList(rng, t, ctr, true)
    default: throw new Error('unexpected type')
  }
}

const clientIds = (rng, n, big) => {
  const ids = new Set()
  while (ids.size < n) {
    let id = rng.int(4294967296)
    if (big && rng.chance(0.5)) id = 4294967296 + rng.int(2 ** 20) * 2 ** 21 + rng.int(2 ** 21)
    if (rng.chance(0.1)) id = rng.int(8) // tiny ids exercise ties and ordering
    ids.add(id)
  }
  return [...ids]
}

// opts: { seed, clients = 3, steps = 40, big = false, syncRate = 0.3, multiOp = 0.3 }
export const randomSession = (opts) => {
  const rng = makeRng(opts.seed)
  const n = opts.clients ?? 3
  const steps = opts.steps ?? 40
  const ids = clientIds(rng, n, !!opts.big)
  const guidCounter = { seed: opts.seed, n: 0 }
  const updates = []
  const docs = ids.map((id) => {
    const doc = new Y.Doc()
    doc.clientID = id
    doc.on('update', (update, origin) => {
      if (origin !== 'remote') updates.push({ origin: id, update })
    })
    return doc
  })
  const syncRate = opts.syncRate ?? 0.3
  const multiOp = opts.multiOp ?? 0.3
  for (let step = 0; step < steps; step++) {
    const doc = rng.pick(docs)
    if (rng.chance(multiOp)) {
      doc.transact(() => {
        for (let k = 1 + rng.int(4); k > 0; k--) editOnce(rng, doc, guidCounter)
      }, doc.clientID)
    } else {
      doc.transact(() => editOnce(rng, doc, guidCounter), doc.clientID)
    }
    if (rng.chance(syncRate)) {
      const a = rng.pick(docs)
      const b = rng.pick(docs)
      if (a !== b) Y.applyUpdate(b, Y.encodeStateAsUpdate(a, Y.encodeStateVector(b)), 'remote')
    }
  }
  for (const d of docs) d.destroy()
  return { clients: ids, updates }
}
