// A small Yjs client of TandemQuill's collaboration socket `/ws`: one WebSocket carries any
// number of documents, every frame being the document name (var string), a kind byte and a body
// in the Yjs sync and awareness layouts. Built on the npm packages yjs, y-protocols, lib0, ws.
//
//   const conn = await Connection.open(`ws://127.0.0.1:${port}/ws`)
//   const doc = conn.doc(docId)                  // a DocSession around a Y.Doc
//   const r = await doc.join(token)              // {ok, scope} or {ok: false, reason}
//   doc.ydoc.getText('t').insert(0, 'hi')        // sent as an Update, acknowledged by SyncStatus
//   await doc.joinWithKey(keyPair)               // public-key challenge instead of a token
import { generateKeyPairSync, sign as edSign } from 'node:crypto'
import WebSocket from 'ws'
import * as Y from 'yjs'
import * as syncProtocol from 'y-protocols/sync'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as encoding from 'lib0/encoding'
import * as decoding from 'lib0/decoding'


export const Kind = Object.freeze({
  Sync: 0, Awareness: 1, Auth: 2, QueryAwareness: 3, SubdocRegister: 4, Stateless: 5, Close: 7, SyncStatus: 8,
})
export const AuthType = Object.freeze({ Token: 0, PermissionDenied: 1, Authenticated: 2 })
export const SyncType = Object.freeze({ Step1: 0, Step2: 1, Update: 2 })

// ---------------------------------------------------------------- frames

// name as a var string (or raw bytes, to send names that are not valid UTF-8), the kind byte,
// then whatever `writeBody` writes.
export const encodeFrame = (name, kind, writeBody) => {
  const e = encoding.createEncoder()
  if (typeof name === 'string') encoding.writeVarString(e, name)
  else encoding.writeVarUint8Array(e, name)
  encoding.writeUint8(e, kind)
  if (writeBody) writeBody(e)
  return encoding.toUint8Array(e)
}

export const authFrame = (name, token) =>
  encodeFrame(name, Kind.Auth, (e) => { encoding.writeVarUint(e, AuthType.Token); encoding.writeVarString(e, token) })
export const syncStep1Frame = (name, ydoc) => encodeFrame(name, Kind.Sync, (e) => syncProtocol.writeSyncStep1(e, ydoc))
export const updateFrame = (name, update) => encodeFrame(name, Kind.Sync, (e) => syncProtocol.writeUpdate(e, update))
export const statelessFrame = (name, payload) => encodeFrame(name, Kind.Stateless, (e) => encoding.writeVarString(e, payload))
export const closeFrame = (name) => encodeFrame(name, Kind.Close)
export const awarenessFrame = (name, update) =>
  encodeFrame(name, Kind.Awareness, (e) => encoding.writeVarUint8Array(e, update))

// One received frame, decoded as far as the kind says: {name, kind, body, ...fields}.
export const decodeFrame = (bytes) => {
  const d = decoding.createDecoder(bytes)
  const name = decoding.readVarString(d)
  const kind = decoding.readUint8(d)
  const body = bytes.subarray(d.pos)
  const f = { name, kind, body }
  const b = decoding.createDecoder(body)
  switch (kind) {
    case Kind.Auth:
      f.authType = decoding.readVarUint(b)
      f.text = decoding.readVarString(b) // the scope, or the refusal's reason
      break
    case Kind.Sync:
      f.syncType = decoding.readVarUint(b)
      f.payload = decoding.readVarUint8Array(b)
      break
    case Kind.Stateless:
    case Kind.Close:
      f.text = body.length ? decoding.readVarString(b) : ''
      break
    case Kind.SyncStatus:
      f.applied = decoding.readVarUint(b) === 1
      break
    default:
  }
  return f
}

export const describeFrame = (f) => {
  const what = {
    [Kind.Auth]: () => `auth ${['token', 'denied', 'authenticated'][f.authType] ?? f.authType} "${f.text}"`,
    [Kind.Sync]: () => `sync ${['step1', 'step2', 'update'][f.syncType] ?? f.syncType} (${f.payload.length} bytes)`,
    [Kind.Stateless]: () => `stateless "${f.text}"`,
    [Kind.Close]: () => `close "${f.text}"`,
    [Kind.SyncStatus]: () => `sync-status ${f.applied ? 1 : 0}`,
  }[f.kind]
  return `${f.name.slice(0, 8)}… ${what ? what() : `kind ${f.kind} (${f.body.length} bytes)`}`
}

