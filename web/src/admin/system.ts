// System: upgradable packages, the upgrade of this node and the rolling
// upgrade of the cluster with its progress, automatic updates, and a digest
// run on demand.
import { html, nothing } from 'lit';
import { AppElement } from '../base';
import { adminApi, ApiError } from './api';
import { emptyState, errorState, fmtInt, loadingState, opsError, ot, outcomeLine, timeEl, type Outcome } from './ops';
import type { OpsKey } from './texts/ops.en';
import { confirmBox } from './ui';

interface OsPackage {
  name: string;
  installed: string;
  available: string;
  reboot_required: boolean;
}

interface RollingNode {
  node_id: string;
  fqdn: string;
  is_local: boolean;
  state: string;
  error?: string;
}

interface RollingStatus {
  phase: string;
  nodes: RollingNode[] | null;
  started_at?: string;
  done_at?: string;
  error?: string;
}

interface RunStats {
  recipients: number;
  mails_sent: number;
  entries_total: number;
}

const pollMs = 3000;

const phaseKey: Record<string, OpsKey> = {
  idle: 'syPhaseIdle',
  running: 'syPhaseRunning',
  done: 'syPhaseDone',
  error: 'syPhaseError',
};
const nodeKey: Record<string, OpsKey> = {
  pending: 'syNodePending',
  upgrading: 'syNodeUpgrading',
  waiting_for_restart: 'syNodeWaiting',
  done: 'syNodeDone',
  error: 'syNodeError',
};

function stateBadge(state: string, key: OpsKey | undefined) {
  return html`<span class="badge ops-phase-${state}">${key ? ot(key) : state}</span>`;
}

export class AdminSystemScreen extends AppElement {
  static properties = {
    pkgs: { state: true },
    pkgsReboot: { state: true },
    pkgsLoading: { state: true },
    pkgsError: { state: true },
    confirm: { state: true },
    upgradeOutcome: { state: true },
    upgrading: { state: true },
    rolling: { state: true },
    rollingError: { state: true },
    rollingBusy: { state: true },
    auto: { state: true },
    autoBusy: { state: true },
    autoError: { state: true },
    autoOutcome: { state: true },
    digestBusy: { state: true },
    digestStats: { state: true },
    digestOutcome: { state: true },
  };

  pkgs: OsPackage[] = [];
  pkgsReboot = false;
  pkgsLoading = true;
  pkgsError = '';
  confirm: '' | 'upgrade' | 'rolling' = '';
  upgradeOutcome: Outcome = null;
  upgrading = false;
  rolling: RollingStatus | null = null;
  rollingError = '';
  rollingBusy = false;
  auto: boolean | null = null;
  autoBusy = false;
  autoError = '';
  autoOutcome: Outcome = null;
  digestBusy = false;
  digestStats: RunStats | null = null;
  digestOutcome: Outcome = null;
  private timer: number | undefined;

  connectedCallback() {
    super.connectedCallback();
    void this.loadPackages();
    void this.loadRolling();
    void this.loadAuto();
  }

  disconnectedCallback() {
    super.disconnectedCallback();
    window.clearTimeout(this.timer);
    this.timer = undefined;
  }

  private async loadPackages() {
    this.pkgsLoading = true;
    this.pkgsError = '';
    try {
      const data = await adminApi<{ packages: OsPackage[] | null; reboot_required: boolean; total: number }>('GET', '/system/package-versions');
      this.pkgs = data?.packages ?? [];
      this.pkgsReboot = !!data?.reboot_required;
    } catch (e) {
      this.pkgsError = opsError(e);
    }
    this.pkgsLoading = false;
  }

  // Reads the job's status; while it runs, again every few seconds.
  private async loadRolling() {
    window.clearTimeout(this.timer);
    try {
      this.rolling = await adminApi<RollingStatus>('GET', '/system/rolling-upgrade/status');
      this.rollingError = '';
    } catch (e) {
      this.rollingError = opsError(e);
    }
    // A failed read (this node restarting, say) keeps the last phase, so
    // polling goes on until the job is seen to end.
    if (this.isConnected && this.rolling?.phase === 'running') {
      this.timer = window.setTimeout(() => void this.loadRolling(), pollMs);
    }
  }

  private async loadAuto() {
    try {
      this.auto = !!(await adminApi<{ enabled: boolean }>('GET', '/system/auto-update'))?.enabled;
      this.autoError = '';
    } catch (e) {
      this.autoError = opsError(e);
    }
  }

  private ask(which: 'upgrade' | 'rolling') {
    this.confirm = which;
    void this.focusAfterRender(`#sy-confirm-${which} .confirm-yes`);
  }

  private cancel() {
    const which = this.confirm;
    this.confirm = '';
    void this.focusAfterRender(which === 'rolling' ? '#sy-rolling' : '#sy-upgrade');
  }

