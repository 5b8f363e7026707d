import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { control, launch, node, open, shot } from './harness';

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

describe('first start', () => {
  it('signs up anonymously through the human check, picks the fastest node and connects', async () => {
    await control('set', {
      nodes: { default: [node('n1'), node('n2'), node('n3')] },
      turnstileDelayMs: 1500,
    });
    const o = await open(browser, {
      bridge: {
        // n2 and n3 tie; the earlier one wins.
        latencies: { '192.0.2.1:443': 80, '192.0.2.2:443': 35, '192.0.2.3:443': 35 },
      },
    });
    const { page } = o;
    await page.getByText('Quillvane VPN', { exact: true }).first().waitFor();
    await shot(page, 'login-dark');
    await page.getByRole('button', { name: 'Continue anonymously' }).click();
    const check = page.getByRole('dialog', { name: 'Security check' });
    await check.waitFor({ state: 'visible' });
    await check.waitFor({ state: 'detached' });

    const reveal = page.getByTestId('seed-reveal');
    await reveal.waitFor();
    await expect(page.getByTestId('seed-value').textContent()).resolves.toMatch(/^•+$/);
    const seed = await page.evaluate(() => localStorage.getItem('quvo_seed'));
    expect(seed).toBeTruthy();
    await page.getByRole('button', { name: 'Show' }).click();
    await expect(page.getByTestId('seed-value').textContent()).resolves.toBe(seed);
    await shot(page, 'seed-reveal');
    const cont = page.getByRole('button', { name: 'Continue' });
    expect(await cont.isDisabled()).toBe(true);
    await page.getByLabel('I have saved this seed in a secure location').check();
    await cont.click();

    await page.getByTestId('orb').waitFor();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('quillvane-nodes')!).state.selectedId === 'n2');
    const probes = (await o.calls()).filter((c) => c.cmd === 'measure_node_latency');
    expect(probes.map((p) => p.args)).toEqual([
      { ip: '192.0.2.1', port: 443 },
      { ip: '192.0.2.2', port: 443 },
      { ip: '192.0.2.3', port: 443 },
    ]);
    // Issued together, not one after another (each probe takes 200 ms here).
    expect(Math.max(...probes.map((p) => p.at)) - Math.min(...probes.map((p) => p.at))).toBeLessThan(150);
    await shot(page, 'home-idle');

    await page.getByTestId('orb').click();
    await page.getByTestId('status-word').getByText('CONNECTING...').waitFor();
    const start = (await o.calls()).find((c) => c.cmd === 'plugin:vpn|start_vpn')!;
    const token = await page.evaluate(() => localStorage.getItem('quvo_token'));
    expect(start.args).toEqual({
      config: {
        address: '10.8.0.2',
        prefix: 24,
        dns: '10.8.0.1',
        mtu: 1380,
        killswitchEnabled: false,
        excludedApps: [],
        strongPrivacy: false,
        cipherPreference: 'auto',
        clientProfile: 'default',
        meshRoutePreference: 'direct',
        tunnelLegs: 4,
        tcpFlowIdleTimeoutSecs: 0,
        authToken: token,
        nodeSecret: 'secret-n2',
        excludedDomains: [],
      },
      ip: '192.0.2.2',
      port: 443,
      sni: 'n2.quillvane.example',
    });
    await o.emit('status-change', { status: 'connected' });
    await o.emit('traffic-stats', { rxBytes: 1500, txBytes: 999999, rxPackets: 3, txPackets: 4 });
    await page.getByTestId('status-word').getByText('CONNECTED').waitFor();
    expect(await page.getByTestId('rx').textContent()).toBe('1.5 KB');
    expect(await page.getByTestId('tx').textContent()).toBe('1000 KB');
    // The node choice is locked while a tunnel runs.
    expect(await page.getByLabel('Select a VPN location').isDisabled()).toBe(true);
    await shot(page, 'home-connected-dark');

    await page.getByTestId('orb').click();
    await page.getByTestId('status-word').getByText('DISCONNECTED').waitFor();
    expect((await o.calls()).filter((c) => c.cmd === 'plugin:vpn|stop_vpn')).toHaveLength(1);
    await o.close();
  });
});
