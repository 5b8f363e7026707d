import { describe, expect, it } from 'vitest';
import { chosenLanguage, isRtl, resources } from '.';
import en from './locales/en';

describe('languages', () => {
  it.each([
    ['ru-RU', 'ru'],
    ['zh-TW', 'zh-CN'],
    ['pt-BR', 'en'],
    ['ar', 'ar'],
    [undefined, 'en'],
  ])('the choice for %s shows %s', (lng, shown) => {
    expect(chosenLanguage(lng)).toBe(shown);
  });

  it('writes Arabic and Persian right to left', () => {
    expect([isRtl('ar'), isRtl('fa-IR'), isRtl('en'), isRtl('uz')]).toEqual([true, true, false, false]);
  });

  it('gives Russian every English key, and the others no key English lacks', () => {
    expect(Object.keys(resources.ru.translation).sort()).toEqual(Object.keys(en).sort());
    for (const [lng, r] of Object.entries(resources)) {
      for (const k of Object.keys(r.translation)) expect(en, `${lng}:${k}`).toHaveProperty(k);
    }
  });
});