  private async upgrade() {
    this.confirm = '';
    this.upgrading = true;
    this.upgradeOutcome = null;
    try {
      const res = await adminApi<{ message?: string; status?: string }>('POST', '/system/upgrade');
      this.upgradeOutcome = { ok: true, text: res?.message || ot('syUpgradeStarted') };
    } catch (e) {
      this.upgradeOutcome = { ok: false, text: opsError(e) };
    }
    this.upgrading = false;
    void this.focusAfterRender('#sy-upgrade-outcome');
  }

  private async startRolling() {
    this.confirm = '';
    this.rollingBusy = true;
    this.rollingError = '';
    try {
      await adminApi('POST', '/system/rolling-upgrade');
      await this.loadRolling();
    } catch (e) {
      this.rollingError = opsError(e);
    }
    this.rollingBusy = false;
    void this.focusAfterRender('#sy-rolling-status');
  }

  private async setAuto(e: Event) {
    const input = e.target as HTMLInputElement;
    const enabled = input.checked;
    this.autoBusy = true;
    this.autoError = '';
    this.autoOutcome = null;
    try {
      this.auto = !!(await adminApi<{ enabled: boolean }>('POST', '/system/auto-update', { enabled }))?.enabled;
      this.autoOutcome = { ok: true, text: ot(this.auto ? 'syAutoOn' : 'syAutoOff') };
    } catch (err) {
      input.checked = !enabled;
      this.autoError = opsError(err);
    }
    this.autoBusy = false;
  }

  private async runDigest() {
    this.digestBusy = true;
    this.digestOutcome = null;
    this.digestStats = null;
    try {
      this.digestStats = await adminApi<RunStats>('POST', '/mail/digest/run');
      this.digestOutcome = { ok: true, text: ot('syDigestDone') };
    } catch (e) {
      // A failed run answers with the counts reached so far.
      const body = e instanceof ApiError ? (e.body as { stats?: RunStats } | null) : null;
      if (body?.stats) this.digestStats = body.stats;
      this.digestOutcome = { ok: false, text: ot('syDigestFailed', { error: opsError(e) }) };
    }
    this.digestBusy = false;
  }

  private packagesSection() {
    return html`<section class="ops-block" aria-labelledby="sy-pkgs-title">
      <div class="ops-section-head">
        <h2 id="sy-pkgs-title">${ot('syPackagesTitle')}</h2>
        <button class="btn btn-ghost btn-small" type="button" ?disabled=${this.pkgsLoading} @click=${this.loadPackages}>${ot('syRefresh')}</button>
      </div>
      ${this.pkgsLoading
        ? loadingState(ot('syPackagesLoading'))
        : this.pkgsError
          ? errorState(ot('syPackagesFailed'), this.pkgsError, () => void this.loadPackages())
          : !this.pkgs.length
            ? emptyState(ot('syUpToDate'))
            : html`${this.pkgsReboot ? html`<p class="notice">${ot('syRebootNeeded')}</p>` : nothing}
                <div class="ops-table-wrap"><table class="ops-table">
                  <caption class="sr-only">${ot('syPackagesTitle')}</caption>
                  <thead><tr><th scope="col">${ot('syPackage')}</th><th scope="col">${ot('syInstalled')}</th>
                    <th scope="col">${ot('syAvailable')}</th><th scope="col">${ot('syReboot')}</th></tr></thead>
                  <tbody>${this.pkgs.map(
                    (p) => html`<tr>
                      <th scope="row" data-label=${ot('syPackage')} class="ops-break">${p.name}</th>
                      <td data-label=${ot('syInstalled')} class="ops-break">${p.installed}</td>
                      <td data-label=${ot('syAvailable')} class="ops-break">${p.available}</td>
                      <td data-label=${ot('syReboot')}>${p.reboot_required ? ot('syYes') : ot('syNo')}</td>
                    </tr>`,
                  )}</tbody>
                </table></div>`}
    </section>`;
  }

  private upgradeSection() {
    return html`<section class="card ops-block" aria-labelledby="sy-upgrade-title">
      <h2 id="sy-upgrade-title">${ot('syUpgradeTitle')}</h2>
      <p class="muted small">${ot('syUpgradeIntro')}</p>
      <div class="actions">
        <button class="btn btn-primary" type="button" id="sy-upgrade" ?disabled=${this.upgrading || !!this.confirm}
          @click=${() => this.ask('upgrade')}>${this.upgrading ? ot('syStarting') : ot('syUpgrade')}</button>
      </div>
      ${this.confirm === 'upgrade'
        ? html`<div id="sy-confirm-upgrade">${confirmBox(ot('syUpgradeConfirm'), ot('syUpgradeYes'), () => void this.upgrade(), () => this.cancel())}</div>`
        : nothing}
      ${outcomeLine(this.upgradeOutcome, 'sy-upgrade-outcome')}
    </section>`;
  }

