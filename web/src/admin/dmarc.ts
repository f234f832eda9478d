// DMARC aggregate reports: per-domain statistics with pass/fail per day,
// the stored report rows, and the upload of a report file.
import { html, nothing } from 'lit';
import { AppElement } from '../base';
import { lang } from '../i18n';
import { adminApi, ApiError } from './api';
import { passFailChart, type DayCount } from './chart';
import { emptyState, errorState, fmtInt, loadingState, opsError, ot, pageQuery, Pager, pagerControls, timeEl } from './ops';

export interface DmarcRecord {
  id: number;
  report_id: string;
  org_name: string;
  reporter_email: string;
  domain: string;
  date_range_begin: string;
  date_range_end: string;
  source_ip: string;
  count: number;
  disposition: string;
  dkim_result: string;
  spf_result: string;
  dkim_domain: string;
  spf_domain: string;
  policy_published: string;
  created_at: string;
}

interface DomainStats {
  domain: string;
  total_mails: number;
  pass: number;
  fail: number;
  quarantine: number;
  reject: number;
}

interface Stats {
  total_reports: number;
  total_mails: number;
  by_domain: DomainStats[] | null;
}

const pageSize = 50;
// Rows read for one domain's chart (pages of the largest size).
const chartPages = 4;
const chartPageSize = 500;
const maxUpload = 16 * 1024 * 1024;

// The day a row counts for: its report period's start, or the day it was
// stored when the report gave no usable period.
export function rowDay(r: DmarcRecord): string {
  const begin = Date.parse(r.date_range_begin);
  const t = Number.isFinite(begin) && begin > 86400000 ? begin : Date.parse(r.created_at);
  return Number.isFinite(t) ? new Date(t).toISOString().slice(0, 10) : '';
}

export function perDay(rows: DmarcRecord[]): DayCount[] {
  const days = new Map<string, DayCount>();
  for (const r of rows) {
    const day = rowDay(r);
    if (!day) continue;
    const d = days.get(day) ?? { day, pass: 0, fail: 0 };
    if (r.dkim_result === 'pass' || r.spf_result === 'pass') d.pass += r.count;
    else d.fail += r.count;
    days.set(day, d);
  }
  return [...days.values()].sort((a, b) => a.day.localeCompare(b.day));
}

function dayLabel(day: string, long = false): string {
  const d = new Date(`${day}T00:00:00Z`);
  return new Intl.DateTimeFormat(lang(), long ? { dateStyle: 'medium', timeZone: 'UTC' } : { day: 'numeric', month: 'numeric', timeZone: 'UTC' }).format(d);
}

function resultTag(v: string) {
  return html`<span class="tag ${v === 'pass' ? 'ops-tag-pass' : 'ops-tag-fail'}">${v || '–'}</span>`;
}

export class AdminDmarcScreen extends AppElement {
  static properties = {
    statsLoading: { state: true },
    statsError: { state: true },
    stats: { state: true },
    chartDomain: { state: true },
    chartDays: { state: true },
    chartLoading: { state: true },
    chartError: { state: true },
    chartPartial: { state: true },
    rows: { state: true },
    rowsLoading: { state: true },
    rowsError: { state: true },
    domainFilter: { state: true },
    uploading: { state: true },
    uploadError: { state: true },
    uploadDone: { state: true },
  };

  statsLoading = true;
  statsError = '';
  stats: Stats | null = null;
  chartDomain = '';
  chartDays: DayCount[] = [];
  chartLoading = false;
  chartError = '';
  chartPartial = false;
  rows: DmarcRecord[] = [];
  rowsLoading = true;
  rowsError = '';
  domainFilter = '';
  uploading = false;
  uploadError = '';
  uploadDone = '';
  private pager = new Pager();
  private chartSeq = 0;
  private rowsSeq = 0;

  connectedCallback() {
    super.connectedCallback();
    void this.loadStats();
    void this.loadRows();
  }

  private async loadStats() {
    this.statsLoading = true;
    this.statsError = '';
    try {
      this.stats = await adminApi<Stats>('GET', '/dmarc/stats');
      const domains = this.stats?.by_domain ?? [];
      if (!domains.some((d) => d.domain === this.chartDomain)) this.chartDomain = domains[0]?.domain ?? '';
      if (this.chartDomain) void this.loadChart();
      else this.chartDays = [];
    } catch (e) {
      this.statsError = opsError(e);
    }
    this.statsLoading = false;
  }

