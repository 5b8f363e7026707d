import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import en from '../../src/i18n/locales/en';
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

const keyNames = new Set(Object.keys(en));
async function rawKeys(page: Page): Promise<string[]> {
  const text = await page.evaluate(() => {
    const attrs = [...document.querySelectorAll('[aria-label],[placeholder]')].map(
      (e) => `${e.getAttribute('aria-label') ?? ''} ${e.getAttribute('placeholder') ?? ''}`,
    );
    return `${document.body.innerText} ${attrs.join(' ')}`;
  });
  return (text.match(/[a-z][a-z0-9]*(?:[_-][a-z0-9]+)+/g) ?? []).filter((w) => keyNames.has(w));
}

async function visitAll(page: Page): Promise<string[]> {
  const found: string[] = [];
  for (const [link, ready] of [
    ['Settings', 'settings-network'],
    ['About', 'about-footer'],
    ['Profile', 'profile-screen'],
    ['Home', 'vpn-control'],
  ] as const) {
    await page.getByTestId('content').locator('header button').first().click();
    await page.locator('nav.side-menu a').nth(['Home', 'Profile', 'Settings', 'About'].indexOf(link)).click();
    await page.getByTestId(ready).waitFor();
    found.push(...(await rawKeys(page)));
  }
  return found;
}

describe('languages', () => {
  const all = ['en', 'ru', 'zh-CN', 'fa', 'ar', 'tr', 'uk', 'be', 'vi', 'uz', 'th'];
  const choose = async (page: Page, lng: string) => {
    await page.getByTestId('content').locator('header button').first().click();
    await page.locator('nav.side-menu a').nth(-2).click();
    await page.getByTestId('language').selectOption(lng);
  };

  it('every screen in every language shows no raw key', async () => {
    const login = await open(browser, { path: '/settings' });
    for (const lng of all) {
      await choose(login.page, lng);
      await login.page.getByTestId('content').locator('header button').first().click();
      await login.page.locator('nav.side-menu a').first().click();
      await login.page.getByTestId('login-screen').waitFor();
      expect(await rawKeys(login.page), `${lng} login`).toEqual([]);
      await login.page.getByRole('tab').nth(1).click();
      expect(await rawKeys(login.page), `${lng} telegram`).toEqual([]);
    }
    await login.close();

    const u = await signedIn();
    await control('set', { nodes: { default: [node('n1')] } });
    const o = await open(browser, { storage: u.storage, path: '/settings' });
    for (const lng of all) {
      await choose(o.page, lng);
      expect(await visitAll(o.page), lng).toEqual([]);
      if (lng === 'ar') {
        expect(await o.page.evaluate(() => [document.documentElement.dir, document.documentElement.lang])).toEqual(['rtl', 'ar']);
        await shot(o.page, 'home-ar');
      }
    }
    await o.close();
  }, 240_000);

  it.each([
    ['ru-RU', 'Продолжить анонимно', 'ru', 'ltr'],
    ['zh-TW', 'Continue anonymously', 'zh-CN', 'ltr'],
    ['pt-BR', 'Continue anonymously', 'en', 'ltr'],
    ['fa-IR', 'ادامه به صورت ناشناس', 'fa', 'rtl'],
  ])('browser language %s shows %s with %s chosen', async (locale, text, chosen, dir) => {
    const o = await open(browser, { language: locale, path: '/settings' });
    await o.page.getByTestId('language').waitFor();
    expect(await o.page.getByTestId('language').inputValue()).toBe(chosen);
    expect(await o.page.evaluate(() => document.documentElement.dir)).toBe(dir);
    await o.page.getByRole('button').first().click();
    await o.page.locator('nav.side-menu a').first().click();
    await o.page.getByRole('button', { name: text }).waitFor();
    await o.close();
  });
});

