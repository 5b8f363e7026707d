import i18n from 'i18next';
import LanguageDetector from 'i18next-browser-languagedetector';
import { initReactI18next } from 'react-i18next';
import { keys } from '../lib/storage';
import en from './locales/en';
import ru from './locales/ru';
import ar from './locales/ar';
import be from './locales/be';
import fa from './locales/fa';
import th from './locales/th';
import tr from './locales/tr';
import uk from './locales/uk';
import uz from './locales/uz';
import vi from './locales/vi';
import zhCN from './locales/zh-CN';

export const languages = [
  { code: 'en', label: 'English' },
  { code: 'ru', label: 'Русский' },
  { code: 'zh-CN', label: '中文' },
  { code: 'fa', label: 'فارسی' },
  { code: 'ar', label: 'العربية' },
  { code: 'tr', label: 'Türkçe' },
  { code: 'uk', label: 'Українська' },
  { code: 'be', label: 'Беларуская' },
  { code: 'vi', label: 'Tiếng Việt' },
  { code: 'uz', label: 'Oʻzbekcha' },
  { code: 'th', label: 'ไทย' },
] as const;

export const resources = {
  en: { translation: en },
  ru: { translation: ru },
  'zh-CN': { translation: zhCN },
  fa: { translation: fa },
  ar: { translation: ar },
  tr: { translation: tr },
  uk: { translation: uk },
  be: { translation: be },
  vi: { translation: vi },
  uz: { translation: uz },
  th: { translation: th },
};

const rtl = new Set(['ar', 'fa']);
export const baseOf = (lng: string | undefined) => (lng || 'en').split('-')[0];
export const isRtl = (lng: string | undefined) => rtl.has(baseOf(lng));

// The language choice shows the exact code, else the first whose base code
// is a prefix of the current language, else English.
export function chosenLanguage(current: string | undefined): string {
  const cur = current || 'en';
  const exact = languages.find((l) => l.code === cur);
  if (exact) return exact.code;
  const prefix = languages.find((l) => cur.startsWith(baseOf(l.code)));
  return prefix ? prefix.code : 'en';
}

export function initI18n() {
  return i18n
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      resources,
      fallbackLng: 'en',
      // A regional code such as ru-RU uses its base table; one without a
      // table (zh-TW, pt-BR) falls back to English.
      interpolation: { escapeValue: false },
      returnNull: false,
      detection: {
        order: ['localStorage', 'navigator'],
        lookupLocalStorage: keys.language,
        caches: ['localStorage'],
      },
    });
}

export default i18n;
