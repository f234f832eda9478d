// The administrator console: frame, navigation and routing under #/admin.
// Loaded with import() by the portal frame, so it is its own chunk.
import { html, nothing } from 'lit';
import { AppElement, logo } from '../base';
import { lang, languages, setLang, t } from '../i18n';
import { adminApi, ApiError, setAdminHandlers } from './api';
import type { AdminTextKey } from './texts/index';
import { at, errorText, loadingState, errorState } from './ui';
import './access';
import './overview';
import './domains';
import './mailconfig';
import './rules';
import './dkim';
import './quarantine';
import './dmarc';
import './cluster';
import './system';
import './audit';

export interface AdminSession {
  actor: string;
  expires_at: number;
}

type Screen = '' | 'domains' | 'mail-config' | 'rules' | 'dkim' | 'quarantine' | 'dmarc' | 'cluster' | 'system' | 'audit';
type Route = Screen | 'setup' | 'signin';

export const screens: Array<[Screen, AdminTextKey, string]> = [
  ['', 'navOverview', 'orvane-admin-overview'],
  ['domains', 'navDomains', 'orvane-admin-domains'],
  ['mail-config', 'navMailConfig', 'orvane-admin-mail-config'],
  ['rules', 'navRules', 'orvane-admin-rules'],
  ['dkim', 'navDkim', 'orvane-admin-dkim'],
  ['quarantine', 'navQuarantine', 'orvane-admin-quarantine'],
  ['dmarc', 'navDmarc', 'orvane-admin-dmarc'],
  ['cluster', 'navCluster', 'orvane-admin-cluster'],
  ['system', 'navSystem', 'orvane-admin-system'],
  ['audit', 'navAudit', 'orvane-admin-audit'],
];

