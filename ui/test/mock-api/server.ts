// A stand-in for the account API: one process, three loopback listeners
// (primary and two mirrors) sharing one account database, with per-base,
// per-endpoint faults and a control API for tests under /__control.
import http from 'node:http';
import https from 'node:https';
import type { AddressInfo } from 'node:net';
import { randomBytes, randomUUID } from 'node:crypto';

export type BaseName = 'primary' | 'm1' | 'm2';
export type Fault =
  | { kind: 'stall' }
  | { kind: 'reset' }
  | { kind: 'status'; status: number; body?: unknown }
  | { kind: 'body'; status?: number; raw: string }
  // A CDN or firewall in front of the base: its own HTML page, never the API's JSON.
  | { kind: 'front'; status: number };

interface Account {
  id: string;
  seed: string | null;
  hasTelegram: boolean;
  usedBytes: number;
  limitBytes: number | null;
}

export interface MockState {
  accounts: Account[];
  tokens: Map<string, { accountId: string; exp: number }>;
  refreshTokens: Map<string, string>;
  tokenTtlSecs: number;
  turnstile: 'interactive-success' | 'success' | 'disabled' | 'silent' | 'error' | 'expired' | 'interactive';
  turnstileDelayMs: number;
  nodes: Record<string, unknown[]>;
  orgProfile: unknown | null;
  orgLookup: Record<string, { name: string; slug: string }>;
  enrollCodes: Record<string, unknown>;
  broadcasts: unknown[];
  sessions: unknown[];
  telegram: Map<string, { status: 'pending' | 'success' | 'gone'; accountId?: string }>;
  botUsername: string | null;
  nodesDelayMs: Record<string, number>;
  faults: { base: BaseName | '*'; route: string; fault: Fault; remaining: number }[];
  log: { base: BaseName; method: string; path: string; auth: string | null; body: unknown; at: number }[];
  challenges: string[];
}

function freshState(): MockState {
  return {
    accounts: [],
    tokens: new Map(),
    refreshTokens: new Map(),
    tokenTtlSecs: 3600,
    turnstile: 'interactive-success',
    turnstileDelayMs: 300,
    nodes: { default: [], personal: [], org: [] },
    orgProfile: null,
    orgLookup: {},
    enrollCodes: {},
    broadcasts: [],
    sessions: [],
    telegram: new Map(),
    botUsername: 'quillvane_test_bot',
    nodesDelayMs: {},
    faults: [],
    log: [],
    challenges: [],
  };
}

const b64url = (s: string) => Buffer.from(s).toString('base64url');

// Each page origin (one per test file) has its own accounts and faults, so
// test files can run side by side against one mock.
export class MockApi {
  tenants = new Map<string, MockState>();
  state = freshState();
  servers = new Map<BaseName, http.Server | https.Server>();
  ports = new Map<BaseName, number>();
  private sockets = new Set<import('node:net').Socket>();
  private hosts: Record<BaseName, string> = { primary: '127.0.0.1', m1: '127.0.0.1', m2: '127.0.0.1' };
  private scheme = 'http';
  // Path prefix of each base before "/api/v1".
  prefixes: Record<BaseName, string> = { primary: '', m1: '', m2: '/mirror' };

  // Loopback on free ports unless told otherwise (the lab gives a namespace's
  // address, or one address per base); HTTPS with `tls`.
  async start(
    host: string | Record<BaseName, string> = '127.0.0.1',
    ports: Partial<Record<BaseName, number>> = {},
    tls?: { key: string; cert: string },
  ): Promise<void> {
    this.hosts = typeof host === 'string' ? { primary: host, m1: host, m2: host } : host;
    this.scheme = tls ? 'https' : 'http';
    for (const name of ['primary', 'm1', 'm2'] as BaseName[]) {
      const handler = (req: http.IncomingMessage, res: http.ServerResponse) => void this.handle(name, req, res);
      const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
      server.on('connection', (s) => {
        this.sockets.add(s);
        s.on('close', () => this.sockets.delete(s));
      });
      await new Promise<void>((r) => server.listen(ports[name] ?? 0, this.hosts[name], r));
      this.servers.set(name, server);
      this.ports.set(name, (server.address() as AddressInfo).port);
    }
  }

  async stop(): Promise<void> {
    for (const s of this.sockets) s.destroy();
    await Promise.all([...this.servers.values()].map((s) => new Promise((r) => s.close(r))));
  }

