// Language registry and lookup. Adding a language: one more file in texts/
// and one line in `languages`.
import { de } from './texts/de';
import { en, type TextKey, type Texts } from './texts/en';

export const languages: Record<string, Texts> = { en, de };
export type Lang = keyof typeof languages & string;

const storageKey = 'orvane.lang';
const listeners = new Set<() => void>();

function initialLang(): string {
  try {
    const saved = localStorage.getItem(storageKey);
    if (saved && saved in languages) return saved;
  } catch {
    // storage may be blocked; fall back to the browser's choice
  }
  for (const l of navigator.languages ?? [navigator.language]) {
    const base = l.toLowerCase().split('-')[0];
    if (base in languages) return base;
  }
  return 'en';
}

let current = initialLang();

export function lang(): string {
  return current;
}

function apply() {
  document.documentElement.lang = current;
  document.title = `${t('product')} – ${t('productSub')}`;
}

export function setLang(next: string) {
  if (!(next in languages) || next === current) return;
  current = next;
  try {
    localStorage.setItem(storageKey, next);
  } catch {
    // not remembered, still switched
  }
  apply();
  for (const fn of listeners) fn();
}

export function onLangChange(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// Text for key, with {name} placeholders filled from params.
export function t(key: TextKey, params?: Record<string, string | number>): string {
  const text = (languages[current] ?? en)[key] ?? en[key];
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
}

export function formatDate(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return new Intl.DateTimeFormat(current, { dateStyle: 'medium', timeStyle: 'short' }).format(d);
}

export function formatNumber(n: number, digits = 1): string {
  return new Intl.NumberFormat(current, { maximumFractionDigits: digits }).format(n);
}

// "5 minutes" / "30 Sekunden" from a number of seconds.
export function formatWait(seconds: number): string {
  const minutes = Math.ceil(seconds / 60);
  const [n, unit] = seconds < 90 ? [Math.max(1, Math.ceil(seconds)), 'second'] : [minutes, 'minute'];
  return new Intl.NumberFormat(current, { style: 'unit', unit, unitDisplay: 'long' }).format(n);
}

apply();
