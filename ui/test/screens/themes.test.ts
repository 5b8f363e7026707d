import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { control, launch, node, open, shot, signedIn } from './harness';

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

describe('themes', () => {
  it('light and dark screens, and the toggle stores the choice', async () => {
    const u = await signedIn();
    await control('set', { nodes: { default: [node('n1'), node('n2')] } });
    const o = await open(browser, { storage: u.storage, colorScheme: 'light', bridge: { latencies: { '192.0.2.1:443': 5 } } });
    await o.page.getByTestId('orb').waitFor();
    expect(await o.page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(false);
    await shot(o.page, 'home-light');
    await o.page.getByTestId('theme-toggle').click();
    expect(await o.page.evaluate(() => [document.documentElement.classList.contains('dark'), localStorage.getItem('theme')])).toEqual([true, 'dark']);
    await o.page.goto(o.page.url() + 'settings');
    await o.page.getByTestId('settings-network').waitFor();
    await shot(o.page, 'settings-dark');
    await o.close();
    const login = await open(browser, { colorScheme: 'light' });
    await login.page.getByTestId('login-screen').waitFor();
    await shot(login.page, 'login-light');
    await login.close();
  });

  it('without reduce motion the splash runs, then the content fades in', async () => {
    // The page's timers stand still while the splash is looked at: on a slow
    // machine its 6.5 s could otherwise be over between two checks.
    const o = await open(browser, { settings: { reduceMotion: false }, pausedClock: true });
    await o.page.clock.runFor(500);
    await o.page.getByTestId('splash').getByText('Except You').waitFor();
    expect(await o.page.getByTestId('matrix-background').getAttribute('data-eyes')).toBe('shown');
    expect(await o.page.getByTestId('content').evaluate((e) => getComputedStyle(e).pointerEvents)).toBe('none');
    await shot(o.page, 'splash');
    await o.page.clock.resume();
    await o.page.getByTestId('splash').waitFor({ state: 'detached', timeout: 15_000 });
    expect(await o.page.getByTestId('matrix-background').getAttribute('data-eyes')).toBe('hidden');
    await o.page.getByRole('button', { name: 'Continue anonymously' }).click({ trial: true });
    await o.close();
  });
});
