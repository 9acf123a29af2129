// Real Yjs clients editing through a running server: concurrent edits converge, late joiners
// and offline clients catch up, several documents share one socket, presence is relayed, and
// the content outlives a restart.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { randomUUID } from 'node:crypto'
import * as Y from 'yjs'
import * as encoding from 'lib0/encoding'
import { Connection, snapshotOf, updateFrame, encodeFrame, Kind, AuthType } from '../tq_client.mjs'
import { startServer, removeDir, createUser, createDocument, grant, tokenFor, eventually, sleep } from './harness.mjs'

const CONFIG = `
[server]
keepalive_interval_s = 0
`
const ROOTS = { t: 'text', m: 'map', a: 'array' }

const rng = (seed) => () => {
  seed = (seed * 1103515245 + 12345) >>> 0
  return seed / 4294967296
}

// One random edit on a text, a map or an array.
const randomEdit = (ydoc, r, tag) => {
  const t = ydoc.getText('t')
  const pick = r()
  if (pick < 0.5) t.insert(Math.floor(r() * (t.length + 1)), `${tag}${Math.floor(r() * 100)} `)
  else if (pick < 0.65 && t.length > 0) {
    const at = Math.floor(r() * t.length)
    t.delete(at, Math.min(1 + Math.floor(r() * 3), t.length - at))
  } else if (pick < 0.85) ydoc.getMap('m').set(`k${Math.floor(r() * 8)}`, `${tag}${Math.floor(r() * 1000)}`)
  else ydoc.getArray('a').insert(0, [{ by: tag, n: Math.floor(r() * 1000) }])
}

const converged = (...sessions) => {
  const first = JSON.stringify(snapshotOf(sessions[0].ydoc, ROOTS))
  return sessions.every((s) => JSON.stringify(snapshotOf(s.ydoc, ROOTS)) === first)
}

// Counts what a session sent, so the test can wait for every acknowledgement.
const countSent = (session) => {
  session.sent = 0
  session.ydoc.on('update', (_u, origin) => { if (origin !== session) session.sent++ })
  return session
}

