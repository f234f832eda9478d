// Overview: health and version, today's quarantine, DMARC results of the
// last 30 days, cluster nodes and the last digest run. Each block loads on
// its own, so one failing source leaves the others readable.
import { html, nothing, type TemplateResult } from 'lit';
import { AppElement } from '../base';
import { formatDate, formatNumber } from '../i18n';
import { adminApi, rawApi } from './api';
import { at, errorText } from './ui';

// DMARC rows are read page by page (500 a page), at most this many pages.
const pageSize = 500;
const dmarcMaxPages = 20;

interface Block<T> {
  data?: T;
  error?: string;
}

interface QStats {
  quarantined: number;
  released: number;
  discarded: number;
  total: number;
}
interface DmarcRow {
  date_range_end: string;
  count: number;
  dkim_result: string;
  spf_result: string;
}
interface ClusterNode {
  id: string;
  fqdn: string;
  role: string;
  last_seen: string;
  heartbeat?: string;
}

export function startOfToday(now = new Date()): Date {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate());
}

export class AdminOverview extends AppElement {
  static properties = {
    health: { state: true },
    quarantine: { state: true },
    dmarc: { state: true },
    nodes: { state: true },
    digest: { state: true },
  };

  health: Block<{ status: string; version: string }> = {};
  quarantine: Block<QStats> = {};
  dmarc: Block<{ rows: DmarcRow[]; capped: boolean }> = {};
  nodes: Block<ClusterNode[]> = {};
  digest: Block<{ digest_last_sent?: string; digest_enabled: boolean }> = {};

  connectedCallback() {
    super.connectedCallback();
    void this.load();
  }

  private async one<T>(set: (b: Block<T>) => void, fn: () => Promise<T>) {
    try {
      set({ data: await fn() });
    } catch (e) {
      set({ error: errorText(e) });
    }
  }

  private load() {
    return Promise.all([
      this.one((b) => (this.health = b), () => rawApi<{ status: string; version: string }>('GET', '/healthz')),
      this.one(
        (b) => (this.quarantine = b),
        () => adminApi<QStats>('GET', `/quarantine/stats?since=${encodeURIComponent(startOfToday().toISOString())}`),
      ),
      this.one((b) => (this.dmarc = b), () => this.dmarcRows()),
      this.one((b) => (this.nodes = b), async () => (await adminApi<{ nodes: ClusterNode[] }>('GET', '/cluster/nodes')).nodes ?? []),
      this.one((b) => (this.digest = b), () => adminApi<{ digest_last_sent?: string; digest_enabled: boolean }>('GET', '/mail-config')),
    ]);
  }

  // The report rows of the last 30 days (by their reported period).
  private async dmarcRows() {
    const since = new Date(Date.now() - 30 * 86400 * 1000).toISOString();
    const rows: DmarcRow[] = [];
    let before = '';
    for (let page = 0; page < dmarcMaxPages; page++) {
      const q = `since=${encodeURIComponent(since)}&limit=${pageSize}&before=${encodeURIComponent(before)}`;
      const data = await adminApi<{ records: DmarcRow[] | null; next?: string }>('GET', `/dmarc/reports?${q}`);
      rows.push(...(data.records ?? []));
      if (!data.next) return { rows, capped: false };
      before = data.next;
    }
    return { rows, capped: true };
  }

  private block<T>(id: string, title: string, b: Block<T>, body: (d: T) => TemplateResult): TemplateResult {
    return html`<section class="card admin-section" aria-labelledby=${id}>
      <h2 id=${id}>${title}</h2>
      ${b.error
        ? html`<p class="error-text">${b.error}</p>`
        : b.data === undefined
          ? html`<p class="muted" aria-busy="true">${at('loading')}</p>`
          : body(b.data)}
    </section>`;
  }

  private stat(label: string, value: string | number) {
    return html`<div class="stat"><dt>${label}</dt><dd>${typeof value === 'number' ? formatNumber(value, 0) : value}</dd></div>`;
  }

