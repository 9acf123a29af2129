// Bad input over the real socket: garbage, truncated varints, unknown kinds, document names that
// are not UTF-8, oversized messages. Each is handled without a reply or with its refusal, the
// connection that sent it goes on where it should, other sessions are never disturbed, and
// every dropped connection gives its per-address slot back.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import * as encoding from 'lib0/encoding'
import { Connection, encodeFrame, authFrame, updateFrame, Kind, snapshotOf } from '../tq_client.mjs'
import { startServer, removeDir, createUser, createDocument, grant, tokenFor, eventually } from './harness.mjs'

const CAP = 4
const CONFIG = `
[server]
keepalive_interval_s = 0
max_ws_connections_per_ip = ${CAP}
[auth]
auth_timeout_secs = 2
`
const bytes = (...xs) => new Uint8Array(xs)
const concat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)))
const nameBytes = (id) => concat(bytes(id.length), Buffer.from(id))

describe('bad input', () => {
  let server, user, doc, other
  let peerA, peerB // a healthy pair that must notice nothing
  const open = []

  const join = async (d) => {
    const conn = await Connection.open(server.url)
    open.push(conn)
    const s = conn.doc(d)
    assert.equal((await s.join(tokenFor(server, user))).ok, true, conn.transcript())
    await s.whenSynced()
    return s
  }
  const withNewContent = (session, text) => session.ydoc.getText('t').insert(session.ydoc.getText('t').length, text)

  before(async () => {
    server = await startServer({ config: CONFIG })
    user = createUser(server)
    doc = createDocument(server)
    other = createDocument(server)
    grant(server, doc, user.id, 'editor')
    grant(server, other, user.id, 'editor')
    peerA = await join(doc)
    peerB = await join(doc)
  })
  after(async () => {
    for (const c of open) c.terminate()
    const exit = await server.stop()
    assert.equal(exit.code, 0, server.stderr)
    removeDir(server.dir)
  })

  test('malformed frames on an established connection are dropped or refused, and it goes on', async (t) => {
    const s = await join(doc)
    const conn = s.conn
    t.after(() => conn.terminate())
    const docName = nameBytes(doc)
    const latin1Name = Buffer.from(doc.slice(0, 35) + '\xff', 'latin1') // one byte that is not UTF-8
    const cases = [
      ['garbage bytes', bytes(0xde, 0xad, 0xbe, 0xef)],
      ['an empty message', bytes()],
      ['a name length of five continuation bytes', bytes(0x80, 0x80, 0x80, 0x80, 0x80, 0x00)],
      ['a name length beyond the message', concat(bytes(0xff, 0xff, 0xff, 0xff, 0x0f), Buffer.from(doc))],
      ['a name that is not UTF-8', concat(bytes(latin1Name.length), latin1Name, bytes(Kind.Sync, 0, 0))],
      ['a name that is not a UUID', encodeFrame('not-a-document', Kind.Sync, (e) => encoding.writeVarUint8Array(e, bytes()))],
      ['the name alone', docName],
      ['unknown kind 6', concat(docName, bytes(6, 1, 2, 3))],
      ['unknown kind 9', concat(docName, bytes(9))],
      ['a client SyncStatus', concat(docName, bytes(Kind.SyncStatus, 1))],
      ['a sync message type cut short', concat(docName, bytes(Kind.Sync, 0x82))],
      ['an update length cut short', concat(docName, bytes(Kind.Sync, 2, 0x85))],
      ['an update longer than the message', concat(docName, bytes(Kind.Sync, 2, 0x10, 1, 2))],
      ['an update that does not decode', concat(docName, bytes(Kind.Sync, 2, 4, 0xff, 0xff, 0xff, 0xff))],
      ['an unknown sync message type', concat(docName, bytes(Kind.Sync, 7, 0))],
      ['a state vector that does not decode', concat(docName, bytes(Kind.Sync, 0, 3, 0xff, 0xff, 0xff))],
      ['a stateless payload cut short', concat(docName, bytes(Kind.Stateless, 0x90))],
      ['a subdocument without an id', concat(docName, bytes(Kind.SubdocRegister))],
      ['a subdocument id that is not a UUID', encodeFrame(doc, Kind.SubdocRegister, (e) => encoding.writeVarString(e, 'nope'))],
      ['an Auth for the joined document again', authFrame(doc, 'garbage')],
      ['a Close for a document never joined', encodeFrame(other, Kind.Close)],
    ]
    const mark = conn.frames.length
    const logMark = server.stderr.length
    for (const [, frame] of cases) conn.send(frame)
    // Frames are handled in order: once this update is acknowledged, every case above was seen.
    withNewContent(s, 'still here. ')
    await s.whenAcknowledged(1)
    assert.deepEqual(s.statuses, [true])
    // Nothing answered any of them (the relay of the good update to its sender aside).
    const replies = conn.frames.slice(mark).filter((f) => f.kind !== Kind.SyncStatus && !(f.kind === Kind.Sync && f.syncType === 2))
    assert.deepEqual(replies.map((f) => f.kind), [], conn.transcript())
    assert.ok(conn.isOpen)
    for (const line of ['unknown message type 6', 'unknown message type 9', 'unknown message type 8', 'unknown sync tag 7',
      'message error for ' + doc]) await server.waitForLog(line, logMark)
    await eventually(() => peerA.ydoc.getText('t').toString().includes('still here. ') && JSON.stringify(snapshotOf(peerA.ydoc, { t: 'text' })) ===
      JSON.stringify(snapshotOf(peerB.ydoc, { t: 'text' })), { what: 'the good update to reach the healthy pair' })

    // The name alone for a document this socket has not joined is refused by name.
    conn.send(nameBytes(other))
    const denial = await conn.waitFor((f) => f.name === other, { what: 'the not-subscribed denial' })
    assert.equal(denial.text, 'not subscribed: send AUTH for this document first')
  })

  test('a first frame that is not a well-formed Auth ends the connection without a reply', async (t) => {
    const doc36 = nameBytes(doc)
    const token = tokenFor(server, user)
    const latin1Name = Buffer.from(doc.slice(0, 35) + '\xff', 'latin1')
    const tokenBytes = Buffer.from(token)
    const cases = [
      ['garbage', bytes(0xde, 0xad, 0xbe, 0xef)],
      ['a truncated name length', bytes(0x80)],
      ['a name that is not UTF-8', concat(bytes(latin1Name.length), latin1Name, bytes(Kind.Auth, 0, tokenBytes.length), tokenBytes)],
      ['a token that is not UTF-8', concat(doc36, bytes(Kind.Auth, 0, 3, 0x61, 0xff, 0x62))],
      ['a token length beyond the message', concat(doc36, bytes(Kind.Auth, 0, 0x7f, 0x61))],
      ['an Auth that is not a token', concat(doc36, bytes(Kind.Auth, 1, 0))],
      ['an unknown kind', concat(doc36, bytes(9, 0))],
    ]
    for (const [what, frame] of cases) {
      await t.test(what, async () => {
        const conn = await Connection.open(server.url)
        conn.send(frame)
        await conn.closed
        assert.deepEqual(conn.frames, [])
      })
    }
    await server.waitForLog('first WS frame was not a valid sync auth message (len=4, bytes=[de, ad, be, ef])')
  })

  test('an oversized message ends only its own connection', async (t) => {
    const s = await join(doc)
    t.after(() => s.conn.terminate())
    const big = new Uint8Array(3 * 1024 * 1024) // past the 2 MiB message limit
    big.set(nameBytes(doc))
    s.conn.send(big)
    await s.conn.closed
    // A large message within the limits is an ordinary update.
    const s2 = await join(doc)
    t.after(() => s2.conn.terminate())
    const d = new Y.Doc()
    d.getText('big').insert(0, 'x'.repeat(900 * 1024))
    s2.conn.send(updateFrame(doc, Y.encodeStateAsUpdate(d)))
    await eventually(() => peerA.ydoc.getText('big').length === 900 * 1024, { what: 'the large update', timeout: 10000 })
  })

  test('the healthy pair kept working and every dropped connection gave its slot back', async () => {
    peerA.ydoc.getMap('m').set('after', 'all that')
    await eventually(() => peerB.ydoc.getMap('m').get('after') === 'all that', { what: 'the pair to keep syncing' })
    // The pair holds two of the address's slots; once the dropped connections are released, the
    // other two can be taken, and one more is refused.
    const occupy = async () => {
      const conn = await Connection.open(server.url)
      assert.equal((await conn.doc(other).join(tokenFor(server, user))).ok, true)
      return conn
    }
    const extra = await eventually(async () => {
      const conns = []
      try {
        for (let i = 0; i < CAP - 2; i++) conns.push(await occupy())
        return conns
      } catch (e) {
        for (const c of conns) c.terminate()
        throw e
      }
    }, { what: 'the free slots', timeout: 10000 })
    open.push(...extra)
    await assert.rejects(Connection.open(server.url), (e) => e.status === 429 && e.body === 'ws connection cap exceeded for IP')
    extra[0].terminate()
    await eventually(async () => { open.push(await occupy()); return true }, { what: 'the slot of a closed socket' })
  })
})