describe('editing together', () => {
  let server
  const open = []
  let users

  const join = async (docId, user, ydoc) => {
    const conn = await Connection.open(server.url)
    open.push(conn)
    const s = conn.doc(docId, ydoc)
    const r = await s.join(tokenFor(server, user))
    assert.deepEqual(r, { ok: true, scope: 'editor' }, conn.transcript())
    await s.whenSynced()
    return s
  }
  const newDoc = () => {
    const id = createDocument(server)
    for (const u of users) grant(server, id, u.id, 'editor')
    return id
  }

  before(async () => {
    server = await startServer({ config: CONFIG })
    users = [createUser(server), createUser(server), createUser(server)]
  })
  after(async () => {
    for (const c of open) c.terminate()
    const exit = await server.stop()
    assert.equal(exit.code, 0, server.stderr)
    removeDir(server.dir)
  })

  test('two clients editing one document at once converge, every update acknowledged', async () => {
    const doc = newDoc()
    const a = countSent(await join(doc, users[0]))
    const b = countSent(await join(doc, users[1]))
    // The handshake's document is answered Authenticated twice, then the server's SyncStep1.
    const greeting = a.conn.frames.filter((f) => f.name === doc).slice(0, 3)
    assert.deepEqual(greeting.map((f) => [f.kind, f.authType ?? f.syncType, f.text ?? '']),
      [[Kind.Auth, AuthType.Authenticated, 'editor'], [Kind.Auth, AuthType.Authenticated, 'editor'], [Kind.Sync, 0, '']])

    const ra = rng(1); const rb = rng(2)
    for (let i = 0; i < 150; i++) {
      randomEdit(a.ydoc, ra, 'a')
      randomEdit(b.ydoc, rb, 'b')
      if (i % 10 === 0) await sleep(1) // let some traffic cross mid-way
    }
    await eventually(() => converged(a, b), { what: 'the two replicas to converge', timeout: 10000 })
    const acks = [...await a.whenAcknowledged(a.sent, 10000), ...await b.whenAcknowledged(b.sent, 10000)]
    assert.equal(acks.length, 300)
    assert.ok(acks.every((x) => x === true))
    assert.ok(a.ydoc.getText('t').toString().includes('a') && a.ydoc.getText('t').toString().includes('b'))
    assert.deepEqual(a.denials, [])
  })

  test('clients spelling the id in upper case or in braces edit one document, each under its own name', async () => {
    const doc = newDoc()
    const a = await join(doc.toUpperCase(), users[0])
    const b = await join(doc, users[1])
    const c = await join(`{${doc}}`, users[2])
    a.ydoc.getText('t').insert(0, 'upper ')
    b.ydoc.getText('t').insert(0, 'lower ')
    c.ydoc.getText('t').insert(0, 'braces ')
    await eventually(() => converged(a, b, c) && a.ydoc.getText('t').length === 'upper lower braces '.length,
      { what: 'the three spellings to converge' })
    for (const s of [a, b, c]) {
      assert.deepEqual(await s.whenAcknowledged(1), [true])
      assert.ok(s.conn.frames.every((f) => f.name === s.name), s.conn.transcript())
    }
    assert.equal(server.sql(`SELECT COUNT(*) FROM documents WHERE lower(id) = '${doc}'`).trim(), '1')
  })

  test('a client joining late receives everything', async () => {
    const doc = newDoc()
    const a = await join(doc, users[0])
    const b = await join(doc, users[1])
    const r = rng(7)
    for (let i = 0; i < 60; i++) randomEdit(i % 2 ? a.ydoc : b.ydoc, r, i % 2 ? 'a' : 'b')
    await eventually(() => converged(a, b), { what: 'the first two to converge' })
    const late = await join(doc, users[2])
    assert.deepEqual(snapshotOf(late.ydoc, ROOTS), snapshotOf(a.ydoc, ROOTS))
    // ... and then stays in the conversation.
    late.ydoc.getText('t').insert(0, 'late ')
    await eventually(() => a.ydoc.getText('t').toString().startsWith('late ') && converged(a, b, late), { what: 'the late edit to spread' })
  })

  test('edits made offline are pushed on reconnect and reach the others', async () => {
    const doc = newDoc()
    const a = await join(doc, users[0])
    const b = await join(doc, users[1])
    a.ydoc.getText('t').insert(0, 'online. ')
    await eventually(() => b.ydoc.getText('t').toString() === 'online. ', { what: 'the online edit' })

    const offline = a.ydoc
    await a.conn.terminate()
    offline.getText('t').insert(offline.getText('t').length, 'written offline. ')
    offline.getMap('m').set('offline', true)
    b.ydoc.getText('t').insert(0, 'meanwhile. ') // concurrent with the offline edit
    await sleep(100)
    assert.ok(!b.ydoc.getText('t').toString().includes('offline'))

    // The same replica reconnects: its SyncStep2 carries the offline edits, which the server
    // applies and relays to b as an update; b's edit comes back in the server's SyncStep2.
    const again = await join(doc, users[0], offline)
    await eventually(() => b.ydoc.getMap('m').get('offline') === true && converged(again, b), { what: 'the offline edits to reach b' })
    assert.equal(b.ydoc.getText('t').toString(), 'meanwhile. online. written offline. ')
  })

  test('several documents on one socket, joined and left independently', async () => {
    const d1 = newDoc(); const d2 = newDoc(); const unjoined = newDoc()
    const token = tokenFor(server, users[0])
    const conn = await Connection.open(server.url)
    open.push(conn)
    const s1 = conn.doc(d1); const s2 = conn.doc(d2)
    assert.deepEqual(await s1.join(token), { ok: true, scope: 'editor' })
    assert.deepEqual(await s2.join(token), { ok: true, scope: 'editor' })
    // A later document is greeted once, not twice.
    assert.equal(conn.frames.filter((f) => f.name === d2 && f.kind === Kind.Auth).length, 1)
    await Promise.all([s1.whenSynced(), s2.whenSynced()])
    const p1 = await join(d1, users[1]); const p2 = await join(d2, users[1])

    s1.ydoc.getText('t').insert(0, 'one')
    s2.ydoc.getText('t').insert(0, 'two')
    p2.ydoc.getMap('m').set('from', 'peer')
    await eventually(() => p1.ydoc.getText('t').toString() === 'one' && p2.ydoc.getText('t').toString() === 'two' &&
      s2.ydoc.getMap('m').get('from') === 'peer', { what: 'edits on both documents' })
    assert.equal(p1.ydoc.getText('t').toString(), 'one') // nothing crossed between documents

    // A frame for a document the socket never joined is refused by name.
    const other = new Y.Doc(); other.getText('t').insert(0, 'x')
    conn.send(updateFrame(unjoined, Y.encodeStateAsUpdate(other)))
    const denied = await conn.waitFor((f) => f.name === unjoined && f.kind === Kind.Auth, { what: 'the not-subscribed denial' })
    assert.equal(denied.text, 'not subscribed: send AUTH for this document first')

    // Leaving d2 stops its traffic; d1 goes on; d2 answers as not subscribed.
    s2.leave()
    await sleep(100)
    const mark = conn.frames.length
    p2.ydoc.getText('t').insert(0, 'unseen ')
    p1.ydoc.getText('t').insert(0, 'seen ')
    await eventually(() => s1.ydoc.getText('t').toString() === 'seen one', { what: 'd1 to keep syncing' })
    assert.ok(conn.frames.slice(mark).every((f) => f.name !== d2), conn.transcript())
    conn.send(updateFrame(d2, Y.encodeStateAsUpdate(other)))
    const after = await conn.waitFor((f) => f.name === d2 && f.kind === Kind.Auth, { what: 'a denial for the left document' })
    assert.equal(after.text, 'not subscribed: send AUTH for this document first')
    // Joining again works on the same socket.
    assert.deepEqual(await s2.join(token), { ok: true, scope: 'editor' })
    await eventually(() => s2.ydoc.getText('t').toString() === 'unseen two', { what: 'd2 to catch up after joining again' })
  })

  test('subdocuments are registered under a document and can be joined by their creator', async () => {
    const doc = newDoc()
    const a = await join(doc, users[0])
    const child = randomUUID()
    const register = (s, id) => s.conn.send(encodeFrame(doc, Kind.SubdocRegister, (e) => encoding.writeVarString(e, id)))
    register(a, child)
    const expected = JSON.stringify({ child_id: child, parent_id: doc, type: 'subdoc_registered' })
    await eventually(() => a.stateless.includes(expected), { what: 'the registration reply' })
    register(a, child) // idempotent: the same reply again
    await eventually(() => a.stateless.filter((t) => t === expected).length === 2, { what: 'the second reply' })
    assert.deepEqual(a.denials, [])
    assert.equal(server.sql(`SELECT parent_id FROM documents WHERE id = '${child}'`).trim(), doc)

    // Two other spellings of one UUID: one stored document, granted to its creator.
    const canonical = randomUUID()
    for (const form of [canonical.toUpperCase(), canonical.replaceAll('-', '')]) {
      register(a, form)
      const echoed = JSON.stringify({ child_id: form, parent_id: doc, type: 'subdoc_registered' })
      await eventually(() => a.stateless.includes(echoed), { what: `the reply to ${form}` })
    }
    assert.equal(server.sql(`SELECT COUNT(*) FROM documents WHERE lower(replace(id, '-', '')) = '${canonical.replaceAll('-', '')}'`).trim(), '1')
    assert.equal(server.sql(`SELECT role FROM permissions WHERE doc_id = '${canonical}'`).trim(), 'owner')

    // The creator owns the child; it syncs like any document on the same socket.
    const c = a.conn.doc(child)
    assert.deepEqual(await c.join(''), { ok: true, scope: 'owner' })
    c.ydoc.getText('t').insert(0, 'in the child')
    assert.deepEqual(await c.whenAcknowledged(1), [true])
  })

  test('presence is relayed to the other sessions and re-sent on query', async () => {
    const doc = newDoc()
    const a = await join(doc, users[0]); const b = await join(doc, users[1])
    a.enableAwareness().setLocalStateField('user', { name: 'alice' })
    b.enableAwareness().setLocalStateField('user', { name: 'bob' })
    const nameOf = (s, other) => s.awareness.getStates().get(other.ydoc.clientID)?.user?.name
    await eventually(() => nameOf(b, a) === 'alice' && nameOf(a, b) === 'bob', { what: 'the two presences' })

    // A late joiner asks the others to re-send their states.
    const c = await join(doc, users[2])
    c.enableAwareness()
    c.queryAwareness()
    await eventually(() => nameOf(c, a) === 'alice' && nameOf(c, b) === 'bob', { what: 'the states re-sent on query' })

    // A client that drops says nothing more; clearing its state reaches the others.
    a.awareness.setLocalState(null)
    await eventually(() => !b.awareness.getStates().has(a.ydoc.clientID), { what: 'the removal of alice' })
  })
})

