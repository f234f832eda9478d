// The administrator console's texts: the core and ops tables merged per
// language. The language itself is the portal's (i18n.ts), so its switch and
// listeners apply here too; a language without console texts falls back to English.
import { lang } from '../../i18n';
import { coreDe } from './core.de';
import { coreEn } from './core.en';
import { opsDe } from './ops.de';
import { opsEn } from './ops.en';

const en = { ...coreEn, ...opsEn };
export type AdminTextKey = keyof typeof en;
export type AdminTexts = Record<AdminTextKey, string>;

const tables: Record<string, AdminTexts> = {
  en,
  de: { ...coreDe, ...opsDe },
};

// Text for key in the current language, with {name} placeholders filled.
export function at(key: AdminTextKey, params?: Record<string, string | number>): string {
  const text = tables[lang()]?.[key] ?? en[key];
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
}
