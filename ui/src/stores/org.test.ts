import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyOrgTheme, type OrgBranding, removeOrgTheme, useOrg } from './org';
import { useReachability } from '../api/reachability';
import { parseEnrollLink, isTelegramCompletion } from '../features/deeplinks';
import { normaliseEnrollCode } from '../features/OrgEnrollDialog';

const branding = (b: Partial<OrgBranding>): OrgBranding => ({
  productName: null,
  logoUrl: null,
  radius: null,
  density: null,
  forceColorScheme: null,
  tokens: { light: [], dark: [], state: [] },
  brandHex: null,
  ...b,
});

const rules = () => {
  const el = document.getElementById('quvo-org-theme') as HTMLStyleElement;
  return [...el.sheet!.cssRules].map((r) => r.cssText);
};

describe('organisation theme', () => {
  afterEach(() => removeOrgTheme());

  it.each([
    ['none', 'compact', '0rem', '0.85'],
    ['sm', 'comfortable', '0.375rem', '1'],
    ['md', null, '0.5rem', '1'],
    ['odd', 'odd', '0.625rem', '1'],
    ['xl', 'compact', '1rem', '0.85'],
  ])('radius %s and density %s give %s and %s', (radius, density, r, d) => {
    applyOrgTheme(branding({ radius, density }));
    const root = (document.getElementById('quvo-org-theme') as HTMLStyleElement).sheet!.cssRules[0] as CSSStyleRule;
    expect(root.style.getPropertyValue('--radius')).toBe(r);
    expect(root.style.getPropertyValue('--quvo-density')).toBe(d);
  });

  it('sets light and state tokens on the root, dark ones under .dark, and only one element', () => {
    applyOrgTheme(branding({ tokens: { light: [{ name: '--primary', value: 'red' }], dark: [{ name: '--primary', value: 'blue' }], state: [{ name: '--ok', value: 'green' }] } }));
    applyOrgTheme(branding({ tokens: { light: [{ name: '--primary', value: 'red' }], dark: [{ name: '--primary', value: 'blue' }], state: [{ name: '--ok', value: 'green' }] } }));
    expect(document.querySelectorAll('#quvo-org-theme')).toHaveLength(1);
    const [root, html, dark] = rules();
    expect(root).toMatch(/^:root \{.*--primary: red;.*--ok: green;.*--radius: 0\.625rem;.*\}$/);
    expect(html).toContain('font-size: calc(100% * var(--quvo-density, 1))');
    expect(dark).toMatch(/^\.dark \{.*--primary: blue;.*\}$/);
  });

  it('drops names that are not plain variables, with a warning', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    applyOrgTheme(
      branding({
        tokens: {
          light: [
            { name: '--x;} body{display:none', value: 'red' },
            { name: 'color', value: 'red' },
            { name: '--fine', value: '1px' },
          ],
          dark: [],
          state: [],
        },
      }),
    );
    expect(warn).toHaveBeenCalledTimes(2);
    expect(rules().join('\n')).not.toContain('display');
    expect(rules()[0]).toContain('--fine: 1px');
    warn.mockRestore();
  });
});

describe('deep links', () => {
  it.each([
    ['quillvane://enroll?org=acme&code=ab12cd34', { slug: 'acme', code: 'ab12cd34' }],
    ['quillvane://enroll?org=acme', { slug: 'acme', code: null }],
    ['quillvane:enroll?org=acme', { slug: 'acme', code: null }],
    ['quillvane:///enroll/?org=acme', { slug: 'acme', code: null }],
    ['quillvane://enroll?code=x', null],
    ['quillvane://enrol?org=acme', null],
    ['quillvane://auth/enroll?org=acme', null],
    ['https://enroll?org=acme', null],
  ])('%s', (url, expected) => {
    expect(parseEnrollLink(url)).toEqual(expected);
  });

  it('recognises the Telegram completion links', () => {
    expect(isTelegramCompletion('quillvane://auth/telegram-complete?x=1')).toBe(true);
    expect(isTelegramCompletion('https://quillvane.example/open-app?x')).toBe(true);
    expect(isTelegramCompletion('https://elsewhere.example/open-app')).toBe(false);
  });

  it('keeps only letters and digits of an enrolment code, upper-cased, at most 8', () => {
    expect(normaliseEnrollCode('ab-c1!d2 e3f4g5')).toBe('ABC1D2E3');
    expect(normaliseEnrollCode(null)).toBe('');
  });
});

describe('organisation profile', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    localStorage.clear();
  });

  const b64 = (o: unknown) => btoa(JSON.stringify(o)).replace(/=+$/, '');
  const token = `${b64({ alg: 'none' })}.${b64({ sub: 'u', exp: Math.floor(Date.now() / 1000) + 3600 })}.sig`;

  // 404 means "no organisation": one request, no error, the server reachable.
  // Any other failure is an error the settings show.
  it.each([
    [404, null, null],
    [500, 'GET /org/profile failed: 500', 'failed'],
  ])('answered %d: error %s, reachability %s', async (status, error, phase) => {
    localStorage.setItem('quvo_token', token);
    const fetch = vi.fn(() => Promise.resolve(new Response('{}', { status })));
    vi.stubGlobal('fetch', fetch);
    useOrg.setState({ profile: null, error: 'old', loading: true });
    await useOrg.getState().init();
    expect(useOrg.getState()).toMatchObject({ profile: null, loading: false, error });
    expect(fetch).toHaveBeenCalledTimes(status === 404 ? 1 : 3);
    expect(useReachability.getState().phase).toBe(phase ?? 'reachable-primary');
  });
});