describe('restart', () => {
  test('content and tokens survive a server restart on the same data directory', async () => {
    const server = await startServer({ config: CONFIG })
    try {
      const user = createUser(server)
      const doc = createDocument(server)
      grant(server, doc, user.id, 'editor')
      const token = tokenFor(server, user)

      const conn = await Connection.open(server.url)
      const s = conn.doc(doc)
      assert.equal((await s.join(token)).ok, true)
      await s.whenSynced()
      s.ydoc.getText('t').insert(0, 'kept across a restart')
      s.ydoc.getMap('m').set('n', 42)
      s.ydoc.getArray('a').push(['x', 'y'])
      await s.whenAcknowledged(3)
      const before = snapshotOf(s.ydoc, ROOTS)

      // Ctrl-C while the client is still connected: the server flushes and exits cleanly.
      const exit = await server.stop()
      assert.equal(exit.code, 0, server.stderr)
      assert.ok(server.stderr.includes('Shutting down.'), server.stderr)
      await conn.closed

      await server.start()
      const again = await Connection.open(server.url)
      const fresh = again.doc(doc)
      assert.deepEqual(await fresh.join(token), { ok: true, scope: 'editor' }, again.transcript())
      await fresh.whenSynced()
      assert.deepEqual(snapshotOf(fresh.ydoc, ROOTS), before)
      // The old replica reconnecting changes nothing: it has nothing the server lacks.
      const old = await Connection.open(server.url)
      const oldSession = old.doc(doc, s.ydoc)
      assert.equal((await oldSession.join(token)).ok, true)
      await oldSession.whenSynced()
      assert.deepEqual(snapshotOf(s.ydoc, ROOTS), before)
      again.terminate(); old.terminate()
    } finally {
      await server.stop()
      removeDir(server.dir)
    }
  })
})