  origin(name: BaseName): string {
    return `${this.scheme}://${this.hosts[name]}:${this.ports.get(name)}`;
  }

  // Bases as the page sees them: the second mirror carries a path prefix.
  base(name: BaseName): string {
    return this.origin(name) + this.prefixes[name];
  }

  issueToken(accountId: string, ttlSecs = this.state.tokenTtlSecs): string {
    const exp = Math.floor(Date.now() / 1000) + ttlSecs;
    const token = `${b64url(JSON.stringify({ alg: 'none' }))}.${b64url(JSON.stringify({ sub: accountId, exp }))}.${randomBytes(8).toString('hex')}`;
    this.state.tokens.set(token, { accountId, exp });
    return token;
  }

  issuePair(accountId: string) {
    const refresh = randomBytes(16).toString('hex');
    this.state.refreshTokens.set(refresh, accountId);
    return { token: this.issueToken(accountId), refresh_token: refresh };
  }

  addAccount(seed: string | null, extra: Partial<Account> = {}): Account {
    const a: Account = { id: `u-${randomUUID().slice(0, 8)}`, seed, hasTelegram: false, usedBytes: 1_500_000, limitBytes: 10_000_000_000, ...extra };
    this.state.accounts.push(a);
    return a;
  }

  private accountFor(req: http.IncomingMessage): Account | null {
    const h = req.headers.authorization ?? '';
    const m = /^Bearer (.+)$/.exec(h);
    if (!m) return null;
    const t = this.state.tokens.get(m[1]);
    if (!t || t.exp * 1000 < Date.now()) return null;
    return this.state.accounts.find((a) => a.id === t.accountId) ?? null;
  }

  private takeFault(base: BaseName, route: string): Fault | null {
    const i = this.state.faults.findIndex((f) => (f.base === base || f.base === '*') && (f.route === route || f.route === '*'));
    if (i < 0) return null;
    const f = this.state.faults[i];
    if (f.remaining > 0 && --f.remaining === 0) this.state.faults.splice(i, 1);
    return f.fault;
  }

  private tenantOf(req: http.IncomingMessage): string {
    const explicit = req.headers['x-tenant'];
    if (typeof explicit === 'string') return explicit;
    if (typeof req.headers.origin === 'string' && req.headers.origin !== 'null') return req.headers.origin;
    try {
      return new URL(String(req.headers.referer)).origin;
    } catch {
      return 'default';
    }
  }

  private async handle(base: BaseName, req: http.IncomingMessage, res: http.ServerResponse): Promise<void> {
    const tenant = this.tenantOf(req);
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type, X-Tenant');
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, DELETE, OPTIONS');
    if (req.method === 'OPTIONS') {
      res.writeHead(204).end();
      return;
    }
    const chunks: Buffer[] = [];
    for await (const c of req) chunks.push(c as Buffer);
    const raw = Buffer.concat(chunks).toString('utf8');
    // Everything from here on is synchronous, so the tenant's state stays put.
    if (!this.tenants.has(tenant)) this.tenants.set(tenant, freshState());
    this.state = this.tenants.get(tenant)!;
    let body: unknown = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = raw;
    }
    const url = new URL(req.url ?? '/', 'http://x');
    if (url.pathname.startsWith('/__control')) return this.control(url.pathname, body, res, tenant);

    const prefix = this.prefixes[base] + '/api/v1';
    if (!url.pathname.startsWith(prefix + '/')) {
      res.writeHead(404).end('not here');
      return;
    }
    const path = url.pathname.slice(prefix.length);
    const route = `${req.method} ${path.replace(/\/auth\/telegram\/session\/.+$/, '/auth/telegram/session/:code').replace(/\/auth\/sessions\/.+$/, '/auth/sessions/:id')}`;
    this.state.log.push({ base, method: req.method ?? '', path: path + url.search, auth: req.headers.authorization ?? null, body, at: Date.now() });

