// The per-document handshake over a real socket: the token road, the public-key challenge road
// and the anonymous road with their refusal texts, the first-frame deadline, and what read-only
// roles may not do.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { randomUUID } from 'node:crypto'
import * as Y from 'yjs'
import { Connection, generateKeyPair, signChallenge, updateFrame, syncStep1Frame, authFrame, awarenessFrame, statelessFrame, Kind, AuthType } from '../tq_client.mjs'
import { startServer, removeDir, createUser, addKey, createDocument, grant, tokenFor, signToken, eventually, sleep } from './harness.mjs'

const TIMEOUT_SECS = 2

const MAIN = `
[server]
keepalive_interval_s = 0
[auth]
auth_timeout_secs = ${TIMEOUT_SECS}
[access]
anonymous = "observer"
`
// Everything the main server allows, switched off.
const STRICT = `
[server]
keepalive_interval_s = 0
[auth]
enable_crypto_auth = false
[access]
anonymous = "none"
authenticated = "none"
[documents]
auto_create = true
`

const now = () => Math.floor(Date.now() / 1000)
const contentUpdate = (text) => {
  const d = new Y.Doc()
  d.getText('t').insert(0, text)
  return Y.encodeStateAsUpdate(d)
}

// Opens a socket, joins `doc` with `token` and reports the outcome and whether the server then
// dropped the socket.
const tryJoin = async (server, doc, token, { headers } = {}) => {
  const conn = await Connection.open(server.url, { headers })
  const outcome = await conn.doc(doc).join(token)
  return { conn, outcome }
}

const expectRefusal = async (server, doc, token, reason, opts) => {
  const { conn, outcome } = await tryJoin(server, doc, token, opts)
  assert.deepEqual(outcome, { ok: false, reason }, conn.transcript())
  // A refused handshake ends the connection; Authenticated was never sent.
  await conn.closed
  assert.ok(!conn.frames.some((f) => f.kind === Kind.Auth && f.authType === AuthType.Authenticated), conn.transcript())
}