// ---------------------------------------------------------------- keys

const b64u = (buf) => Buffer.from(buf).toString('base64url')

// An Ed25519 key pair with the public key as the server spells it (base64url, no padding).
export const generateKeyPair = () => {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519')
  return { publicKey: publicKey.export({ format: 'jwk' }).x, privateKey }
}

export const signChallenge = (keyPair, challenge) =>
  b64u(edSign(null, Buffer.from(challenge, 'base64url'), keyPair.privateKey))

// ---------------------------------------------------------------- connection

const DEFAULT_TIMEOUT = 5000

export class Connection {
  constructor (ws) {
    this.ws = ws
    this.frames = [] // every decoded frame received, in order
    this.undecodable = []
    this.sessions = new Map()
    this.waiters = new Set()
    this.closeInfo = null
    this.closed = new Promise((resolve) => {
      ws.on('close', (code, reason) => {
        this.closeInfo = { code, reason: reason.toString() }
        for (const w of this.waiters) w.fail(new Error(`socket closed (${code}) while waiting for ${w.what}`))
        resolve(this.closeInfo)
      })
    })
    ws.on('error', () => {}) // 'close' follows and carries what the tests need
    ws.on('message', (data, isBinary) => this._onMessage(data, isBinary))
  }

  // Opens the socket; `headers` go with the upgrade request (e.g. Authorization).
  static open (url, { headers } = {}) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { headers, perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 })
      const conn = new Connection(ws)
      ws.once('open', () => resolve(conn))
      ws.once('unexpected-response', (_req, res) => {
        let body = ''
        res.on('data', (c) => { body += c })
        res.on('end', () => {
          const err = new Error(`upgrade refused: ${res.statusCode} ${body}`)
          err.status = res.statusCode
          err.body = body
          reject(err)
        })
      })
      ws.once('error', reject)
    })
  }

  get isOpen () { return this.ws.readyState === WebSocket.OPEN }

  send (bytes) {
    if (this.isOpen) this.ws.send(bytes, { binary: true })
  }

  doc (name, ydoc) {
    let s = this.sessions.get(name)
    if (!s) {
      s = new DocSession(this, name, ydoc)
      this.sessions.set(name, s)
    }
    return s
  }

  // Resolves with the first frame (received from now on, or already received when `past`)
  // that satisfies `pred`.
  waitFor (pred, { timeout = DEFAULT_TIMEOUT, what = 'a frame', past = false } = {}) {
    if (past) {
      const f = this.frames.find(pred)
      if (f) return Promise.resolve(f)
    }
    if (this.closeInfo) return Promise.reject(new Error(`socket already closed while waiting for ${what}`))
    return new Promise((resolve, reject) => {
      const w = {
        what,
        pred,
        done: (f) => { clearTimeout(w.timer); this.waiters.delete(w); resolve(f) },
        fail: (e) => { clearTimeout(w.timer); this.waiters.delete(w); reject(e) },
      }
      w.timer = setTimeout(() => w.fail(new Error(`timed out after ${timeout} ms waiting for ${what}; got: ${this.transcript()}`)), timeout)
      this.waiters.add(w)
    })
  }

  // Frames received within `ms` that satisfy `pred` (for "nothing arrives" checks).
  async collect (pred, ms) {
    const start = this.frames.length
    await new Promise((resolve) => setTimeout(resolve, ms))
    return this.frames.slice(start).filter(pred)
  }

  transcript () { return this.frames.map(describeFrame).join(' | ') || '(nothing)' }

  close () {
    for (const s of this.sessions.values()) s.destroy()
    if (this.ws.readyState === WebSocket.OPEN || this.ws.readyState === WebSocket.CONNECTING) this.ws.close()
    return this.closed
  }

  // Drops the TCP connection without a closing handshake.
  terminate () {
    for (const s of this.sessions.values()) s.destroy()
    this.ws.terminate()
    return this.closed
  }

  _onMessage (data, isBinary) {
    if (!isBinary) return
    const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
    let f
    try {
      f = decodeFrame(bytes)
    } catch (e) {
      this.undecodable.push(bytes)
      return
    }
    this.frames.push(f)
    const s = this.sessions.get(f.name)
    if (s) s._onFrame(f)
    for (const w of [...this.waiters]) if (w.pred(f)) w.done(f)
  }
}