    const fault = this.takeFault(base, route);
    if (fault) {
      switch (fault.kind) {
        case 'stall':
          return; // never answered; the socket is destroyed at reset or stop
        case 'reset':
          req.socket.destroy();
          return;
        case 'status':
          return this.json(res, fault.status, fault.body ?? { error: `fault ${fault.status}` });
        case 'body':
          res.writeHead(fault.status ?? 200, { 'Content-Type': 'application/json' }).end(fault.raw);
          return;
        case 'front':
          res
            .writeHead(fault.status, { 'Content-Type': 'text/html; charset=UTF-8', Server: 'edge-front' })
            .end(`<!DOCTYPE html><html><head><title>Access denied</title></head><body><h1>${fault.status}</h1><p>Request blocked by the edge.</p></body></html>`);
          return;
      }
    }
    return this.route(route, path, url, body, req, res);
  }

  private json(res: http.ServerResponse, status: number, value: unknown): void {
    res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
  }

  private route(route: string, path: string, url: URL, body: unknown, req: http.IncomingMessage, res: http.ServerResponse): void {
    const s = this.state;
    const b = (body && typeof body === 'object' ? body : {}) as Record<string, unknown>;
    const needAccount = () => {
      const a = this.accountFor(req);
      if (!a) this.json(res, 401, { error: 'unauthorized' });
      return a;
    };
    switch (route) {
      case 'GET /auth/turnstile/challenge':
        return this.challenge(url, res);
      case 'POST /auth/seed/generate': {
        if (s.turnstile !== 'disabled' && typeof b.cf_turnstile_token !== 'string') return this.json(res, 403, { error: 'turnstile required' });
        const seed = Array.from({ length: 12 }, () => randomBytes(3).toString('hex')).join(' ');
        const a = this.addAccount(seed);
        return this.json(res, 200, { seed, ...this.issuePair(a.id) });
      }
      case 'POST /auth/seed/login': {
        const a = s.accounts.find((x) => x.seed !== null && x.seed === b.seed);
        if (!a) return this.json(res, 401, { error: 'unknown seed' });
        return this.json(res, 200, this.issuePair(a.id));
      }
      case 'POST /auth/refresh': {
        const id = s.refreshTokens.get(String(b.refresh_token));
        if (!id) return this.json(res, 401, { error: 'bad refresh token' });
        return this.json(res, 200, { token: this.issueToken(id) });
      }
      case 'POST /auth/bootstrap': {
        const a = needAccount();
        if (a) this.json(res, 200, { token: `boot-${a.id}` });
        return;
      }
      case 'POST /auth/seed/attach': {
        const a = needAccount();
        if (!a) return;
        if (a.seed) return this.json(res, 400, { error: 'seed exists' });
        a.seed = `attached ${randomBytes(6).toString('hex')}`;
        return this.json(res, 200, { seed: a.seed });
      }
      case 'POST /auth/seed/replace': {
        const a = needAccount();
        if (!a) return;
        a.seed = `replaced ${randomBytes(6).toString('hex')}`;
        return this.json(res, 200, { seed: a.seed });
      }
      case 'POST /auth/telegram/session': {
        const code = randomBytes(4).toString('hex');
        s.telegram.set(code, { status: 'pending' });
        return this.json(res, 200, { auth_code: code, deep_link: `https://telegram.invalid/bot?start=${code}` });
      }
      case 'GET /auth/telegram/session/:code': {
        const code = decodeURIComponent(path.slice('/auth/telegram/session/'.length));
        const t = s.telegram.get(code);
        if (!t || t.status === 'gone') return this.json(res, 410, { error: 'gone' });
        if (t.status === 'pending') return this.json(res, 200, { status: 'pending' });
        const a = s.accounts.find((x) => x.id === t.accountId) ?? this.addAccount(null, { hasTelegram: true });
        return this.json(res, 200, { status: 'success', ...this.issuePair(a.id) });
      }
      case 'GET /users/me': {
        const a = needAccount();
        if (a) this.json(res, 200, { data_used_bytes: a.usedBytes, data_limit_bytes: a.limitBytes, has_telegram: a.hasTelegram });
        return;
      }
      case 'GET /config':
        return this.json(res, 200, { bot_username: s.botUsername });
      case 'GET /auth/sessions': {
        if (needAccount()) this.json(res, 200, s.sessions);
        return;
      }
      case 'DELETE /auth/sessions/:id': {
        if (!needAccount()) return;
        const id = decodeURIComponent(path.slice('/auth/sessions/'.length));
        s.sessions = s.sessions.filter((x) => (x as { id: string }).id !== id);
        return this.json(res, 200, {});
      }
      case 'GET /nodes': {
        if (!needAccount()) return;
        const scope = url.searchParams.get('scope') ?? 'default';
        const list = s.nodes[scope] ?? [];
        setTimeout(() => this.json(res, 200, { nodes: list }), s.nodesDelayMs[scope] ?? 0);
        return;
      }
      case 'GET /org/profile': {
        if (!needAccount()) return;
        if (!s.orgProfile) return this.json(res, 404, { error: 'not enrolled' });
        return this.json(res, 200, { profile: s.orgProfile });
      }
      case 'GET /org/lookup': {
        if (!needAccount()) return;
        const o = s.orgLookup[url.searchParams.get('org') ?? ''];
        if (!o) return this.json(res, 404, { error: 'no such org' });
        return this.json(res, 200, { name: o.name, slug: o.slug, product_name: null, logo_url: null });
      }
      case 'POST /org/enroll': {
        if (!needAccount()) return;
        const p = s.enrollCodes[String(b.code)];
        if (!p) return this.json(res, 400, { error: 'Invalid enrolment code' });
        s.orgProfile = p;
        return this.json(res, 200, { profile: p });
      }
      case 'POST /org/leave': {
        if (!needAccount()) return;
        s.orgProfile = null;
        return this.json(res, 200, {});
      }
      case 'GET /broadcasts/active': {
        if (!needAccount()) return;
        return this.json(res, 200, { broadcasts: s.broadcasts });
      }
      default:
        return this.json(res, 404, { error: 'no route' });
    }
  }

  // The human-check page: posts its status messages to the parent.
  private challenge(url: URL, res: http.ServerResponse): void {
    const id = url.searchParams.get('request_id') ?? '';
    this.state.challenges.push(id);
    const mode = this.state.turnstile;
    const delay = this.state.turnstileDelayMs;
    const steps: { status: string; token?: string }[] =
      mode === 'interactive-success'
        ? [{ status: 'interactive' }, { status: 'success', token: 'ts-ok' }]
        : mode === 'success'
          ? [{ status: 'success', token: 'ts-ok' }]
          : mode === 'silent'
            ? []
            : mode === 'interactive'
              ? [{ status: 'interactive' }]
              : [{ status: mode }];
    const script = `
      const steps = ${JSON.stringify(steps)};
      let t = 0;
      for (const s of steps) {
        t += ${delay};
        setTimeout(() => parent.postMessage(Object.assign({ type: 'quillvane:turnstile', requestId: ${JSON.stringify(id)} }, s), '*'), t);
      }`;
    res.writeHead(200, { 'Content-Type': 'text/html' }).end(
      `<!doctype html><html><body style="font-family:sans-serif"><p>Human check (${mode})</p><script>${script}</script></body></html>`,
    );
  }

  private control(path: string, body: unknown, res: http.ServerResponse, tenant: string): void {
    const b = (body ?? {}) as Record<string, unknown>;
    const s = this.state;
    switch (path) {
      case '/__control/reset':
        this.tenants.set(tenant, freshState());
        return this.json(res, 200, {});
      case '/__control/set':
        Object.assign(s, b);
        return this.json(res, 200, {});
      case '/__control/fault':
        s.faults.push({ base: b.base as BaseName, route: String(b.route), fault: b.fault as Fault, remaining: Number(b.times ?? 0) });
        return this.json(res, 200, {});
      case '/__control/clear-faults':
        s.faults = [];
        return this.json(res, 200, {});
      case '/__control/account': {
        const a = this.addAccount((b.seed as string | null) ?? null, (b.extra as Partial<Account>) ?? {});
        const pair = this.issuePair(a.id);
        const token = b.tokenTtlSecs !== undefined ? this.issueToken(a.id, Number(b.tokenTtlSecs)) : pair.token;
        return this.json(res, 200, { id: a.id, token, refresh_token: pair.refresh_token });
      }
      case '/__control/telegram': {
        const code = String(b.code);
        const status = b.status as 'pending' | 'success' | 'gone';
        const accountId = status === 'success' ? this.addAccount(null, { hasTelegram: true }).id : undefined;
        s.telegram.set(code, { status, accountId });
        return this.json(res, 200, {});
      }
      case '/__control/log':
        return this.json(res, 200, { log: s.log, challenges: s.challenges, accounts: s.accounts.length });
      default:
        return this.json(res, 404, {});
    }
  }
}