  private quarantineBody(c: QStats) {
    return html`<dl class="admin-grid">
        ${this.stat(at('ovQuarantinedToday'), c.total)} ${this.stat(at('ovStatusQuarantined'), c.quarantined)}
        ${this.stat(at('ovStatusReleased'), c.released)} ${this.stat(at('ovStatusDiscarded'), c.discarded)}
      </dl>
      <p><a href="#/admin/quarantine">${at('ovToQuarantine')}</a></p>`;
  }

  private dmarcBody(d: { rows: DmarcRow[]; capped: boolean }) {
    let pass = 0;
    let fail = 0;
    for (const r of d.rows) {
      // DMARC passes when the aligned DKIM or SPF result passes
      if (r.dkim_result === 'pass' || r.spf_result === 'pass') pass += r.count;
      else fail += r.count;
    }
    return html`<dl class="admin-grid">${this.stat(at('ovDmarcPass'), pass)} ${this.stat(at('ovDmarcFail'), fail)}</dl>
      ${d.capped ? html`<p class="hint">${at('ovCapped', { n: d.rows.length })}</p>` : nothing}
      <p><a href="#/admin/dmarc">${at('ovToDmarc')}</a></p>`;
  }

  private nodesBody(nodes: ClusterNode[]) {
    if (nodes.length === 0) return html`<p class="muted">${at('ovNoNodes')}</p>`;
    return html`<div class="table-wrap"><table class="admin-table">
      <caption class="sr-only">${at('ovNodes')}</caption>
      <thead><tr><th scope="col">${at('ovNodeName')}</th><th scope="col">${at('ovNodeRole')}</th><th scope="col">${at('ovNodeLastSeen')}</th><th scope="col">${at('ovNodeHeartbeat')}</th></tr></thead>
      <tbody>${nodes.map(
        (n) => html`<tr><td>${n.fqdn || n.id}<div class="small muted">${n.id}</div></td><td>${n.role}</td>
          <td>${n.last_seen ? formatDate(n.last_seen) : '–'}</td><td>${n.heartbeat ? formatDate(n.heartbeat) : at('ovNoHeartbeat')}</td></tr>`,
      )}</tbody></table></div>
      <p><a href="#/admin/cluster">${at('ovToCluster')}</a></p>`;
  }

  render() {
    return html`<section class="admin-screen" aria-labelledby="ov-title">
      <div class="screen-head"><h1 id="ov-title" tabindex="-1">${at('navOverview')}</h1>
        <button class="btn btn-ghost btn-small" type="button" @click=${() => void this.load()}>${at('refresh')}</button></div>
      ${this.block('ov-health', at('ovHealth'), this.health, (h) => html`<dl class="kv">
          <dt>${at('ovStatus')}</dt><dd><span class="badge ${h.status === 'ok' ? 'status-released' : 'status-discarded'}">${h.status}</span></dd>
          <dt>${at('ovVersion')}</dt><dd>${h.version}</dd></dl>`)}
      ${this.block('ov-quarantine', at('ovQuarantine'), this.quarantine, (q) => this.quarantineBody(q))}
      ${this.block('ov-dmarc', at('ovDmarc'), this.dmarc, (d) => this.dmarcBody(d))}
      ${this.block('ov-nodes', at('ovNodes'), this.nodes, (n) => this.nodesBody(n))}
      ${this.block('ov-digest', at('ovDigest'), this.digest, (c) => html`<dl class="kv">
          <dt>${at('ovDigestLast')}</dt><dd>${c.digest_last_sent ? formatDate(c.digest_last_sent) : at('ovDigestNever')}</dd>
          <dt>${at('ovDigestEnabled')}</dt><dd>${c.digest_enabled ? at('yes') : at('no')}</dd></dl>`)}
    </section>`;
  }
}
customElements.define('orvane-admin-overview', AdminOverview);