// ---------------------------------------------------------------- one document on a connection

export class DocSession {
  constructor (conn, name, ydoc = new Y.Doc()) {
    this.conn = conn
    this.name = name
    this.ydoc = ydoc
    this.awareness = null
    this.joined = false // the server's first SyncStep1 arrived: the document is subscribed
    this.synced = false // our SyncStep1 was answered in full
    this._answered = false
    this.statuses = [] // SyncStatus values, in order
    this.stateless = [] // stateless payloads, in order
    this.denials = [] // PermissionDenied reasons, in order
    this._onUpdate = (update, origin) => {
      if (origin !== this && this.joined && this.conn.isOpen) this.conn.send(updateFrame(this.name, update))
    }
    ydoc.on('update', this._onUpdate)
  }

  // Sends Auth with `token` ('' = anonymous) and waits for the outcome: {ok: true, scope} once
  // the document is subscribed (the server's SyncStep1, or its e2e notice, arrived), {ok: false,
  // reason} on PermissionDenied, {ok: false, closed} when the server dropped the socket.
  async join (token = '', opts = {}) {
    this.conn.send(authFrame(this.name, token))
    return this._outcome(opts)
  }

  // The public-key road: identity, the challenge, then the signed proof. `beforeProof` runs
  // once the challenge is there (to send frames that the server buffers).
  async joinWithKey (keyPair, { beforeProof, tamper, timeout } = {}) {
    const challengeFrame = this.conn.waitFor(
      (f) => f.name === this.name && f.kind === Kind.Stateless && f.text.includes('"auth_challenge"'),
      { what: 'the challenge', timeout })
    const early = this._outcome({ timeout })
    this.conn.send(authFrame(this.name, JSON.stringify({ type: 'identity', publicKey: keyPair.publicKey })))
    const first = await Promise.race([challengeFrame.then((f) => ({ f })), early.then((r) => ({ r }))])
    if (first.r) return first.r
    const challenge = JSON.parse(first.f.text)
    this.challenge = challenge
    if (beforeProof) await beforeProof(challenge)
    let proof = { type: 'proof', publicKey: keyPair.publicKey, signature: signChallenge(keyPair, challenge.challenge), challenge: challenge.challenge }
    if (tamper) proof = tamper(proof)
    this.conn.send(authFrame(this.name, JSON.stringify(proof)))
    return early
  }

  async _outcome ({ timeout = DEFAULT_TIMEOUT } = {}) {
    const mine = (f) => f.name === this.name
    try {
      const f = await this.conn.waitFor((f) => mine(f) && (
        (f.kind === Kind.Auth && f.authType === AuthType.PermissionDenied) ||
        (f.kind === Kind.Sync && f.syncType === SyncType.Step1) ||
        (f.kind === Kind.Stateless && f.text.includes('"e2e_ready"'))), { timeout, what: `the outcome of joining ${this.name}` })
      if (f.kind === Kind.Auth) return { ok: false, reason: f.text }
      const auth = [...this.conn.frames].reverse().find((g) => mine(g) && g.kind === Kind.Auth && g.authType === AuthType.Authenticated)
      return { ok: true, scope: auth?.text }
    } catch (e) {
      if (this.conn.closeInfo) return { ok: false, closed: this.conn.closeInfo }
      throw e
    }
  }

  // Resolves once the server answered our SyncStep1 (its content is in `ydoc`).
  whenSynced (timeout = DEFAULT_TIMEOUT) {
    if (this.synced) return Promise.resolve()
    return this.conn.waitFor((f) => f.name === this.name && this.synced, { timeout, what: `sync of ${this.name}`, past: true }).then(() => {})
  }