  private rollingSection() {
    const r = this.rolling;
    const running = r?.phase === 'running';
    return html`<section class="card ops-block" aria-labelledby="sy-rolling-title">
      <h2 id="sy-rolling-title">${ot('syRollingTitle')}</h2>
      <p class="muted small">${ot('syRollingIntro')}</p>
      <div class="actions">
        <button class="btn btn-primary" type="button" id="sy-rolling" ?disabled=${this.rollingBusy || running || !!this.confirm}
          @click=${() => this.ask('rolling')}>${this.rollingBusy ? ot('syStarting') : ot('syRolling')}</button>
      </div>
      ${this.confirm === 'rolling'
        ? html`<div id="sy-confirm-rolling">${confirmBox(ot('syRollingConfirm'), ot('syRollingYes'), () => void this.startRolling(), () => this.cancel())}</div>`
        : nothing}
      <p class="field-error" role=${this.rollingError ? 'alert' : nothing}>${this.rollingError}</p>
      <div id="sy-rolling-status" tabindex="-1" class="ops-rolling" aria-live="polite" aria-busy=${running ? 'true' : 'false'}>
        ${r
          ? html`<p>${ot('syPhase')}: ${stateBadge(r.phase, phaseKey[r.phase])}
              ${r.started_at ? html`<span class="muted small">${ot('syStarted')} ${timeEl(r.started_at)}</span>` : nothing}
              ${r.done_at ? html`<span class="muted small">${ot('syFinished')} ${timeEl(r.done_at)}</span>` : nothing}</p>
              ${r.error ? html`<p class="error-text field-error">${r.error}</p>` : nothing}
              ${r.nodes?.length
                ? html`<ol class="ops-steps">
                    ${r.nodes.map(
                      (n) => html`<li>
                        <span class="ops-break">${n.fqdn || n.node_id}${n.is_local ? html` <span class="tag">${ot('syLocal')}</span>` : nothing}</span>
                        ${stateBadge(n.state, nodeKey[n.state])}
                        ${n.error ? html`<span class="error-text field-error">${n.error}</span>` : nothing}
                      </li>`,
                    )}
                  </ol>`
                : nothing}`
          : nothing}
      </div>
    </section>`;
  }

  private autoSection() {
    return html`<section class="card ops-block" aria-labelledby="sy-auto-title">
      <h2 id="sy-auto-title">${ot('syAutoTitle')}</h2>
      <div class="check">
        <input id="sy-auto" type="checkbox" role="switch" .checked=${!!this.auto} ?disabled=${this.auto === null || this.autoBusy}
          aria-describedby="sy-auto-hint sy-auto-err" @change=${this.setAuto} />
        <label for="sy-auto">${ot('syAutoLabel')}</label>
      </div>
      <p class="hint" id="sy-auto-hint">${ot('syAutoHint')}</p>
      <p class="field-error" id="sy-auto-err" role=${this.autoError ? 'alert' : nothing}>${this.autoError}</p>
      ${outcomeLine(this.autoOutcome)}
    </section>`;
  }

  private digestSection() {
    const s = this.digestStats;
    return html`<section class="card ops-block" aria-labelledby="sy-digest-title">
      <h2 id="sy-digest-title">${ot('syDigestTitle')}</h2>
      <p class="muted small">${ot('syDigestIntro')}</p>
      <div class="actions">
        <button class="btn btn-primary" type="button" ?disabled=${this.digestBusy} @click=${this.runDigest}>
          ${this.digestBusy ? ot('syDigestRunning') : ot('syDigestRun')}</button>
      </div>
      ${outcomeLine(this.digestOutcome)}
      ${s
        ? html`<dl class="ops-dl ops-stats">
            <div><dt>${ot('syDigestRecipients')}</dt><dd>${fmtInt(s.recipients)}</dd></div>
            <div><dt>${ot('syDigestMails')}</dt><dd>${fmtInt(s.mails_sent)}</dd></div>
            <div><dt>${ot('syDigestEntries')}</dt><dd>${fmtInt(s.entries_total)}</dd></div>
          </dl>`
        : nothing}
    </section>`;
  }

  render() {
    return html`<section class="screen ops-screen" aria-labelledby="screen-title">
      <div class="screen-head">
        <h1 id="screen-title" tabindex="-1">${ot('syTitle')}</h1>
        <p class="muted">${ot('syIntro')}</p>
      </div>
      <div class="ops-grid">${this.upgradeSection()} ${this.rollingSection()} ${this.autoSection()} ${this.digestSection()}</div>
      ${this.packagesSection()}
    </section>`;
  }
}
customElements.define('orvane-admin-system', AdminSystemScreen);
