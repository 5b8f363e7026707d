import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { control, launch, node, open, signedIn } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  await control('reset');
});

const expiredToken = (sub: string) =>
  `${Buffer.from('{"alg":"none"}').toString('base64url')}.${Buffer.from(JSON.stringify({ sub, exp: 1 })).toString('base64url')}.x`;

describe('API fallback', () => {
  it('primary stalls, first mirror 503, second stalls: the caller gets 503 and the state reads failed', async () => {
    const u = await signedIn();
    await control('set', { nodes: { default: [node('n1')] } });
    for (const [base, fault] of [
      ['primary', { kind: 'stall' }],
      ['m1', { kind: 'status', status: 503 }],
      ['m2', { kind: 'stall' }],
    ] as const) {
      await control('fault', { base, route: 'GET /nodes', fault });
    }
    const o = await open(browser, { storage: u.storage });
    const t0 = Date.now();
    // A 503 is no access problem: the list is simply unavailable.
    await o.page.getByText('No usable server list is available.', { exact: false }).waitFor({ timeout: 25_000 });
    expect(Date.now() - t0).toBeGreaterThanOrEqual(14_000);
    const { log } = await control('log');
    expect(log.filter((e: { path: string }) => e.path === '/nodes').map((e: { base: string }) => e.base)).toEqual(['primary', 'm1', 'm2']);
    await o.close();
  });

  it('mirror-only never touches the primary; all unreachable reads offline and says so on the login screen', async () => {
    await control('fault', { base: '*', route: '*', fault: { kind: 'reset' } });
    const o = await open(browser, { settings: { backendSourceMode: 'mirror-only' } });
    await o.page.getByLabel('Seed phrase', { exact: true }).fill('some seed');
    await o.page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await o.page.getByTestId('network-unavailable').waitFor();
    const { log } = await control('log');
    expect(log.filter((e: { base: string }) => e.base === 'primary')).toEqual([]);
    // Chromium retries a reset connection once, so each mirror may appear twice.
    expect([...new Set(log.map((e: { base: string }) => e.base))]).toEqual(['m1', 'm2']);
    await o.page.getByRole('button', { name: 'Menu' }).click();
    await o.page.getByRole('link', { name: 'Settings' }).click();
    expect(await o.page.getByTestId('backend-state').textContent()).toBe('No address could be reached');
    await o.close();
  });
});

describe('seed login failures', () => {
  it.each([
    ['503', { kind: 'status', status: 503 }],
    ['429', { kind: 'status', status: 429 }],
    ['unreachable', { kind: 'reset' }],
  ])('seed login answered %s keeps the seed, makes no account and stays signed in', async (_, fault) => {
    const u = await signedIn('kept seed');
    await control('set', { nodes: { default: [node('n1')] } });
    await control('fault', { base: '*', route: 'POST /auth/seed/login', fault });
    await control('fault', { base: '*', route: 'POST /auth/refresh', fault: { kind: 'status', status: 401 } });
    const o = await open(browser, { storage: { ...u.storage, quvo_token: expiredToken(u.id) } });
    await o.page.getByTestId('connect-hint').waitFor();
    await o.page.waitForFunction(() => !document.querySelector('[data-testid="connect-hint"]')?.textContent?.includes('Checking'));
    const st = await o.page.evaluate(() => ({ seed: localStorage.getItem('quvo_seed'), in: localStorage.getItem('quvo_logged_in') }));
    expect(st).toEqual({ seed: 'kept seed', in: '1' });
    const { accounts, log } = await control('log');
    expect(accounts).toBe(1);
    expect(log.some((e: { path: string }) => e.path === '/auth/seed/generate')).toBe(false);
    expect((await o.calls()).some((c) => c.cmd === 'plugin:vpn|stop_vpn')).toBe(false);
    await o.close();
  });

  it("a mirror's stray 404 keeps the account too", async () => {
    const u = await signedIn('kept seed');
    await control('fault', { base: 'primary', route: 'POST /auth/seed/login', fault: { kind: 'reset' } });
    await control('fault', { base: 'm1', route: 'POST /auth/seed/login', fault: { kind: 'reset' } });
    await control('fault', { base: 'm2', route: 'POST /auth/seed/login', fault: { kind: 'status', status: 404 } });
    const o = await open(browser, { storage: { ...u.storage, quvo_token: expiredToken(u.id), quvo_refresh: 'unknown' } });
    await o.page.getByTestId('connect-hint').waitFor();
    await o.page.waitForFunction(() => !document.querySelector('[data-testid="connect-hint"]')?.textContent?.includes('Checking'));
    expect(await o.page.evaluate(() => localStorage.getItem('quvo_seed'))).toBe('kept seed');
    expect((await control('log')).accounts).toBe(1);
    await o.close();
  });

  // A CDN in front of the primary answers every request there with its own
  // 403 page; the mirrors are the service itself.
  it('a CDN front answering 403 at the primary only: the stored seed signs in at a mirror and the account stays', async () => {
    const u = await signedIn('kept seed');
    await control('set', { nodes: { default: [node('n1')] } });
    await control('fault', { base: 'primary', route: '*', fault: { kind: 'front', status: 403 } });
    const o = await open(browser, { storage: { ...u.storage, quvo_token: expiredToken(u.id), quvo_refresh: 'unknown' } });
    await o.page.getByTestId('vpn-control').waitFor();
    // The node list, too, comes from a mirror.
    await o.page.locator('option[value="n1"]').waitFor({ state: 'attached' });
    const st = await o.page.evaluate(() => ({ seed: localStorage.getItem('quvo_seed'), in: localStorage.getItem('quvo_logged_in') }));
    expect(st).toEqual({ seed: 'kept seed', in: '1' });
    const { accounts, log } = await control('log');
    expect(accounts).toBe(1);
    const logins = log.filter((e: { path: string }) => e.path === '/auth/seed/login').map((e: { base: string }) => e.base);
    expect(logins).toEqual(['primary', 'm1']);
    expect(log.some((e: { path: string }) => e.path === '/auth/seed/generate')).toBe(false);
    expect((await o.calls()).some((c) => c.cmd === 'plugin:vpn|stop_vpn')).toBe(false);
    await o.close();
  });

  it('a typed seed refused by a front at every base reads as unreachable, not as an invalid seed', async () => {
    await control('fault', { base: '*', route: 'POST /auth/seed/login', fault: { kind: 'front', status: 403 } });
    const o = await open(browser);
    await o.page.getByLabel('Seed phrase', { exact: true }).fill('typed seed');
    await o.page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await o.page.getByTestId('network-unavailable').waitFor();
    expect(await o.page.getByText('Invalid or unknown seed').count()).toBe(0);
    await o.close();
  });

  it('a seed the service calls unknown (its 401) ends the session: sign-in with the seed kept, stop_vpn, no new account', async () => {
    const u = await signedIn('forgotten seed');
    await control('fault', { base: '*', route: 'POST /auth/seed/login', fault: { kind: 'status', status: 401, body: { error: 'unknown seed' } } });
    const o = await open(browser, {
      storage: { ...u.storage, quvo_token: expiredToken(u.id), quvo_refresh: 'unknown' },
      bridge: { status: 'connected' },
    });
    const refused = o.page.getByTestId('seed-refused');
    await refused.waitFor();
    await expect.poll(async () => (await o.calls()).some((c) => c.cmd === 'plugin:vpn|stop_vpn')).toBe(true);
    expect(await o.page.evaluate(() => localStorage.getItem('quvo_logged_in'))).toBeNull();
    await refused.getByRole('button', { name: 'Show' }).click();
    expect(await refused.getByTestId('seed-value').textContent()).toBe('forgotten seed');
    expect(await o.page.getByLabel('Seed phrase', { exact: true }).inputValue()).toBe('forgotten seed');
    expect(await o.page.getByRole('dialog', { name: 'Security check' }).count()).toBe(0);
    const { accounts, log } = await control('log');
    expect(accounts).toBe(1);
    expect(log.some((e: { path: string }) => e.path === '/auth/seed/generate')).toBe(false);
    await o.close();
  });
});

