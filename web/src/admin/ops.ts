// Shared bits of the operations screens (quarantine, DMARC, cluster, system,
// audit): text lookup, error text, states and the keyset pager's state.
import { html, nothing, type TemplateResult } from 'lit';
import { lang } from '../i18n';
import { ApiError, query } from './api';
import { at } from './texts/index';
import type { OpsKey } from './texts/ops.en';
import { pager } from './ui';

// Text of one of the operations screens in the current language.
export function ot(key: OpsKey, params?: Record<string, string | number>): string {
  return at(key, params);
}

// The API's own error text; only a failed connection gets a sentence.
export function opsError(e: unknown): string {
  if (e instanceof ApiError) return e.status === 0 ? ot('opNetwork') : e.error;
  return String(e);
}

export function fmtTime(iso: string | undefined): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return new Intl.DateTimeFormat(lang(), { dateStyle: 'medium', timeStyle: 'short' }).format(d);
}

export function fmtInt(n: number | undefined): string {
  return new Intl.NumberFormat(lang()).format(n ?? 0);
}

export function timeEl(iso: string | undefined) {
  return iso ? html`<time datetime=${iso}>${fmtTime(iso)}</time>` : html`<span class="muted">–</span>`;
}

export function loadingState(text: string) {
  return html`<div class="state" aria-busy="true"><span class="spinner" aria-hidden="true"></span><p>${text}</p></div>`;
}

export function errorState(title: string, error: string, retry: () => void) {
  return html`<div class="state state-error" role="alert">
    <p><strong>${title}</strong></p>
    <p class="error-text">${error}</p>
    <button class="btn btn-ghost" type="button" @click=${retry}>${ot('opRetry')}</button>
  </div>`;
}

export function emptyState(text: string) {
  return html`<div class="state state-empty"><p>${text}</p></div>`;
}

// A date input's value ("2024-05-01") as the start or the end of that day in
// the browser's time zone, in RFC 3339; "" stays "".
export function dayBound(value: string, end: boolean): string {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(value)) return '';
  const [y, m, d] = value.split('-').map(Number);
  const t = end ? new Date(y, m - 1, d + 1, 0, 0, 0, 0) : new Date(y, m - 1, d, 0, 0, 0, 0);
  return t.toISOString();
}

// Query string of a paged list. "before" is always named, empty on the first
// page: naming it asks for the paged answer, which carries "next".
export function pageQuery(params: Record<string, string | number | undefined>, before: string | undefined): string {
  const q = query(params);
  return `${q ? `${q}&` : '?'}before=${encodeURIComponent(before ?? '')}`;
}

// Keyset paging: the cursors that opened the pages after the first one.
// `next` is the cursor the last answer offered for the following page.
export class Pager {
  cursors: string[] = [];
  next: string | null = null;

  get cursor(): string | undefined {
    return this.cursors.length ? this.cursors[this.cursors.length - 1] : undefined;
  }
  get page(): number {
    return this.cursors.length + 1;
  }
  reset() {
    this.cursors = [];
    this.next = null;
  }
  older(): boolean {
    if (!this.next) return false;
    this.cursors = [...this.cursors, this.next];
    return true;
  }
  newer(): boolean {
    if (!this.cursors.length) return false;
    this.cursors = this.cursors.slice(0, -1);
    return true;
  }
  // Reads the cursor of an answer (a string or a number; absent or null at
  // the end).
  take(answer: unknown) {
    const n = answer && typeof answer === 'object' ? (answer as { next?: unknown }).next : undefined;
    this.next = typeof n === 'string' && n ? n : typeof n === 'number' ? String(n) : null;
  }
}

export function pagerControls(p: Pager, label: string, go: (dir: 'newer' | 'older') => void, busy: boolean) {
  if (!p.cursors.length && !p.next) return nothing;
  return pager({
    label,
    page: p.page,
    hasPrev: !busy && p.cursors.length > 0,
    hasNext: !busy && !!p.next,
    onPrev: () => go('newer'),
    onNext: () => go('older'),
  });
}

// A result line for an action (role=status, announced when it changes).
export type Outcome = { ok: boolean; text: string } | null;
export function outcomeLine(o: Outcome, id?: string): TemplateResult {
  return html`<p class="result ${o ? (o.ok ? 'ok' : 'err') : ''}" role="status" id=${id ?? nothing}>${o?.text ?? ''}</p>`;
}
