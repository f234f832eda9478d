import { LitElement, svg } from 'lit';
import { ApiError } from './api';
import { onLangChange, t } from './i18n';

// Components render into the light DOM so the one global stylesheet applies
// (the page's CSP allows no inline styles), and redraw on a language switch.
export class AppElement extends LitElement {
  private unsubscribe: (() => void) | null = null;

  createRenderRoot() {
    return this;
  }

  connectedCallback() {
    super.connectedCallback();
    this.unsubscribe = onLangChange(() => this.requestUpdate());
  }

  disconnectedCallback() {
    super.disconnectedCallback();
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  // Moves focus to the element matching selector once the next render is done.
  protected async focusAfterRender(selector: string) {
    await this.updateComplete;
    const el = this.querySelector<HTMLElement>(selector);
    el?.focus();
  }
}

// The text to show for a failed call: a few known codes in the user's
// language, otherwise the API's own text.
export function errorText(e: unknown): string {
  if (e instanceof ApiError) {
    if (e.status === 0) return t('errNetwork');
    if (e.error === 'not_found') return t('errNotFound');
    if (e.error === 'same_address') return t('errSameAddress');
    return e.error;
  }
  return String(e);
}

export type Result = { ok: boolean; text: string } | null;

export const logo = svg`<svg class="logo" viewBox="0 0 32 32" aria-hidden="true" focusable="false"><rect width="32" height="32" rx="7" fill="#2563EB"/><path d="M8 11.5 16 17l8-5.5M8 10h16v12H8z" fill="none" stroke="#fff" stroke-width="2.2" stroke-linejoin="round"/></svg>`;
