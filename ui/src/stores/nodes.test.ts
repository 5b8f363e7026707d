import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cacheKey, cacheMaxAgeMs, chooseFastest, type NodeEntry, readCache, useNodes } from './nodes';

const entry = (id: string, extra: Partial<NodeEntry> = {}): NodeEntry => ({
  id,
  name: id,
  countryCode: 'DE',
  ipAddress: '192.0.2.1',
  port: 443,
  sni: `${id}.example`,
  status: 'online',
  currentLoad: 10,
  tunnelAddress: '10.8.0.2',
  tunnelPrefix: 24,
  tunnelDns: '10.8.0.1',
  tunnelMtu: 1380,
  quvoSecret: null,
  quvoPublicKey: null,
  ...extra,
});

describe('node cache', () => {
  const now = 1_800_000_000_000;
  const key = cacheKey('personal', 'user/1', null)!;
  beforeEach(() => localStorage.clear());

  it('builds keys per scope, user and organisation, and none without a user', () => {
    expect(cacheKey(null, 'u 1', null)).toBe('quvo_nodes_cache:v2:default:u%201:none');
    expect(cacheKey('org', 'u', 'o/1')).toBe('quvo_nodes_cache:v2:org:u:o%2F1');
    expect(cacheKey('org', 'u', null)).toBe('quvo_nodes_cache:v2:org:u:unknown-org');
    expect(cacheKey('personal', null, null)).toBeNull();
  });

  const put = (record: unknown) => localStorage.setItem(key, JSON.stringify(record));
  it.each([
    ['a good record', { version: 2, nodes: [entry('a')], fetchedAt: now - 1000 }, true],
    ['exactly 7 days old', { version: 2, nodes: [entry('a')], fetchedAt: now - cacheMaxAgeMs }, true],
    ['7 days and 1 ms old', { version: 2, nodes: [entry('a')], fetchedAt: now - cacheMaxAgeMs - 1 }, false],
    ['fetched in the future', { version: 2, nodes: [entry('a')], fetchedAt: now + 1 }, false],
    ['version 1', { version: 1, nodes: [entry('a')], fetchedAt: now }, false],
    ['a secret in an entry', { version: 2, nodes: [entry('a', { quvoSecret: 's' })], fetchedAt: now }, false],
    ['port 0', { version: 2, nodes: [entry('a', { port: 0 })], fetchedAt: now }, false],
    ['a text load', { version: 2, nodes: [{ ...entry('a'), currentLoad: '5' }], fetchedAt: now }, false],
  ])('%s is usable: %s', (_, record, usable) => {
    put(record);
    expect(readCache(key, now) !== null).toBe(usable);
  });

  it('ignores text that does not parse', () => {
    localStorage.setItem(key, '{');
    expect(readCache(key, now)).toBeNull();
  });
});

describe('choosing the fastest node', () => {
  const nodes = [entry('a', { currentLoad: 30 }), entry('b', { currentLoad: 10 }), entry('c', { currentLoad: 10 })];
  it('takes the smallest latency, ties to the earlier node', async () => {
    const ms: Record<string, number> = { a: 50, b: 20, c: 20 };
    expect((await chooseFastest(nodes, async (n) => ms[n.id]))?.id).toBe('b');
  });
  it('falls back to the lowest load when every probe fails, ties to the earlier node', async () => {
    expect((await chooseFastest(nodes, () => Promise.reject(new Error('refused'))))?.id).toBe('b');
  });
  it('issues every probe before any answers', async () => {
    let started = 0;
    const answered: number[] = [];
    await chooseFastest(nodes, async () => {
      started++;
      await Promise.resolve();
      answered.push(started);
      return 1;
    });
    expect(answered).toEqual([3, 3, 3]);
  });
  it('chooses nothing from an empty list', async () => {
    expect(await chooseFastest([])).toBeNull();
  });
});

describe('manual refresh', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('is throttled for 30 s after the last one', async () => {
    const load = vi.fn(async () => undefined);
    useNodes.setState({ loading: false, lastManualRefreshAt: null, loadNodes: load });
    await useNodes.getState().refreshNodes();
    expect(load).toHaveBeenCalledWith(true);
    vi.advanceTimersByTime(29_000);
    await useNodes.getState().refreshNodes();
    expect(load).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1_000);
    await useNodes.getState().refreshNodes();
    expect(load).toHaveBeenCalledTimes(2);
  });
});
