import { html } from 'lit';
import { api, type Prefs } from '../api';
import { AppElement, errorText, type Result } from '../base';
import { lang, t } from '../i18n';
import type { TextKey } from '../texts/en';

// Intervals and send times the digest understands; "" keeps the domain's.
const intervals: Array<[string, TextKey]> = [
  ['24h', 'intervalDaily'],
  ['72h', 'interval3Days'],
  ['168h', 'intervalWeekly'],
];
const sendTimes = Array.from({ length: 24 }, (_, h) => `${String(h).padStart(2, '0')}:00`);

function parseThreshold(text: string): number | null {
  const s = text.trim().replace(',', '.');
  if (s === '') return 0;
  const n = Number(s);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

export class PrefsView extends AppElement {
  static properties = {
    loading: { state: true },
    loadError: { state: true },
    prefs: { state: true },
    saving: { state: true },
    errors: { state: true },
    result: { state: true },
  };

  loading = true;
  loadError = '';
  prefs: Prefs | null = null;
  saving = false;
  errors: Record<string, string> = {};
  result: Result = null;

  connectedCallback() {
    super.connectedCallback();
    void this.load();
  }

  private async load() {
    this.loading = true;
    this.loadError = '';
    try {
      this.prefs = await api.prefs();
    } catch (e) {
      this.loadError = errorText(e);
    }
    this.loading = false;
  }

  private async save(ev: SubmitEvent) {
    ev.preventDefault();
    if (this.saving) return;
    const form = ev.target as HTMLFormElement;
    const data = new FormData(form);
    const spam = parseThreshold(String(data.get('spam') ?? ''));
    const reject = parseThreshold(String(data.get('reject') ?? ''));
    this.errors = { spam: spam === null ? t('errNumber') : '', reject: reject === null ? t('errNumber') : '' };
    this.result = null;
    if (spam === null || reject === null) {
      void this.focusAfterRender(spam === null ? '#pref-spam' : '#pref-reject');
      return;
    }
    const next: Prefs = {
      spam_threshold: spam,
      reject_threshold: reject,
      greylist_off: data.get('greylist_off') === 'on',
      digest_off: data.get('digest_on') !== 'on',
      digest_interval: String(data.get('interval') ?? ''),
      digest_send_time: String(data.get('send_time') ?? ''),
    };
    this.saving = true;
    try {
      this.prefs = await api.savePrefs(next);
      this.result = { ok: true, text: t('prefsSaved') };
    } catch (e) {
      this.result = { ok: false, text: t('actionFailed', { error: errorText(e) }) };
    }
    this.saving = false;
  }

  // A stored value outside the offered ones stays selectable as it is.
  private options(current: string, offered: Array<[string, string]>) {
    const all: Array<[string, string]> = [['', t('useDefault')], ...offered];
    if (current && !offered.some(([v]) => v === current)) all.push([current, current]);
    return all.map(([v, label]) => html`<option value=${v} ?selected=${v === current}>${label}</option>`);
  }

  private threshold(id: string, name: string, label: TextKey, value: number) {
    const err = this.errors[name] ?? '';
    return html`<div class="field">
      <label for=${id}>${t(label)}</label>
      <input id=${id} name=${name} type="text" inputmode="decimal" autocomplete="off" class="narrow"
        .value=${lang() === 'de' ? String(value).replace('.', ',') : String(value)}
        aria-invalid=${err ? 'true' : 'false'} aria-describedby="${id}-hint ${id}-error" />
      <p id="${id}-hint" class="hint">${t('thresholdHint')}</p>
      <p id="${id}-error" class="field-error">${err}</p>
    </div>`;
  }

  private form(p: Prefs) {
    return html`
      <form class="card prefs" @submit=${this.save} novalidate>
        <fieldset>
          <legend>${t('thresholds')}</legend>
          <div class="two-col tight">
            ${this.threshold('pref-spam', 'spam', 'spamThreshold', p.spam_threshold)}
            ${this.threshold('pref-reject', 'reject', 'rejectThreshold', p.reject_threshold)}
          </div>
          <div class="check">
            <input id="pref-greylist" name="greylist_off" type="checkbox" ?checked=${p.greylist_off} />
            <label for="pref-greylist">${t('greylistOff')}</label>
          </div>
        </fieldset>
        <fieldset>
          <legend>${t('digest')}</legend>
          <div class="check">
            <input id="pref-digest" name="digest_on" type="checkbox" ?checked=${!p.digest_off} />
            <label for="pref-digest">${t('digestOn')}</label>
          </div>
          <div class="two-col tight">
            <div class="field">
              <label for="pref-interval">${t('digestInterval')}</label>
              <select id="pref-interval" name="interval">
                ${this.options(p.digest_interval ?? '', intervals.map(([v, k]) => [v, t(k)]))}
              </select>
            </div>
            <div class="field">
              <label for="pref-time">${t('digestSendTime')}</label>
              <select id="pref-time" name="send_time">
                ${this.options(p.digest_send_time ?? '', sendTimes.map((v) => [v, v]))}
              </select>
            </div>
          </div>
        </fieldset>
        <div class="form-foot">
          <button class="btn btn-primary" type="submit" ?disabled=${this.saving}>${this.saving ? t('saving') : t('savePrefs')}</button>
        </div>
      </form>
    `;
  }

  render() {
    return html`
      <section class="screen" aria-labelledby="screen-title">
        <div class="screen-head">
          <h1 id="screen-title" tabindex="-1">${t('prefsTitle')}</h1>
          <p class="muted">${t('prefsIntro')}</p>
        </div>
        <p class="result ${this.result ? (this.result.ok ? 'ok' : 'err') : ''}" role="status">${this.result?.text ?? ''}</p>
        ${this.loading
          ? html`<div class="state" aria-busy="true"><span class="spinner" aria-hidden="true"></span><p>${t('loading')}</p></div>`
          : this.loadError || !this.prefs
            ? html`<div class="state state-error">
                <p><strong>${t('prefsLoadFailed')}</strong></p>
                <p class="error-text">${this.loadError}</p>
                <button class="btn btn-ghost" type="button" @click=${this.load}>${t('retry')}</button>
              </div>`
            : this.form(this.prefs)}
      </section>
    `;
  }
}
customElements.define('orvane-prefs', PrefsView);
