// Writes tests/tandemquill/document/fixtures/snapshot_refs.json: documents made by yjs holding
// wiki links, link marks, link and file elements and tree covers, each with the document links
// and file references the server must find in its state. Run: node tests/node/make_ref_fixtures.mjs
import * as Y from 'yjs'
import { writeFileSync, mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..')
const out = process.env.TQ_FIXTURES_OUT
  ? join(process.env.TQ_FIXTURES_OUT, 'snapshot_refs.json')
  : join(repo, 'tests', 'tandemquill', 'document', 'fixtures', 'snapshot_refs.json')

const A = '0a1b2c3d-0000-4000-8000-00000000000a'
const B = '0a1b2c3d-0000-4000-8000-00000000000b'
const C = '0a1b2c3d-0000-4000-8000-00000000000c'

const hex = (u) => Buffer.from(u).toString('hex')
const cases = []
// `build` fills a fresh doc; links and files are what the scanners must report.
const add = (name, build, links, files = []) => {
  const doc = new Y.Doc()
  doc.clientID = 7
  build(doc)
  const key = (f) => f.upload_id + '\u0000' + (f.doc_id ?? '')
  cases.push({
    name,
    state: hex(Y.encodeStateAsUpdate(doc)),
    doc_links: [...links].sort(),
    files: [...files].sort((x, y) => (key(x) < key(y) ? -1 : 1))
  })
}

const paragraph = (...children) => {
  const p = new Y.XmlElement('paragraph')
  p.insert(0, children)
  return p
}
const text = (s, attrs) => {
  const t = new Y.XmlText()
  t.insert(0, s, attrs)
  return t
}
const element = (tag, attrs, children = []) => {
  const e = new Y.XmlElement(tag)
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v)
  if (children.length) e.insert(0, children)
  return e
}
const body = (doc, ...nodes) => doc.getXmlFragment('default').insert(0, nodes)

add('wiki links in text, upper case and labelled', (doc) => {
  body(doc, paragraph(text(`see [[${A.toUpperCase()}]] and [[ ${B} | the B page ]], not [[nope]] [[${C}`)))
}, [A, B])

add('wiki link split over two formatted runs is not found', (doc) => {
  const t = new Y.XmlText()
  t.insert(0, `[[${A.slice(0, 10)}`)
  t.insert(12, `${A.slice(10)}]]`, { bold: true })
  body(doc, paragraph(t))
}, [])

add('link marks: string and map hrefs, queries, foreign urls', (doc) => {
  const t = new Y.XmlText()
  t.insert(0, 'one', { link: `/doc/${A}?version=3` })
  t.insert(3, ' two', { link: { href: `/doc/${B}#part` } })
  t.insert(7, ' three', { link: 'https://example.com/doc/x' })
  t.insert(13, ' four', { link: '/docs/abc' })
  t.insert(18, ' five', { link: { target: '_blank' } })
  t.insert(23, ' six', { link: '/doc/' })
  body(doc, paragraph(t))
}, [A, B])

add('link elements nested deep, one id reached three ways, bad docIds skipped', (doc) => {
  body(doc,
    element('docLink', { docId: A }),
    element('blockquote', {}, [element('list', {}, [element('item', {}, [element('docEmbed', { docId: B })])])]),
    element('docLink', { docId: '' }, [element('docEmbed', { docId: C })]),
    element('docLink', { docId: 42 }),
    paragraph(text(`[[${A}]]`, { link: `/doc/${A}` })))
}, [A, B, C])

add('file blocks with and without a document, in nested elements', (doc) => {
  body(doc,
    element('fileBlock', { uploadId: 'up-1' }),
    element('fileBlock', { uploadId: 'up-1', docId: A }),
    element('columns', {}, [element('column', {}, [element('fileBlock', { uploadId: 'up-2', docId: '' })])]),
    element('fileBlock', { docId: B }),
    element('fileBlock', { uploadId: '' }))
}, [], [{ upload_id: 'up-1', doc_id: null }, { upload_id: 'up-1', doc_id: A }, { upload_id: 'up-2', doc_id: null }])

add('tree covers: shared maps, plain maps, missing upload ids; no body', (doc) => {
  const tree = doc.getMap('doc-tree')
  const shared = new Y.Map()
  const meta = new Y.Map()
  shared.set('meta', meta)
  tree.set(A, shared)
  meta.set('coverUploadId', 'cover-a')
  meta.set('coverDocId', A)
  tree.set(B, { meta: { coverUploadId: 'cover-b' } })
  tree.set(C, { meta: { coverDocId: C } })
  const plainMeta = new Y.Map()
  plainMeta.set('meta', { coverUploadId: 'cover-c', coverDocId: C })
  tree.set('x', plainMeta)
  tree.set('gone', { meta: { coverUploadId: 'removed' } })
  tree.delete('gone')
}, [], [{ upload_id: 'cover-a', doc_id: A }, { upload_id: 'cover-b', doc_id: null }, { upload_id: 'cover-c', doc_id: C }])

add('deleted content leaves no references', (doc) => {
  const t = text(`[[${A}]] [[${B}]]`)
  body(doc, paragraph(t), element('fileBlock', { uploadId: 'up-9' }), element('docLink', { docId: C }))
  t.delete(0, A.length + 5)
  doc.getXmlFragment('default').delete(1, 2)
}, [B])

add('references under other roots and inside embeds are not walked', (doc) => {
  doc.getText('notes').insert(0, `[[${A}]]`)
  doc.getXmlFragment('other').insert(0, [element('docLink', { docId: B })])
  const t = new Y.XmlText()
  t.insert(0, 'x')
  t.insertEmbed(1, { docId: C })
  body(doc, paragraph(t))
}, [])

mkdirSync(dirname(out), { recursive: true })
writeFileSync(out, JSON.stringify(cases, null, 1) + '\n')
