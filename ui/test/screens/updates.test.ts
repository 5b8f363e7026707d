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

describe('updates', () => {
  it('shows progress, retries after a failure and restarts when installed', async () => {
    const o = await open(browser, {
      bridge: {
        update: { version: '0.6.0' },
        progress: { contentLength: 1000, chunks: [250, 250, 500], failFirst: true, stepped: true },
      },
    });
    const dialog = o.page.getByTestId('update-dialog');
    await dialog.getByText('A new version (0.6.0) is ready to install.').waitFor();
    await dialog.getByRole('button', { name: 'Install & Restart' }).click();
    await o.step();
    await dialog.getByText('Downloading... 25%').waitFor();
    await o.step();
    await dialog.getByText('Downloading... 50%').waitFor();
    await o.step();
    await dialog.getByRole('button', { name: 'Retry' }).waitFor();
    expect(o.console.some((l) => l.includes('[UpdateChecker]'))).toBe(true);
    await dialog.getByRole('button', { name: 'Retry' }).click();
    for (const shown of ['25%', '50%', '100%']) {
      await o.step();
      await dialog.getByText(`Downloading... ${shown}`).waitFor();
    }
    await expect.poll(async () => (await o.calls()).some((c) => c.cmd === 'plugin:process|restart')).toBe(true);
    expect((await o.calls()).filter((c) => c.cmd === 'plugin:updater|download_and_install')).toHaveLength(2);
    await o.close();
  });

  it('without a content length shows 0 %; a build that cannot install itself offers the download page', async () => {
    const o = await open(browser, { bridge: { update: { version: '0.6.0' }, progress: { chunks: [100, 100, 100] } } });
    await o.page.getByRole('button', { name: 'Install & Restart' }).click();
    await o.page.getByText('Downloading... 0%').waitFor();
    await o.page.waitForTimeout(400);
    expect(await o.page.getByText('Downloading... 0%').count()).toBe(1);
    await o.close();

    const m = await open(browser, { bridge: { update: { version: '0.6.0' }, updatable: false } });
    await m.page.getByText("Auto-update isn't supported for this build", { exact: false }).waitFor();
    await m.page.getByRole('button', { name: 'Open Download Page' }).click();
    await expect
      .poll(async () => (await m.calls()).find((c) => c.cmd === 'plugin:opener|open_url')?.args.url)
      .toBe('https://quillvane.example/en/download');
    await m.close();
  });
});

describe('broadcast notices', () => {
  it('shows them oldest first, one after the other; a dismissed one stays gone', async () => {
    const u = await signedIn();
    await control('set', {
      nodes: { default: [node('n1')] },
      broadcasts: [
        { id: 'b2', message: 'Second\nline two', kind: 'promo', created_at: '2026-12-02T10:00:00Z' },
        { id: 'b1', message: 'First notice', kind: 'outage', created_at: '2026-12-01T10:00:00Z' },
      ],
    });
    const o = await open(browser, { storage: u.storage });
    const notice = o.page.getByTestId('broadcast');
    await notice.getByText('Announcement').waitFor();
    await notice.getByText('First notice').waitFor();
    await notice.getByRole('button', { name: 'Got it' }).click();
    await notice.getByText('Special offer').waitFor();
    expect(await notice.locator('p.pre-line').innerText()).toBe('Second\nline two');
    await notice.getByRole('button', { name: 'Close' }).click();
    await notice.waitFor({ state: 'detached' });
    await o.page.reload();
    await o.page.getByTestId('vpn-control').waitFor();
    const fetches = async () => (await control('log')).log.filter((e: { path: string }) => e.path === '/broadcasts/active').length;
    await expect.poll(fetches).toBe(2);
    await o.page.waitForTimeout(300);
    expect(await o.page.getByTestId('broadcast').count()).toBe(0);
    await o.close();
  });
});