  private async loadChart() {
    const mine = ++this.chartSeq;
    const domain = this.chartDomain;
    this.chartLoading = true;
    this.chartError = '';
    this.chartPartial = false;
    try {
      const rows: DmarcRecord[] = [];
      let before: string | undefined;
      for (let i = 0; i < chartPages; i++) {
        const data = await adminApi<{ records: DmarcRecord[] | null; next?: unknown }>(
          'GET',
          `/dmarc/reports${pageQuery({ domain, limit: chartPageSize }, before)}`,
        );
        rows.push(...(data?.records ?? []));
        const p = new Pager();
        p.take(data);
        if (!p.next) break;
        before = p.next;
        if (i === chartPages - 1) this.chartPartial = true;
      }
      if (mine !== this.chartSeq) return;
      // Without a cursor in the answer the list stops at its size limit.
      if (rows.length >= chartPageSize && !before) this.chartPartial = true;
      this.chartDays = perDay(rows);
    } catch (e) {
      if (mine !== this.chartSeq) return;
      this.chartError = opsError(e);
    }
    this.chartLoading = false;
  }

  private async loadRows() {
    const mine = ++this.rowsSeq;
    this.rowsLoading = true;
    this.rowsError = '';
    try {
      const data = await adminApi<{ records: DmarcRecord[] | null; next?: unknown }>(
        'GET',
        `/dmarc/reports${pageQuery({ domain: this.domainFilter.trim(), limit: pageSize }, this.pager.cursor)}`,
      );
      if (mine !== this.rowsSeq) return;
      this.rows = data?.records ?? [];
      this.pager.take(data);
    } catch (e) {
      if (mine !== this.rowsSeq) return;
      this.rowsError = opsError(e);
    }
    this.rowsLoading = false;
  }

  private filterRows(e: Event) {
    e.preventDefault();
    this.domainFilter = String(new FormData(e.target as HTMLFormElement).get('domain') ?? '');
    this.pager.reset();
    void this.loadRows();
  }

  private page(dir: 'newer' | 'older') {
    if (dir === 'older' ? this.pager.older() : this.pager.newer()) {
      void this.loadRows().then(() => this.focusAfterRender('#dm-rows-title'));
    }
  }

  private async upload(e: Event) {
    e.preventDefault();
    const form = e.target as HTMLFormElement;
    const input = form.querySelector<HTMLInputElement>('#dm-file');
    const file = input?.files?.[0];
    this.uploadDone = '';
    this.uploadError = '';
    if (!file) {
      this.uploadError = ot('dmNoFile');
      void this.focusAfterRender('#dm-file');
      return;
    }
    if (file.size > maxUpload) {
      this.uploadError = ot('dmTooLarge');
      void this.focusAfterRender('#dm-file');
      return;
    }
    this.uploading = true;
    try {
      const stored = await ingest(file);
      this.uploadDone = ot('dmUploaded', { n: stored, file: file.name });
      form.reset();
      void this.loadStats();
      this.pager.reset();
      void this.loadRows();
    } catch (err) {
      this.uploadError = opsError(err);
      if (err instanceof ApiError && err.status === 401) {
        // Lets the console's session handling show the sign-in.
        void adminApi('GET', '/dmarc/stats').catch(() => {});
      }
      void this.focusAfterRender('#dm-file');
    }
    this.uploading = false;
  }

  private statsSection() {
    if (this.statsLoading && !this.stats) return loadingState(ot('dmStatsLoading'));
    if (this.statsError) return errorState(ot('dmStatsFailed'), this.statsError, () => void this.loadStats());
    const s = this.stats;
    const domains = s?.by_domain ?? [];
    if (!s || !domains.length) return emptyState(ot('dmNoData'));
    return html`
      <div class="ops-figures">
        <div class="card ops-figure"><span class="ops-figure-n">${fmtInt(s.total_reports)}</span><span class="muted">${ot('dmTotalReports')}</span></div>
        <div class="card ops-figure"><span class="ops-figure-n">${fmtInt(s.total_mails)}</span><span class="muted">${ot('dmTotalMails')}</span></div>
      </div>
      <div class="ops-table-wrap">
        <table class="ops-table">
          <caption class="sr-only">${ot('dmByDomain')}</caption>
          <thead><tr>
            <th scope="col">${ot('dmDomain')}</th><th scope="col" class="num">${ot('dmMails')}</th>
            <th scope="col" class="num">${ot('dmPass')}</th><th scope="col" class="num">${ot('dmFail')}</th>
            <th scope="col" class="num">${ot('dmQuarantine')}</th><th scope="col" class="num">${ot('dmReject')}</th>
          </tr></thead>
          <tbody>
            ${domains.map(
              (d) => html`<tr>
                <th scope="row" data-label=${ot('dmDomain')} class="ops-break">${d.domain}</th>
                <td data-label=${ot('dmMails')} class="num">${fmtInt(d.total_mails)}</td>
                <td data-label=${ot('dmPass')} class="num">${fmtInt(d.pass)}</td>
                <td data-label=${ot('dmFail')} class="num">${fmtInt(d.fail)}</td>
                <td data-label=${ot('dmQuarantine')} class="num">${fmtInt(d.quarantine)}</td>
                <td data-label=${ot('dmReject')} class="num">${fmtInt(d.reject)}</td>
              </tr>`,
            )}
          </tbody>
        </table>
      </div>
      ${this.chartSection(domains)}
    `;
  }