function routeFromHash(): Route {
  const name = location.hash.replace(/^#\/admin\/?/, '').split(/[/?]/)[0];
  if (name === 'setup' || name === 'signin') return name;
  return screens.some(([r]) => r === name) ? (name as Screen) : '';
}

export function adminHref(r: Route): string {
  return r ? `#/admin/${r}` : '#/admin';
}

export class AdminApp extends AppElement {
  static properties = {
    session: { state: true },
    checking: { state: true },
    setupDone: { state: true },
    route: { state: true },
    note: { state: true },
    startError: { state: true },
    menuOpen: { state: true },
  };

  session: AdminSession | null = null;
  checking = true;
  setupDone = false;
  route: Route = routeFromHash();
  note: AdminTextKey | '' = '';
  startError = '';
  menuOpen = false;

  private onHash = () => {
    const next = routeFromHash();
    if (next === this.route) return;
    this.route = next;
    this.menuOpen = false;
    if (next === 'signin' && this.session) {
      location.hash = '#/admin';
      return;
    }
    void this.focusScreen();
  };

  connectedCallback() {
    super.connectedCallback();
    window.addEventListener('hashchange', this.onHash);
    setAdminHandlers(
      () => {
        // the route stays; the sign-in shows in its place
        if (!this.session) return;
        this.session = null;
        this.note = 'sessionEnded';
        void this.focusScreen();
      },
      () => {
        this.setupDone = false;
        this.session = null;
        void this.focusScreen();
      },
    );
    void this.start();
  }

  disconnectedCallback() {
    super.disconnectedCallback();
    window.removeEventListener('hashchange', this.onHash);
    setAdminHandlers(() => {}, () => {});
  }

  private async start() {
    this.checking = true;
    this.startError = '';
    try {
      const st = await adminApi<{ completed: boolean }>('GET', '/setup/status', undefined, { quiet: true });
      this.setupDone = !!st.completed;
      if (this.setupDone) {
        try {
          this.session = await adminApi<AdminSession>('GET', '/auth/me', undefined, { quiet: true });
        } catch (e) {
          if (!(e instanceof ApiError && e.status === 401)) throw e;
          this.session = null;
        }
      }
    } catch (e) {
      this.startError = errorText(e);
    }
    this.checking = false;
    void this.focusScreen();
  }

  private async focusScreen() {
    await this.updateComplete;
    const screen = this.querySelector('main > *') as (HTMLElement & { updateComplete?: Promise<unknown> }) | null;
    await screen?.updateComplete;
    this.querySelector<HTMLElement>('main h1')?.focus();
  }

  private setupCompleted() {
    this.setupDone = true;
    this.session = null;
    this.note = 'setupDoneSignIn';
    if (this.route === 'setup') location.hash = '#/admin/signin';
    void this.focusScreen();
  }

  private signedIn(e: CustomEvent<AdminSession>) {
    this.session = e.detail;
    this.note = '';
    this.screenEl = null;
    if (this.route === 'signin' || this.route === 'setup') location.hash = '#/admin';
    void this.focusScreen();
  }

  private async signOut() {
    try {
      await adminApi('POST', '/auth/logout', undefined, { quiet: true });
    } catch {
      // the cookie may stay until it expires; the console still signs out
    }
    this.session = null;
    this.note = 'signedOut';
    void this.focusScreen();
  }

  // The screen element lives as long as its route (a language switch or a
  // new session render again without reloading it).
  private screenEl: HTMLElement | null = null;
  private screenRoute: Route | null = null;

  private screen() {
    const entry = screens.find(([r]) => r === this.route) ?? screens[0];
    const tag = entry[2];
    if (!customElements.get(tag)) return html`<p class="notice">${at('screenMissing')}</p>`;
    if (!this.screenEl || this.screenRoute !== this.route) {
      this.screenEl = document.createElement(tag);
      this.screenRoute = this.route;
    }
    return html`${this.screenEl}`;
  }

  private main() {
    if (this.checking) return loadingState();
    if (this.startError) return errorState(this.startError, () => void this.start());
    if (!this.setupDone) return html`<orvane-admin-setup @setup-completed=${this.setupCompleted}></orvane-admin-setup>`;
    if (!this.session) {
      return html`<orvane-admin-signin .note=${this.note} @signed-in=${this.signedIn}></orvane-admin-signin>`;
    }
    return this.screen();
  }

  private nav() {
    const current = this.route === 'setup' || this.route === 'signin' ? '' : this.route;
    return html`<nav class="admin-nav" aria-label=${at('adminNav')}>
      <button class="btn btn-ghost btn-small admin-menu-toggle" type="button" aria-expanded=${this.menuOpen ? 'true' : 'false'}
        aria-controls="admin-nav-list" @click=${() => (this.menuOpen = !this.menuOpen)}>
        <span aria-hidden="true">☰</span> ${at('menu')}
      </button>
      <ul id="admin-nav-list" class=${this.menuOpen ? 'open' : ''}>
        ${screens.map(
          ([r, key]) => html`<li><a href=${adminHref(r)} aria-current=${r === current ? 'page' : 'false'}
            @click=${() => (this.menuOpen = false)}>${at(key)}</a></li>`,
        )}
      </ul>
      <p class="admin-nav-foot small${this.menuOpen ? ' open' : ''}"><a href="#/api">${t('apiRefLink')}</a></p>
    </nav>`;
  }

  render() {
    const s = this.session;
    const signedIn = !!s && this.setupDone && !this.checking;
    return html`
      <header class="top admin-top">
        <div class="top-inner">
          <div class="brand">${logo}<span class="brand-name">${at('product')}</span><span class="brand-sub">${at('productSub')}</span></div>
          ${signedIn ? html`<p class="who"><span class="sr-only">${at('signedInAs')} </span><span class="who-addr">${s.actor}</span></p>` : nothing}
          <div class="tools">
            <label class="sr-only" for="admin-lang">${at('language')}</label>
            <select id="admin-lang" class="lang" @change=${(e: Event) => setLang((e.target as HTMLSelectElement).value)}>
              ${Object.entries(languages).map(
                ([code, texts]) => html`<option value=${code} lang=${code} ?selected=${code === lang()}>${texts.languageName}</option>`,
              )}
            </select>
            ${signedIn ? html`<button class="btn btn-ghost btn-small" type="button" @click=${this.signOut}>${at('signOut')}</button>` : nothing}
          </div>
        </div>
      </header>
      <div class=${signedIn ? 'admin-body' : 'admin-body admin-body-plain'}>
        ${signedIn ? this.nav() : nothing}
        <main id="main" class=${signedIn ? 'admin-main' : 'narrow-main'}>${this.main()}</main>
      </div>
    `;
  }
}
customElements.define('orvane-admin-app', AdminApp);