describe('slow reader', () => {
  test('a client that falls behind the document\'s broadcast gets the whole state and converges', async () => {
    const server = await startServer({ config: `${CONFIG}broadcast_capacity = 16\n` })
    try {
      const user = createUser(server)
      const doc = createDocument(server)
      grant(server, doc, user.id, 'editor')
      const join = async () => {
        const conn = await Connection.open(server.url)
        const s = conn.doc(doc)
        assert.equal((await s.join(tokenFor(server, user))).ok, true)
        await s.whenSynced()
        return s
      }
      const writer = await join()
      const reader = await join()
      // The reader stops reading while megabytes of updates go by.
      reader.conn.ws._socket.pause()
      for (let i = 0; i < 4000; i++) writer.ydoc.getMap('m').set(`k${i % 50}`, 'x'.repeat(4000) + i)
      await writer.whenAcknowledged(4000, 60000)
      reader.conn.ws._socket.resume()
      await eventually(() => JSON.stringify(snapshotOf(reader.ydoc, ROOTS)) === JSON.stringify(snapshotOf(writer.ydoc, ROOTS)),
        { what: 'the reader to catch up', timeout: 20000 })
      await server.waitForLog('client lagged on doc') // else the reader never fell behind and this proves nothing
      assert.ok(reader.conn.isOpen)
      writer.conn.terminate(); reader.conn.terminate()
    } finally {
      await server.stop()
      removeDir(server.dir)
    }
  })
})