describe('handshake', () => {
  let server, strict
  let editor, viewer, doc, publicDoc
  const open = []
  const keep = (c) => { open.push(c); return c }

  before(async () => {
    ;[server, strict] = await Promise.all([startServer({ config: MAIN }), startServer({ config: STRICT })])
    editor = createUser(server)
    viewer = createUser(server)
    doc = createDocument(server)
    publicDoc = createDocument(server, { publicAccess: 'viewer' })
    grant(server, doc, editor.id, 'editor')
    grant(server, publicDoc, editor.id, 'editor')
    grant(server, doc, viewer.id, 'viewer')
  })
  after(async () => {
    for (const c of open) c.terminate()
    for (const s of [server, strict]) {
      const exit = await s.stop()
      assert.equal(exit.code, 0, s.stderr)
      removeDir(s.dir)
    }
  })

  test('token road: each refusal with its text, and the socket closed', async (t) => {
    const revoked = createUser(server, { revoked: true })
    const signedOut = createUser(server)
    server.sql(`UPDATE users SET tokens_invalid_before = ${now()} WHERE id = '${signedOut.id}'`)
    const jti = randomUUID()
    server.sql(`INSERT INTO revoked_tokens (jti, user_id, revoked_at, expires_at) VALUES ('${jti}', '${editor.id}', ${now()}, ${now() + 3600})`)
    const cases = [
      ['not a token at all', 'garbage', 'invalid token'],
      ['signed with another secret', signToken('x'.repeat(64), { sub: editor.id }), 'invalid token'],
      ['expired', tokenFor(server, editor, { exp: now() - 3600, iat: now() - 7200 }), 'invalid token'],
      ['revoked token id', tokenFor(server, editor, { jti }), 'invalid token'],
      ['issued before a sign-out everywhere', tokenFor(server, signedOut, { iat: now() - 10 }), 'invalid token'],
      ['unknown account', signToken(server.secret(), { sub: randomUUID() }), 'user not found'],
      ['revoked account', tokenFor(server, revoked), 'account revoked'],
      ['media scope', tokenFor(server, editor, { scope: 'media:upload' }), 'media-scoped token cannot sync documents'],
      ['pairing scope', tokenFor(server, editor, { scope: 'pairing' }), 'pairing-scoped token cannot sync non-pairing docs'],
      ['a proof without a challenge', JSON.stringify({ type: 'proof', publicKey: 'a', signature: 'b', challenge: 'c' }), 'unexpected proof without challenge'],
      ['an identity object without a key is a token', JSON.stringify({ type: 'identity' }), 'invalid token'],
    ]
    for (const [what, token, reason] of cases) {
      await t.test(what, () => expectRefusal(server, doc, token, reason))
    }
  })

  test('token road: accepted scopes', async () => {
    const service = createUser(server, { role: 'service' })
    const missing = randomUUID()
    const cases = [
      ['a grant', editor, doc, 'editor'],
      ['the authenticated floor without a grant', createUser(server), doc, 'viewer'],
      ['a service token without any grant', service, doc, 'service'],
    ]
    for (const [what, user, d, scope] of cases) {
      const { conn, outcome } = await tryJoin(server, d, tokenFor(server, user))
      keep(conn)
      assert.deepEqual(outcome, { ok: true, scope }, `${what}: ${conn.transcript()}`)
    }
    // A missing document: the identity is accepted, the subscription is not.
    const { conn, outcome } = await tryJoin(server, missing, tokenFor(server, editor))
    assert.deepEqual(outcome, { ok: false, reason: 'document not found (auto_create off; ask an editor to create it)' }, conn.transcript())
    await conn.closed
  })

  test('the upgrade request\'s bearer token wins over the frame\'s', async () => {
    const bearer = (t) => ({ headers: { Authorization: `Bearer ${t}` } })
    const { conn, outcome } = await tryJoin(server, doc, 'garbage', bearer(tokenFor(server, editor)))
    keep(conn)
    assert.deepEqual(outcome, { ok: true, scope: 'editor' })
    await expectRefusal(server, doc, tokenFor(server, editor), 'invalid token', bearer('garbage'))
  })

  test('a session without any role is refused, never told Authenticated', async () => {
    const nobody = createUser(strict)
    const d = createDocument(strict)
    await expectRefusal(strict, d, tokenFor(strict, nobody), 'forbidden: insufficient permissions')
  })

  test('a missing document is created for a caller who may write somewhere, owned by the creator', async () => {
    const writer = createUser(strict)
    grant(strict, createDocument(strict), writer.id, 'editor')
    const fresh = randomUUID()
    const { conn, outcome } = await tryJoin(strict, fresh, tokenFor(strict, writer))
    keep(conn)
    assert.deepEqual(outcome, { ok: true, scope: 'owner' }, conn.transcript())
    assert.equal(strict.sql(`SELECT role FROM permissions WHERE doc_id = '${fresh}' AND user_id = '${writer.id}'`).trim(), 'owner')
    // Without a write grant anywhere, nothing is created.
    const other = randomUUID()
    await expectRefusal(strict, other, tokenFor(strict, createUser(strict)), 'forbidden: insufficient permissions')
    assert.equal(strict.sql(`SELECT COUNT(*) FROM documents WHERE id = '${other}'`).trim(), '0')
  })

  test('challenge road: a signed challenge admits the key\'s account; frames sent meanwhile are replayed', async () => {
    const keys = generateKeyPair()
    const user = createUser(server)
    addKey(server, user.id, keys.publicKey)
    grant(server, doc, user.id, 'editor')
    const second = createDocument(server)
    grant(server, second, user.id, 'editor')

    const conn = keep(await Connection.open(server.url))
    const s = conn.doc(doc)
    const sub = conn.doc(second)
    const logMark = server.stderr.length
    const outcome = await s.joinWithKey(keys, {
      beforeProof: async (challenge) => {
        assert.deepEqual(Object.keys(challenge), ['challenge', 'expiresAt', 'type'])
        assert.equal(challenge.type, 'auth_challenge')
        assert.ok(challenge.expiresAt > now())
        // While the challenge is open the server buffers frames and still answers pings.
        conn.send(updateFrame(doc, contentUpdate('sent during the challenge')))
        conn.send(authFrame(second, ''))
        conn.send(Uint8Array.from([...authFrame(doc, '').subarray(0, 37), Kind.Sync, 2, 0x7f])) // payload cut short
        const pong = new Promise((resolve) => conn.ws.once('pong', (p) => resolve(p.toString())))
        conn.ws.ping('are you there')
        assert.equal(await pong, 'are you there')
        await sleep(50)
        assert.deepEqual(conn.frames.filter((f) => f.kind !== Kind.Stateless), [])
      },
    })
    assert.deepEqual(outcome, { ok: true, scope: 'editor' }, conn.transcript())
    // The buffered update was applied and acknowledged, the buffered Auth subscribed `second`.
    await s.whenAcknowledged(1)
    assert.deepEqual(s.statuses, [true])
    await conn.waitFor((f) => f.name === second && f.kind === Kind.Sync, { what: 'the replayed join', past: true })
    assert.equal(sub.joined, true)
    await server.waitForLog(`buffered message error for ${doc}`, logMark)
    const reader = await tryJoin(server, doc, tokenFor(server, editor))
    keep(reader.conn)
    await reader.conn.doc(doc).whenSynced()
    assert.ok(reader.conn.doc(doc).ydoc.getText('t').toString().includes('sent during the challenge'))
  })

  test('challenge road: refusals, single use and the answer deadline', async () => {
    const keys = generateKeyPair()
    const user = createUser(server)
    addKey(server, user.id, keys.publicKey)
    const revokedKey = generateKeyPair()
    addKey(server, user.id, revokedKey.publicKey, { revoked: true })
    const unknown = generateKeyPair()

    const attempt = async (keyPair, opts) => {
      const conn = await Connection.open(server.url)
      const outcome = await conn.doc(doc).joinWithKey(keyPair, opts)
      return { conn, outcome }
    }
    const refused = async (label, keyPair, reason, opts) => {
      const { conn, outcome } = await attempt(keyPair, opts)
      assert.deepEqual(outcome, { ok: false, reason }, `${label}: ${conn.transcript()}`)
      await conn.closed
    }

    await refused('unknown key', unknown, 'unknown identity')
    await refused('revoked key', revokedKey, 'account or key revoked')
    await refused('bad signature', keys, 'authentication failed: invalid signature',
      { tamper: (p) => ({ ...p, signature: signChallenge(keys, Buffer.from('something else').toString('base64url')) }) })

    // A challenge answered once cannot be answered again, not even on another connection.
    const first = await attempt(keys)
    keep(first.conn)
    assert.equal(first.outcome.ok, true)
    const used = first.conn.doc(doc).challenge.challenge
    await refused('reused challenge', keys, 'authentication failed: challenge not found, expired, or already used',
      { tamper: (p) => ({ ...p, challenge: used, signature: signChallenge(keys, used) }) })

    // The answer must come within auth.auth_timeout_secs of the challenge.
    await refused('late answer', keys, 'auth timeout', { beforeProof: () => sleep(TIMEOUT_SECS * 1000 + 700), timeout: 10000 })
  })

  test('challenge road: at most 1 MiB is buffered while the challenge is open', async () => {
    const keys = generateKeyPair()
    const user = createUser(server)
    addKey(server, user.id, keys.publicKey)
    grant(server, doc, user.id, 'editor')
    // A stateless frame of exactly `size` bytes: the name, the kind, the payload's length, the payload.
    const frameOf = (size) => {
      for (let n = size; n > 0; n--) {
        const f = statelessFrame(doc, 'x'.repeat(n))
        if (f.length === size) return f
      }
      throw new Error(`no frame of ${size} bytes`)
    }
    const full = frameOf(512 * 1024)
    const attempt = async (frames) => {
      const conn = await Connection.open(server.url)
      const outcome = await conn.doc(doc).joinWithKey(keys, { beforeProof: () => { for (const f of frames) conn.send(f) } })
      return { conn, outcome }
    }
    const kept = await attempt([full, full])
    keep(kept.conn)
    assert.deepEqual(kept.outcome, { ok: true, scope: 'editor' }, kept.conn.transcript())
    const over = await attempt([full, full, new Uint8Array([0])])
    assert.ok(over.outcome.closed, over.conn.transcript())
    assert.ok(!over.conn.frames.some((f) => f.kind === Kind.Auth), over.conn.transcript())
    await server.waitForLog(`pre-auth buffer exceeded 1MB for doc ${doc}, disconnecting`)
  })

  test('challenge road switched off', async () => {
    const keys = generateKeyPair()
    const user = createUser(strict)
    addKey(strict, user.id, keys.publicKey)
    const conn = await Connection.open(strict.url)
    assert.deepEqual(await conn.doc(createDocument(strict)).joinWithKey(keys), { ok: false, reason: 'crypto auth disabled' })
    await conn.closed
  })

  test('anonymous road', async () => {
    const { conn, outcome } = await tryJoin(server, publicDoc, '')
    keep(conn)
    assert.deepEqual(outcome, { ok: true, scope: 'observer' })
    await expectRefusal(server, doc, '', 'no public access on this document')
    await expectRefusal(strict, createDocument(strict), '', 'anonymous access disabled')
  })

  test('the first frame must come within auth.auth_timeout_secs, and must be Auth', async () => {
    const started = Date.now()
    const silent = await Connection.open(server.url)
    await silent.closed
    const waited = Date.now() - started
    assert.ok(waited >= TIMEOUT_SECS * 1000 - 200 && waited < TIMEOUT_SECS * 1000 + 5000, `closed after ${waited} ms`)
    assert.deepEqual(silent.frames, [])

    const text = await Connection.open(server.url)
    text.ws.send('hello')
    await text.closed
    assert.deepEqual(text.frames, [])

    const notAuth = await Connection.open(server.url)
    notAuth.send(syncStep1Frame(doc, new Y.Doc()))
    await notAuth.closed
    assert.deepEqual(notAuth.frames, [])
    await server.waitForLog('first WS frame was not a valid sync auth message (len=')
  })

  test('an expiring token closes every document of its connection, unless refreshed', async () => {
    const second = createDocument(server)
    grant(server, second, editor.id, 'editor')
    const shortLived = () => tokenFor(server, editor, { exp: now() + 4 })
    const open2 = async () => {
      const { conn, outcome } = await tryJoin(server, doc, shortLived())
      keep(conn)
      assert.equal(outcome.ok, true, conn.transcript())
      assert.equal((await conn.doc(second).join('')).ok, true, conn.transcript())
      return conn
    }
    const expiring = await open2()
    const refreshed = await open2()
    refreshed.doc(second).sendStateless(`auth:refresh ${JSON.stringify({ token: tokenFor(server, editor) })}`)
    // Without any traffic, the expiry alone ends the session.
    await expiring.closed
    const closes = expiring.frames.filter((f) => f.kind === Kind.Close)
    assert.deepEqual(closes.map((f) => [f.name, f.text]).sort(), [[doc, 'auth_expired'], [second, 'auth_expired']].sort())
    assert.ok(refreshed.isOpen)
    const s = refreshed.doc(doc)
    s.ydoc.getMap('m').set('refreshed', true)
    assert.deepEqual(await s.whenAcknowledged(1), [true])
    // A refresh with another account's token is refused and changes nothing.
    const stranger = createUser(server)
    refreshed.doc(doc).sendStateless(`auth:refresh ${JSON.stringify({ token: tokenFor(server, stranger) })}`)
    await server.waitForLog('auth:refresh rejected')
    assert.ok(refreshed.isOpen)
  })

  test('read-only roles can read but not write', async () => {
    const writer = await tryJoin(server, doc, tokenFor(server, editor))
    keep(writer.conn)
    const w = writer.conn.doc(doc)
    await w.whenSynced()
    w.ydoc.getText('t').insert(0, 'by the editor. ')
    await w.whenAcknowledged(1)

    const reader = await tryJoin(server, doc, tokenFor(server, viewer))
    keep(reader.conn)
    assert.deepEqual(reader.outcome, { ok: true, scope: 'viewer' })
    const r = reader.conn.doc(doc)
    await r.whenSynced()
    assert.ok(r.ydoc.getText('t').toString().includes('by the editor. '))

    // Echoing content the server already has is ignored without a word.
    reader.conn.send(updateFrame(doc, Y.encodeStateAsUpdate(w.ydoc)))
    assert.deepEqual(await reader.conn.collect((f) => f.name === doc, 300), [])

    // New content is refused, acknowledged as not applied, and never reaches anyone.
    r.ydoc.getText('t').insert(0, 'by the viewer. ')
    const denied = await reader.conn.waitFor((f) => f.kind === Kind.Auth && f.authType === AuthType.PermissionDenied, { what: 'the write denial', past: true })
    assert.equal(denied.text, 'write permission denied')
    assert.deepEqual(await r.whenAcknowledged(1), [false])
    const anon = await tryJoin(server, publicDoc, '')
    keep(anon.conn)
    const a = anon.conn.doc(publicDoc)
    await a.whenSynced()
    a.ydoc.getText('t').insert(0, 'by nobody')
    assert.deepEqual(await a.whenAcknowledged(1), [false])
    assert.deepEqual(a.denials, ['write permission denied'])
    // An observer's presence is not relayed either.
    const watcher = await tryJoin(server, publicDoc, tokenFor(server, editor))
    keep(watcher.conn)
    await watcher.conn.doc(publicDoc).whenSynced()
    anon.conn.send(awarenessFrame(publicDoc, new Uint8Array([1, 1, 1, 0, 2, 123, 125])))
    assert.deepEqual(await watcher.conn.collect((f) => f.kind === Kind.Awareness, 300), [])

    const fresh = await tryJoin(server, doc, tokenFor(server, editor))
    keep(fresh.conn)
    await fresh.conn.doc(doc).whenSynced()
    assert.ok(!fresh.conn.doc(doc).ydoc.getText('t').toString().includes('viewer'))
    assert.ok(!w.ydoc.getText('t').toString().includes('viewer'))

    // The right to write is checked live: a downgraded editor is refused on its next update.
    server.sql(`UPDATE permissions SET role = 'viewer' WHERE doc_id = '${doc}' AND user_id = '${editor.id}'`)
    w.ydoc.getText('t').insert(0, 'after the downgrade. ')
    await eventually(() => w.denials.includes('write permission denied'), { what: 'the live refusal' })
    server.sql(`UPDATE permissions SET role = 'editor' WHERE doc_id = '${doc}' AND user_id = '${editor.id}'`)
  })
})
