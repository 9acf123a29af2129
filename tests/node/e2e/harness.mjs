// What the scenario tests need around the client: a `tql run` of their own on a temporary data
// directory and a free port, accounts, documents and grants written into its SQLite database
// (no HTTP route creates them yet), and session tokens signed with the secret the server
// keeps beside its database.
import { spawn, execFileSync } from 'node:child_process'
import { createHmac, randomUUID } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
export const TQL = process.env.TQL_PATH ?? join(here, '..', '..', '..', 'build', 'tql')
export const ROOT_DOC = '00000000-0000-0000-0000-000000000000'

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// Polls `check` until it returns a truthy value.
export const eventually = async (check, { timeout = 5000, every = 20, what = 'a condition' } = {}) => {
  const end = Date.now() + timeout
  let last
  for (;;) {
    try {
      last = await check()
      if (last) return last
    } catch (e) {
      last = e
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`)
    await sleep(every)
  }
}

export const tempDir = () => mkdtempSync(join(tmpdir(), 'tq-yjs-'))

// ---------------------------------------------------------------- the server process

export class Server {
  constructor (dir) {
    this.dir = dir
    this.stderr = ''
    this.stdout = ''
    this.child = null
    this.exit = null
  }

  get dbPath () { return join(this.dir, 'tandemquill.db') }
  get url () { return `ws://127.0.0.1:${this.port}/ws` }
  get httpUrl () { return `http://127.0.0.1:${this.port}` }

  // Starts `tql run` headless and waits until it listens. `config` is the TOML text of
  // config.toml, written before the start (a restart reuses the file unless given again).
  async start ({ config, env = {} } = {}) {
    if (config !== undefined) writeFileSync(join(this.dir, 'config.toml'), config)
    const vars = {}
    for (const [k, v] of Object.entries(process.env)) {
      if (k === 'TANDEMQUILL_LOG' || k === 'TANDEMQUILL_TEST' || k.startsWith('QUIL_')) continue
      vars[k] = v
    }
    Object.assign(vars, { NO_COLOR: '1', TANDEMQUILL_LOG: 'tandemquill=info,tql=info' }, env)
    this.stderr = ''
    this.stdout = ''
    this.exit = null
    const child = spawn(TQL, ['--log-only', '--dir', this.dir, '--bind', '127.0.0.1:0', 'run'],
      { env: vars, stdio: ['ignore', 'pipe', 'pipe'] })
    this.child = child
    child.stdout.setEncoding('utf8')
    child.stderr.setEncoding('utf8')
    child.stdout.on('data', (d) => { this.stdout += d })
    child.stderr.on('data', (d) => { this.stderr += d })
    this.exited = new Promise((resolve) => child.on('close', (code, signal) => { this.exit = { code, signal }; resolve(this.exit) }))
    const port = await eventually(() => {
      if (this.exit) throw new Error(`tql exited (${JSON.stringify(this.exit)}) before listening:\n${this.stderr}`)
      const m = this.stderr.match(/listener bound address="127\.0\.0\.1:(\d+)"/)
      return m && this.stdout.includes('press Ctrl+C to stop') ? Number(m[1]) : 0
    }, { timeout: 30000, what: 'the server to listen' })
    this.port = port
    return this
  }

  // Ctrl-C, as an operator would; resolves with the exit once the process is gone.
  async stop () {
    if (!this.child || this.exit) return this.exit
    this.child.kill('SIGINT')
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 40000)
    const exit = await this.exited
    clearTimeout(timer)
    return exit
  }

  // The log lines written since `from` (an offset into stderr) that contain `text`.
  logLines (text, from = 0) { return this.stderr.slice(from).split('\n').filter((l) => l.includes(text)) }

  // Log lines reach the pipe a little after the event: waits for one that contains `text`.
  waitForLog (text, from = 0, timeout = 5000) {
    return eventually(() => this.logLines(text, from).length > 0, { timeout, what: `the log line "${text}":\n${this.stderr.slice(from)}` })
  }

  async metrics () {
    const res = await fetch(`${this.httpUrl}/metrics`)
    return res.text()
  }

  // ---- the database, through the sqlite3 command-line shell (the server keeps it in WAL mode)
  sql (text) {
    return execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 10000', this.dbPath, text], { encoding: 'utf8' })
  }

  secret () { return readFileSync(join(this.dir, '.quil-jwt-secret'), 'utf8').trim() }
}

const q = (v) => (v === null || v === undefined ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`)
const now = () => Math.floor(Date.now() / 1000)

export const startServer = async (opts = {}) => {
  const s = new Server(opts.dir ?? tempDir())
  await s.start(opts)
  return s
}

export const removeDir = (dir) => rmSync(dir, { recursive: true, force: true })

// ---------------------------------------------------------------- accounts, documents, grants

export const createUser = (server, { id = randomUUID(), username = `u-${id.slice(0, 8)}`, role = '', revoked = false, publicKey = null } = {}) => {
  server.sql(`INSERT INTO users (id, username, role, revoked, public_key, created_at) VALUES (${q(id)}, ${q(username)}, ${q(role)}, ${revoked ? 1 : 0}, ${q(publicKey)}, ${now()})`)
  return { id, username, role }
}

export const addKey = (server, userId, publicKey, { revoked = false } = {}) =>
  server.sql(`INSERT INTO user_keys (id, user_id, public_key, revoked, created_at) VALUES (${q(randomUUID())}, ${q(userId)}, ${q(publicKey)}, ${revoked ? 1 : 0}, ${now()})`)

export const createDocument = (server, { id = randomUUID(), parent = ROOT_DOC, publicAccess = null } = {}) => {
  server.sql(`INSERT INTO documents (id, parent_id, public_access, created_at) VALUES (${q(id)}, ${q(parent)}, ${q(publicAccess)}, ${now()})`)
  return id
}

export const grant = (server, docId, userId, role) =>
  server.sql(`INSERT INTO permissions (doc_id, user_id, role) VALUES (${q(docId)}, ${q(userId)}, ${q(role)})`)

// ---------------------------------------------------------------- tokens

const b64u = (s) => Buffer.from(s).toString('base64url')

// An HS256 session token with the claims in the server's member order.
export const signToken = (secret, claims) => {
  const c = {
    sub: claims.sub,
    username: claims.username ?? claims.sub,
    exp: claims.exp ?? now() + 3600,
    iat: claims.iat ?? now(),
    role: claims.role ?? '',
    uid: claims.uid ?? null,
  }
  if (claims.scope !== undefined) c.scope = claims.scope
  c.jti = claims.jti ?? randomUUID()
  const head = `${b64u('{"typ":"JWT","alg":"HS256"}')}.${b64u(JSON.stringify(c))}`
  return `${head}.${createHmac('sha256', secret).update(head).digest('base64url')}`
}

export const tokenFor = (server, user, extra = {}) =>
  signToken(server.secret(), { sub: user.id, username: user.username, role: user.role, ...extra })
