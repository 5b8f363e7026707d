import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { languages } from '../../src/i18n';
import { control, launch, node, open, type Opened, shot, signedIn } from './harness';

let browser: Browser;
let signedOut: Opened;
let signedInPage: Opened;

beforeAll(async () => {
  browser = await launch();
  await control('reset');
  const u = await signedIn('alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima');
  await control('set', { nodes: { default: [node('n1'), node('n2', { name: 'Frankfurt am Main 2' })] } });
  signedOut = await open(browser);
  signedInPage = await open(browser, { storage: u.storage });
});
afterAll(async () => {
  await signedOut?.close();
  await signedInPage?.close();
  await browser?.close();
});

// Every text of the content layer that leaves its own box, or the window:
// a text node outside its element, an element that clips or scrolls its
// content sideways, an input's placeholder or a select's chosen entry wider
// than the room it has, and a page wider than the window.
function overflows(): string[] {
  const bad: string[] = [];
  const vw = document.documentElement.clientWidth;
  if (document.documentElement.scrollWidth > vw + 1) bad.push(`page is ${document.documentElement.scrollWidth} px wide in ${vw}`);
  const shown = (el: Element) => {
    const cs = getComputedStyle(el);
    return cs.display !== 'none' && cs.visibility !== 'hidden' && el.getClientRects().length > 0;
  };
  const name = (el: Element) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? '.' + el.className.split(' ').join('.') : ''}`;
  const canvas = document.createElement('canvas').getContext('2d')!;
  const textWidth = (text: string, el: Element) => {
    const cs = getComputedStyle(el);
    canvas.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    return canvas.measureText(text).width;
  };
  const room = (el: HTMLElement) => {
    const cs = getComputedStyle(el);
    return el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  };
  for (const el of document.querySelectorAll('[data-testid="content"] *')) {
    if (!shown(el) || el.closest('svg')) continue;
    const box = el.getBoundingClientRect();
    for (const n of el.childNodes) {
      if (n.nodeType !== Node.TEXT_NODE || !n.textContent?.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const t = range.getBoundingClientRect();
      if (t.left < box.left - 1 || t.right > box.right + 1 || t.left < -1 || t.right > vw + 1) {
        bad.push(`${name(el)} "${n.textContent.trim()}": text ${Math.round(t.left)}..${Math.round(t.right)}, box ${Math.round(box.left)}..${Math.round(box.right)}`);
      }
    }
    const cs = getComputedStyle(el);
    if (cs.overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1 && !(el instanceof HTMLTextAreaElement)) {
      bad.push(`${name(el)} "${(el.textContent ?? '').trim().slice(0, 60)}": content ${el.scrollWidth} px in ${el.clientWidth}`);
    }
    if (el instanceof HTMLInputElement && el.placeholder && textWidth(el.placeholder, el) > room(el) + 1) {
      bad.push(`input placeholder "${el.placeholder}" wider than ${room(el)} px`);
    }
    if (el instanceof HTMLSelectElement && el.selectedOptions[0]) {
      const label = el.selectedOptions[0].text;
      // The drop-down arrow takes about 20 px of the room.
      if (textWidth(label, el) > room(el) - 20) bad.push(`select "${label}" wider than ${room(el) - 20} px`);
    }
  }
  return bad;
}

async function showIn(o: Opened, lng: string, path: string, ready: string): Promise<Page> {
  const { page } = o;
  await page.evaluate(
    ([l, p]) => {
      localStorage.setItem('quillvane-language', l);
      history.replaceState(null, '', p);
    },
    [lng, path] as const,
  );
  await page.reload();
  await page.getByTestId(ready).waitFor();
  await page.waitForFunction((l) => document.documentElement.lang === l, lng);
  // Faces load on first use; measure with the ones the screen draws with.
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  return page;
}

describe('texts fit their boxes', () => {
  it.each(languages.map((l) => l.code))('%s: sign-in, home and settings', async (lng) => {
    const login = await showIn(signedOut, lng, '/', 'login-screen');
    expect(await login.evaluate(overflows), `${lng} sign-in`).toEqual([]);

    const home = await showIn(signedInPage, lng, '/', 'vpn-control');
    await home.locator('option[value="n1"]').waitFor({ state: 'attached' });
    expect(await home.evaluate(overflows), `${lng} home`).toEqual([]);
    if (['ar', 'th', 'zh-CN'].includes(lng)) await shot(home, `home-${lng}`);

    const settings = await showIn(signedInPage, lng, '/settings', 'settings-network');
    expect(await settings.evaluate(overflows), `${lng} settings`).toEqual([]);
  });
});