describe('Telegram sign-in', () => {
  it('polls to success and signs in', async () => {
    await control('set', { nodes: { default: [node('n1')] } });
    const o = await open(browser);
    await o.page.getByRole('tab', { name: 'Telegram' }).click();
    await o.page.getByRole('button', { name: 'Sign in with Telegram' }).click();
    await o.page.getByTestId('telegram-waiting').waitFor();
    const opened = async () => (await o.calls()).find((c) => c.cmd === 'plugin:opener|open_url')?.args.url;
    await expect.poll(opened).toBeTruthy();
    const pending = JSON.parse((await o.page.evaluate(() => localStorage.getItem('quvo_pending_telegram_login')))!);
    expect(await opened()).toBe(`tg://resolve?domain=quillvane_test_bot&start=${pending.authCode}`);
    await control('telegram', { code: pending.authCode, status: 'success' });
    await o.page.getByTestId('vpn-control').waitFor({ timeout: 10_000 });
    expect(await o.page.evaluate(() => localStorage.getItem('quvo_pending_telegram_login'))).toBeNull();
    await o.close();
  });

  it('410 gives the Telegram error', async () => {
    const o = await open(browser);
    await o.page.getByRole('tab', { name: 'Telegram' }).click();
    await o.page.getByRole('button', { name: 'Sign in with Telegram' }).click();
    await o.page.getByTestId('telegram-waiting').waitFor();
    await o.page.waitForFunction(() => localStorage.getItem('quvo_pending_telegram_login') !== null);
    const pending = JSON.parse((await o.page.evaluate(() => localStorage.getItem('quvo_pending_telegram_login')))!);
    await control('telegram', { code: pending.authCode, status: 'gone' });
    await o.page.getByText('Invalid or expired code, request a new one in the bot').waitFor({ timeout: 10_000 });
    await o.close();
  });

  it('a reload resumes a pending login; an expired record is discarded unread', async () => {
    await control('telegram', { code: 'resume1', status: 'pending' });
    const o = await open(browser, {
      storage: { quvo_pending_telegram_login: JSON.stringify({ authCode: 'resume1', expiresAt: Date.now() + 120_000 }) },
    });
    await o.page.getByTestId('telegram-waiting').waitFor({ state: 'attached' });
    await control('telegram', { code: 'resume1', status: 'success' });
    await o.page.getByTestId('vpn-control').waitFor({ timeout: 10_000 });
    await o.close();

    await control('reset');
    const old = await open(browser, {
      storage: { quvo_pending_telegram_login: JSON.stringify({ authCode: 'old1', expiresAt: Date.now() - 1 }) },
    });
    await old.page.getByTestId('login-screen').waitFor();
    await old.page.waitForFunction(() => localStorage.getItem('quvo_pending_telegram_login') === null);
    expect((await control('log')).log.some((e: { path: string }) => e.path.includes('old1'))).toBe(false);
    await old.close();
  });
});