  // Resolves once `n` SyncStatus frames have arrived for this document in all.
  whenAcknowledged (n, timeout = DEFAULT_TIMEOUT) {
    return this.conn.waitFor(() => this.statuses.length >= n, { timeout, what: `${n} sync-status frames`, past: true })
      .then(() => this.statuses.slice(0, n))
  }

  // Presence through y-protocols' Awareness, relayed by the server to the document's sessions.
  enableAwareness () {
    if (this.awareness) return this.awareness
    this.awareness = new awarenessProtocol.Awareness(this.ydoc)
    this.awareness.on('update', ({ added, updated, removed }, origin) => {
      if (origin === this || !this.conn.isOpen) return
      const changed = added.concat(updated, removed)
      this.conn.send(awarenessFrame(this.name, awarenessProtocol.encodeAwarenessUpdate(this.awareness, changed)))
    })
    return this.awareness
  }

  queryAwareness () { this.conn.send(encodeFrame(this.name, Kind.QueryAwareness)) }

  sendStateless (payload) { this.conn.send(statelessFrame(this.name, payload)) }

  // Leaves the document (Close, kind 7); the socket stays open.
  leave () {
    this.joined = this.synced = this._answered = false
    this.conn.send(closeFrame(this.name))
  }

  destroy () {
    this.ydoc.off('update', this._onUpdate)
    if (this.awareness) this.awareness.destroy()
  }

  _onFrame (f) {
    switch (f.kind) {
      case Kind.Sync: {
        if (f.syncType === SyncType.Step1 && !this.joined) {
          // Subscribed: ask for the server's content, then answer its state vector below.
          this.joined = true
          this.conn.send(syncStep1Frame(this.name, this.ydoc))
        }
        const encoder = encoding.createEncoder()
        encoding.writeVarUint(encoder, f.syncType)
        encoding.writeVarUint8Array(encoder, f.payload)
        const reply = encoding.createEncoder()
        syncProtocol.readSyncMessage(decoding.createDecoder(encoding.toUint8Array(encoder)), reply, this.ydoc, this)
        if (encoding.length(reply) > 0) this.conn.send(encodeFrame(this.name, Kind.Sync, (e) => encoding.writeUint8Array(e, encoding.toUint8Array(reply))))
        // The server answers our SyncStep1 with its SyncStep2, then its own SyncStep1.
        if (f.syncType === SyncType.Step2) this._answered = true
        else if (f.syncType === SyncType.Step1 && this._answered) this.synced = true
        break
      }
      case Kind.Awareness:
        if (this.awareness) awarenessProtocol.applyAwarenessUpdate(this.awareness, decoding.readVarUint8Array(decoding.createDecoder(f.body)), this)
        break
      case Kind.QueryAwareness:
        if (this.awareness) {
          const states = [...this.awareness.getStates().keys()]
          this.conn.send(awarenessFrame(this.name, awarenessProtocol.encodeAwarenessUpdate(this.awareness, states)))
        }
        break
      case Kind.SyncStatus: this.statuses.push(f.applied); break
      case Kind.Stateless: this.stateless.push(f.text); break
      case Kind.Auth: if (f.authType === AuthType.PermissionDenied) this.denials.push(f.text); break
      case Kind.Close: this.joined = false; break
      default:
    }
  }
}

// ---------------------------------------------------------------- comparing documents

// What a document holds, from its full-state update: the JSON of the named roots and the
// state vector, so two replicas can be compared whatever their history of delivery.
export const snapshotOf = (ydoc, roots) => {
  const copy = new Y.Doc()
  Y.applyUpdate(copy, Y.encodeStateAsUpdate(ydoc))
  const content = {}
  for (const [name, type] of Object.entries(roots)) {
    const t = type === 'text' ? copy.getText(name) : type === 'array' ? copy.getArray(name) : copy.getMap(name)
    content[name] = t.toJSON()
  }
  const sv = [...Y.decodeStateVector(Y.encodeStateVector(copy)).entries()].sort((a, b) => a[0] - b[0])
  copy.destroy()
  return { content, sv }
}
