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
  await control('set', { nodes: { default: [node('n1')] } });
});

const goto = async (page: import('playwright-core').Page, index: number) => {
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.locator('nav.side-menu a').nth(index).click();
};

describe('account popover', () => {
  it('shows the seed masked, reveals it, and logs out without stopping the tunnel', async () => {
    const u = await signedIn('delta echo foxtrot');
    const o = await open(browser, { storage: u.storage, bridge: { status: 'connected' } });
    await o.page.getByRole('button', { name: 'Account' }).click();
    const pop = o.page.getByTestId('account-popover');
    await pop.getByText('Signed in with a seed phrase').waitFor();
    expect(await pop.getByTestId('seed-value').textContent()).toBe('•'.repeat('delta echo foxtrot'.length));
    await pop.getByRole('button', { name: 'Show' }).click();
    expect(await pop.getByTestId('seed-value').textContent()).toBe('delta echo foxtrot');
    await pop.getByRole('button', { name: 'Log out' }).click();
    await o.page.getByTestId('login-screen').waitFor();
    const left = await o.page.evaluate(() =>
      ['quvo_seed', 'quvo_token', 'quvo_refresh', 'quvo_logged_in'].map((k) => localStorage.getItem(k)),
    );
    expect(left).toEqual([null, null, null, null]);
    expect((await o.calls()).some((c) => c.cmd === 'plugin:vpn|stop_vpn')).toBe(false);
    await o.close();
  });

  it('a seed this device lacks cannot be attached; replacing it issues a new one', async () => {
    const u = await signedIn('server side seed');
    const o = await open(browser, { storage: { ...u.storage, quvo_seed: '' } });
    await o.page.getByRole('button', { name: 'Account' }).click();
    const pop = o.page.getByTestId('account-popover');
    await pop.getByRole('button', { name: 'Create a seed phrase' }).click();
    await pop.getByText('This account already has a seed phrase that this device does not hold.').waitFor();
    await pop.getByRole('button', { name: 'Issue a new seed phrase' }).click();
    await pop.getByRole('button', { name: 'Yes, issue a new one' }).click();
    await pop.getByTestId('seed-value').waitFor();
    const stored = await o.page.evaluate(() => localStorage.getItem('quvo_seed'));
    expect(stored).toMatch(/^replaced /);
    await o.close();
  });
});

describe('devices and the account page', () => {
  it('lists devices with the current one marked, and ends another session', async () => {
    const u = await signedIn();
    await control('set', {
      sessions: [
        { id: 'd1', device_label: 'This laptop', last_active_at: '2026-12-14T10:00:00Z', is_current: true },
        { id: 'd/2', device_label: 'Old phone', last_active_at: '2026-11-01T08:30:00Z', is_current: false },
      ],
    });
    const o = await open(browser, { storage: u.storage });
    await goto(o.page, 2);
    await o.page.getByRole('button', { name: 'Devices' }).click();
    const dialog = o.page.getByRole('dialog', { name: 'Signed-in devices' });
    await dialog.getByText('This device').waitFor();
    expect(await dialog.getByRole('button', { name: 'End session' }).count()).toBe(1);
    await dialog.getByRole('button', { name: 'End session' }).click();
    await dialog.getByText('Old phone').waitFor({ state: 'detached' });
    expect((await control('log')).log.some((e: { method: string; path: string }) => e.method === 'DELETE' && e.path === '/auth/sessions/d%2F2')).toBe(true);
    await o.close();
  });

  it('opens the account page with a one-time token', async () => {
    const u = await signedIn();
    const o = await open(browser, { storage: u.storage });
    await goto(o.page, 1);
    await o.page.getByRole('button', { name: 'Open full account' }).click();
    await expect
      .poll(async () => (await o.calls()).find((c) => c.cmd === 'plugin:opener|open_url')?.args.url)
      .toBe(`https://account.quillvane.example/profile#token=${encodeURIComponent(`boot-${u.id}`)}`);
    await o.close();
  });

  it('after the stored seed is refused, opens nothing and returns to the login screen', async () => {
    const u = await signedIn('refused seed');
    await control('fault', { base: '*', route: 'POST /auth/seed/login', fault: { kind: 'status', status: 401 } });
    await control('set', { turnstile: 'disabled' });
    const expired = `${Buffer.from('{}').toString('base64url')}.${Buffer.from(JSON.stringify({ sub: u.id, exp: 1 })).toString('base64url')}.x`;
    const o = await open(browser, { storage: { ...u.storage, quvo_refresh: 'unknown' }, path: '/profile' });
    await o.page.getByTestId('profile-screen').waitFor();
    await o.page.evaluate((t) => localStorage.setItem('quvo_token', t), expired);
    await o.page.getByRole('button', { name: 'Open full account' }).click();
    await o.page.getByTestId('login-screen').waitFor();
    expect((await o.calls()).some((c) => c.cmd === 'plugin:opener|open_url')).toBe(false);
    await o.close();
  });
});