  private chartSection(domains: DomainStats[]) {
    const days = this.chartDays;
    const total = days.reduce((n, d) => n + d.pass + d.fail, 0);
    return html`<section class="card ops-chart-card" aria-labelledby="dm-chart-title">
      <div class="ops-chart-head">
        <h3 id="dm-chart-title">${ot('dmChartTitle', { domain: this.chartDomain })}</h3>
        <div class="field">
          <label for="dm-chart-domain">${ot('dmChartDomain')}</label>
          <select id="dm-chart-domain" @change=${(e: Event) => {
            this.chartDomain = (e.target as HTMLSelectElement).value;
            void this.loadChart();
          }}>
            ${domains.map((d) => html`<option value=${d.domain} ?selected=${d.domain === this.chartDomain}>${d.domain}</option>`)}
          </select>
        </div>
      </div>
      ${this.chartLoading
        ? loadingState(ot('dmChartLoading'))
        : this.chartError
          ? errorState(ot('dmChartFailed'), this.chartError, () => void this.loadChart())
          : !days.length
            ? emptyState(ot('dmChartEmpty'))
            : html`
                ${passFailChart('dm-chart', days, {
                  title: ot('dmChartTitle', { domain: this.chartDomain }),
                  desc: ot('dmChartDesc', {
                    from: dayLabel(days[0].day, true),
                    to: dayLabel(days[days.length - 1].day, true),
                    pass: fmtInt(days.reduce((n, d) => n + d.pass, 0)),
                    fail: fmtInt(days.reduce((n, d) => n + d.fail, 0)),
                    total: fmtInt(total),
                  }),
                  pass: ot('dmPass'),
                  fail: ot('dmFail'),
                  bar: (d) => ot('dmChartBar', { day: dayLabel(d.day, true), pass: fmtInt(d.pass), fail: fmtInt(d.fail) }),
                  dayLabel: (day) => dayLabel(day),
                })}
                ${this.chartPartial ? html`<p class="notice small">${ot('dmChartPartial')}</p>` : nothing}
                <details class="ops-chart-numbers">
                  <summary>${ot('dmChartNumbers')}</summary>
                  <table class="ops-table ops-table-plain">
                    <caption class="sr-only">${ot('dmChartNumbersCaption', { domain: this.chartDomain })}</caption>
                    <thead><tr><th scope="col">${ot('dmDay')}</th><th scope="col" class="num">${ot('dmPass')}</th><th scope="col" class="num">${ot('dmFail')}</th></tr></thead>
                    <tbody>
                      ${days.map(
                        (d) => html`<tr><th scope="row">${dayLabel(d.day, true)}</th><td class="num">${fmtInt(d.pass)}</td><td class="num">${fmtInt(d.fail)}</td></tr>`,
                      )}
                    </tbody>
                  </table>
                </details>
              `}
    </section>`;
  }

  private uploadSection() {
    const err = this.uploadError;
    return html`<form class="card ops-upload" @submit=${this.upload} aria-labelledby="dm-upload-title">
      <h2 id="dm-upload-title">${ot('dmUploadTitle')}</h2>
      <div class="field">
        <label for="dm-file">${ot('dmFile')}</label>
        <input id="dm-file" name="file" type="file" accept=".xml,.gz,.zip,application/xml,text/xml,application/gzip,application/zip"
          aria-describedby="dm-file-hint dm-file-err" aria-invalid=${err ? 'true' : 'false'}
          @change=${() => { this.uploadError = ''; this.uploadDone = ''; }} />
        <p class="hint" id="dm-file-hint">${ot('dmFileHint')}</p>
        <p class="field-error" id="dm-file-err" role=${err ? 'alert' : nothing}>${err}</p>
      </div>
      <p class="result ${this.uploadDone ? 'ok' : ''}" role="status">${this.uploadDone}</p>
      <div class="actions">
        <button class="btn btn-primary" type="submit" ?disabled=${this.uploading}>${this.uploading ? ot('dmUploading') : ot('dmUpload')}</button>
      </div>
    </form>`;
  }

