import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { type Browser, type BrowserContext, chromium, type Page } from 'playwright-core';
import { expect, inject } from 'vitest';
import { type BridgeScript, installFakeBridge } from '../fake-bridge';
import { startStaticServer } from './static-server';

export const api = () => inject('api');

// Each test file serves the page from an origin of its own, which is also
// its tenant in the mock.
let origin = '';
let stopServer: (() => Promise<void>) | null = null;
export const pageUrl = () => origin;

// extraArgs: further chromium switches, e.g. to take WebGL away; env: the
// browser's environment on top of ours.
export async function launch(extraArgs: string[] = [], env: Record<string, string> = {}): Promise<Browser> {
  const stat = await startStaticServer(inject('distDir'), api());
  origin = `http://127.0.0.1:${stat.port}`;
  stopServer = async () => {
    stat.server.closeAllConnections();
    await new Promise((r) => stat.server.close(r));
  };
  const browser = await chromium.launch({
    executablePath: process.env.QV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--enable-unsafe-swiftshader', ...extraArgs],
    env: { ...process.env, ...env } as Record<string, string>,
  });
  browser.on('disconnected', () => void stopServer?.());
  return browser;
}

export async function control(op: string, body: unknown = {}): Promise<any> {
  const res = await fetch(`${api().primary}/__control/${op}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tenant': origin },
    body: JSON.stringify(body),
  });
  return res.json();
}

export interface OpenOptions {
  bridge?: BridgeScript;
  storage?: Record<string, string>;
  settings?: Record<string, unknown>;
  language?: string;
  colorScheme?: 'dark' | 'light';
  path?: string;
  viewport?: { width: number; height: number };
  // Run in the page before any of its scripts.
  init?: readonly (() => void)[];
  // The page's timers and clocks stand still from the start until the test
  // moves them (page.clock.runFor, resume).
  pausedClock?: boolean;
}

export interface Opened {
  context: BrowserContext;
  page: Page;
  console: string[];
  calls(): Promise<{ cmd: string; args: any; at: number }[]>;
  emit(name: string, payload: unknown): Promise<void>;
  // Lets a stepped download take its next chunk.
  step(): Promise<void>;
  // Closes the profile; a page that crashed on the way fails the test here.
  close(): Promise<void>;
}

// A fresh profile per test: its own local storage, bridge and console log.
export async function open(browser: Browser, o: OpenOptions = {}): Promise<Opened> {
  const context = await browser.newContext({
    viewport: o.viewport ?? { width: 540, height: 900 },
    locale: o.language ?? 'en-US',
    colorScheme: o.colorScheme ?? 'dark',
  });
  await context.addInitScript(installFakeBridge, o.bridge ?? {});
  for (const f of o.init ?? []) await context.addInitScript(f);
  const preset: Record<string, string> = {
    'quillvane-settings': JSON.stringify({ state: { reduceMotion: true, ...(o.settings ?? {}) }, version: 0 }),
    ...(o.storage ?? {}),
  };
  await context.addInitScript((entries: Record<string, string>) => {
    if (window !== window.top) return; // not the human-check frame
    if (sessionStorage.getItem('__preset_done')) return;
    sessionStorage.setItem('__preset_done', '1');
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, preset);
  if (o.pausedClock) {
    await context.clock.install();
    await context.clock.pauseAt(Date.now() + 1000);
  }
  const page = await context.newPage();
  const log: string[] = [];
  page.on('console', (m) => log.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => log.push(`pageerror: ${e.message}`));
  await page.goto(pageUrl() + (o.path ?? '/'));
  return {
    context,
    page,
    console: log,
    calls: () => page.evaluate(() => (window as any).__fakeBridge.calls),
    emit: (name, payload) => page.evaluate(([n, p]) => (window as any).__fakeBridge.emit(n, p), [name, payload] as const),
    step: () => page.evaluate(() => (window as any).__fakeBridge.step()),
    close: async () => {
      await context.close();
      expect(log.filter((l) => l.startsWith('pageerror') || l.includes('[ErrorBoundary]'))).toEqual([]);
    },
  };
}

export async function shot(page: Page, name: string): Promise<void> {
  const dir = path.resolve(__dirname, '../../screenshots');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

export function node(id: string, extra: Record<string, unknown> = {}) {
  const n = Number(id.replace(/\D/g, '')) || 1;
  return {
    id,
    name: `Node ${id}`,
    country_code: ['DE', 'NL', 'FI', 'SE'][n % 4],
    ip_address: `192.0.2.${n}`,
    port: 443,
    sni_domain: `n${n}.quillvane.example`,
    status: 'online',
    current_load: 10 * n,
    tunnel_address: '10.8.0.2',
    tunnel_prefix: 24,
    tunnel_dns: '10.8.0.1',
    tunnel_mtu: 1380,
    quvo_secret: `secret-${id}`,
    quvo_static_public: null,
    ...extra,
  };
}

// Storage of a signed-in user whose account exists in the mock.
export async function signedIn(seed = 'alpha bravo charlie', tokenTtlSecs?: number) {
  const a = await control('account', { seed, tokenTtlSecs });
  return {
    id: a.id as string,
    token: a.token as string,
    storage: {
      quvo_seed: seed,
      quvo_token: a.token,
      quvo_refresh: a.refresh_token,
      quvo_logged_in: '1',
    } as Record<string, string>,
  };
}
