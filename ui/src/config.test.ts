import { afterEach, describe, expect, it, vi } from 'vitest';

type Holder = { __quilSettings?: unknown };

async function load(settings: unknown) {
  (globalThis as Holder).__quilSettings = settings;
  vi.resetModules();
  return (await import('./config')).config;
}

afterEach(() => {
  delete (globalThis as Holder).__quilSettings;
});

describe('account API bases from the desktop settings', () => {
  it.each([
    ['all three', ['http://10.0.0.1:8080', 'http://10.0.0.1:8081', 'http://10.0.0.1:8082/mirror'],
      'http://10.0.0.1:8080', ['http://10.0.0.1:8081', 'http://10.0.0.1:8082/mirror']],
    ['primary only: the mirrors are the primary, never the built-in service', ['http://lab.test:1'],
      'http://lab.test:1', ['http://lab.test:1', 'http://lab.test:1']],
    ['primary and one mirror', ['http://a.test', 'http://b.test'], 'http://a.test', ['http://b.test', 'http://b.test']],
  ])('%s', async (_name, bases, primary, mirrors) => {
    const c = await load({ accountApi: bases });
    expect(c.primaryBase).toBe(primary);
    expect([...c.mirrorBases]).toEqual(mirrors);
  });

  it.each([[undefined], [{}], [{ accountApi: 'http://a.test' }], [{ accountApi: [7, ''] }]])(
    'keeps the built-in bases without usable settings (%j)',
    async (settings) => {
      const c = await load(settings);
      expect(c.primaryBase).toBe('https://api.quillvane.example');
      expect(c.mirrorBases[0]).toBe('https://api.quillvane-second.example');
    },
  );
});