  private rowsSection() {
    return html`<section class="ops-block" aria-labelledby="dm-rows-title">
      <h2 id="dm-rows-title" tabindex="-1">${ot('dmRowsTitle')}</h2>
      <form class="ops-inline-filter" role="search" aria-label=${ot('dmRowsFilter')} @submit=${this.filterRows}>
        <div class="field ops-grow">
          <label for="dm-domain">${ot('dmFilterDomain')}</label>
          <input id="dm-domain" name="domain" type="search" autocomplete="off" .value=${this.domainFilter} />
        </div>
        <button class="btn btn-ghost" type="submit">${ot('dmFilter')}</button>
      </form>
      ${this.rowsLoading
        ? loadingState(ot('dmRowsLoading'))
        : this.rowsError
          ? errorState(ot('dmRowsFailed'), this.rowsError, () => void this.loadRows())
          : !this.rows.length
            ? emptyState(this.domainFilter.trim() ? ot('dmRowsNoMatch') : ot('dmRowsEmpty'))
            : html`<div class="ops-table-wrap">
                <table class="ops-table">
                  <caption class="sr-only">${ot('dmRowsTitle')}</caption>
                  <thead><tr>
                    <th scope="col">${ot('dmReporter')}</th><th scope="col">${ot('dmDomain')}</th>
                    <th scope="col">${ot('dmPeriod')}</th><th scope="col">${ot('dmSource')}</th>
                    <th scope="col" class="num">${ot('dmCount')}</th><th scope="col">${ot('dmDisposition')}</th>
                    <th scope="col">DKIM</th><th scope="col">SPF</th>
                  </tr></thead>
                  <tbody>
                    ${this.rows.map(
                      (r) => html`<tr>
                        <td data-label=${ot('dmReporter')} class="ops-break">${r.org_name || r.reporter_email || '–'}<br /><span class="muted small">${r.report_id}</span></td>
                        <td data-label=${ot('dmDomain')} class="ops-break">${r.domain}</td>
                        <td data-label=${ot('dmPeriod')}>${timeEl(r.date_range_begin)} – ${timeEl(r.date_range_end)}</td>
                        <td data-label=${ot('dmSource')} class="ops-break">${r.source_ip}</td>
                        <td data-label=${ot('dmCount')} class="num">${fmtInt(r.count)}</td>
                        <td data-label=${ot('dmDisposition')}>${r.disposition}</td>
                        <td data-label="DKIM">${resultTag(r.dkim_result)}${r.dkim_domain ? html` <span class="muted small">${r.dkim_domain}</span>` : nothing}</td>
                        <td data-label="SPF">${resultTag(r.spf_result)}${r.spf_domain ? html` <span class="muted small">${r.spf_domain}</span>` : nothing}</td>
                      </tr>`,
                    )}
                  </tbody>
                </table>
              </div>`}
      ${pagerControls(this.pager, ot('dmPaging'), (d) => this.page(d), this.rowsLoading)}
    </section>`;
  }

  render() {
    return html`<section class="screen ops-screen" aria-labelledby="screen-title">
      <div class="screen-head">
        <h1 id="screen-title" tabindex="-1">${ot('dmTitle')}</h1>
        <p class="muted">${ot('dmIntro')}</p>
      </div>
      <section class="ops-block" aria-labelledby="dm-stats-title">
        <h2 id="dm-stats-title">${ot('dmStatsTitle')}</h2>
        ${this.statsSection()}
      </section>
      ${this.uploadSection()} ${this.rowsSection()}
    </section>`;
  }
}
customElements.define('orvane-admin-dmarc', AdminDmarcScreen);

// The ingest route takes the report file as the raw body (XML, gzip or ZIP).
async function ingest(file: File): Promise<number> {
  let res: Response;
  try {
    res = await fetch('/api/v1/dmarc/ingest', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { Accept: 'application/json', 'Content-Type': file.type || 'application/octet-stream' },
      body: file,
    });
  } catch {
    throw new ApiError(0, 'network');
  }
  const text = await res.text().catch(() => '');
  let data: { records_stored?: number; error?: string } | null = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (res.ok) return data?.records_stored ?? 0;
  throw new ApiError(res.status, typeof data?.error === 'string' ? data.error : `HTTP ${res.status}`, undefined, {}, data);
}
