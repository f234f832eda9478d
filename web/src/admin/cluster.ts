// Cluster: the registered nodes with their database role and replication
// lag, the promotion of this node when its database is a replica, join
// tokens, and the mail queue and service log of every node side by side (a
// node that failed shows its error).
import { html, nothing } from 'lit';
import { AppElement } from '../base';
import { lang } from '../i18n';
import { adminApi, ApiError, query } from './api';
import { emptyState, errorState, fmtInt, fmtTime, loadingState, opsError, ot, outcomeLine, timeEl, type Outcome } from './ops';
import { confirmBox } from './ui';

interface Node {
  id: string;
  fqdn: string;
  api_url: string;
  agent_url?: string;
  role: string;
  joined_at: string;
  last_seen: string;
  heartbeat?: string;
}

interface JoinToken {
  token: string;
  created_at: string;
  expires_at: string;
  issued_by: string;
  note?: string;
}

// GET /cluster/database: this node's database and each node's replication.
interface SlotStatus {
  name: string;
  exists: boolean;
  streaming: boolean;
  state?: string;
  replay_lag_ms?: number;
  lag_bytes?: number;
}

interface ReplicaStatus {
  streaming?: boolean;
  receive_lsn: string;
  replay_lsn: string;
  lag_bytes?: number;
  replay_delay_ms?: number;
}

interface NodeDb {
  node_id: string;
  role: string;
  this_node: boolean;
  slot?: SlotStatus;
}

interface ClusterDb {
  role: string;
  error?: string;
  api_url: string;
  primary_url: string;
  node_id?: string;
  replica?: ReplicaStatus;
  nodes: NodeDb[] | null;
}

interface QueueEntry {
  queue_id: string;
  size_bytes: number;
  received_at: string;
  sender: string;
}

// One node's part of a fan-out view.
export interface PeerView<T> {
  node_id: string;
  api_url?: string;
  duration_ms?: number;
  error?: string;
  items: T[];
}

// Both shapes of a fan-out answer: {peers: [...]} from a cluster, or the
// answering node's own view on a node without registered peers.
export function peerViews<T>(data: unknown, key: string): PeerView<T>[] {
  const obj = (data && typeof data === 'object' ? data : {}) as Record<string, unknown>;
  const list = (v: unknown) => (Array.isArray(v) ? (v as T[]) : []);
  if (Array.isArray(obj.peers)) {
    return (obj.peers as Array<Record<string, unknown>>).map((p) => {
      const body = (p.body && typeof p.body === 'object' ? p.body : {}) as Record<string, unknown>;
      return {
        node_id: String(p.node_id ?? ''),
        api_url: typeof p.api_url === 'string' ? p.api_url : undefined,
        duration_ms: typeof p.duration_ms === 'number' ? p.duration_ms : undefined,
        error: typeof p.error === 'string' ? p.error : undefined,
        items: list(body[key]),
      };
    });
  }
  return [{ node_id: String(obj.node_id ?? ''), items: list(obj[key]) }];
}

const heartbeatFresh = 10 * 60 * 1000;

function fmtUnit(n: number, unit: string): string {
  return new Intl.NumberFormat(lang(), { style: 'unit', unit, unitDisplay: 'short', maximumFractionDigits: n < 10 ? 1 : 0 }).format(n);
}

// 0 B, 950 B, 1.2 kB, 34 MB: decimal units, as Intl names them.
export function fmtBytes(bytes: number): string {
  const units = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];
  let v = Math.max(0, bytes);
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return fmtUnit(i === 0 ? Math.round(v) : v, units[i]);
}

// 120 ms, 4.2 s, 3 min, 5 h, 2 days.
export function fmtDuration(ms: number): string {
  const v = Math.max(0, ms);
  if (v < 1000) return fmtUnit(Math.round(v), 'millisecond');
  if (v < 60_000) return fmtUnit(v / 1000, 'second');
  if (v < 3_600_000) return fmtUnit(v / 60_000, 'minute');
  if (v < 48 * 3_600_000) return fmtUnit(v / 3_600_000, 'hour');
  return fmtUnit(v / 86_400_000, 'day');
}

function roleBadge(role: string | undefined) {
  const r = role === 'primary' || role === 'replica' ? role : 'unknown';
  const text = { primary: ot('clRolePrimary'), replica: ot('clRoleReplica'), unknown: ot('clRoleUnknown') }[r];
  return html`<span class="badge ops-role-${r}">${text}</span>`;
}

function streamingBadge(streaming: boolean) {
  return html`<span class="badge ${streaming ? 'ops-state-ok' : 'ops-state-down'}">${streaming ? ot('clStreaming') : ot('clNotStreaming')}</span>`;
}

// How far behind: caught up at 0 bytes, else the amount.
function behind(bytes: number | undefined) {
  if (bytes === undefined) return nothing;
  return html`<span>${bytes === 0 ? ot('clCaughtUp') : ot('clBehind', { size: fmtBytes(bytes) })}</span>`;
}

// A replica's own receive and replay, as it reports them.
function replicaLag(r: ReplicaStatus) {
  return html`<div class="ops-repl">
    ${r.streaming !== undefined ? streamingBadge(r.streaming) : nothing} ${behind(r.lag_bytes)}
    ${r.replay_delay_ms !== undefined ? html`<span class="muted small">${ot('clLastReplay', { time: fmtDuration(r.replay_delay_ms) })}</span>` : nothing}
  </div>`;
}

// A node's slot on the primary and the standby streaming through it.
function slotState(s: SlotStatus) {
  if (!s.exists) return html`<span class="muted">${ot('clNoSlot')}</span>`;
  return html`<div class="ops-repl">
    ${streamingBadge(s.streaming)} ${behind(s.lag_bytes)}
    ${s.replay_lag_ms !== undefined ? html`<span class="muted small">${ot('clReplayLag', { time: fmtDuration(s.replay_lag_ms) })}</span>` : nothing}
    <span class="muted small ops-break">${ot('clSlotState', { name: s.name, state: s.state || '–' })}</span>
  </div>`;
}

// A fan-out error that is not an HTTP answer ("peer … returned HTTP 401")
// means the node could not be reached at all (refused, timed out).
function unreachable(error: string | undefined): boolean {
  return !!error && !/ returned HTTP \d{3}/.test(error);
}

function nodeState(n: Node, down: Map<string, string>): 'ok' | 'stale' | 'none' | 'down' {
  if (down.has(n.id)) return 'down';
  if (!n.heartbeat) return 'none';
  const t = Date.parse(n.heartbeat);
  return Number.isFinite(t) && Date.now() - t < heartbeatFresh ? 'ok' : 'stale';
}

// A journal entry's time (microseconds since the epoch) and message.
function journalLine(e: unknown): { time: string; prio: string; text: string } {
  const o = (e && typeof e === 'object' ? e : {}) as Record<string, unknown>;
  const us = Number(o.__REALTIME_TIMESTAMP);
  const time = Number.isFinite(us) && us > 0 ? new Date(us / 1000).toISOString() : '';
  const m = o.MESSAGE;
  const text = typeof m === 'string' ? m : Array.isArray(m) ? new TextDecoder().decode(new Uint8Array(m as number[])) : JSON.stringify(e);
  return { time, prio: typeof o.PRIORITY === 'string' ? o.PRIORITY : '', text };
}

export class AdminClusterScreen extends AppElement {
  static properties = {
    nodes: { state: true },
    nodesLoading: { state: true },
    nodesError: { state: true },
    db: { state: true },
    dbLoading: { state: true },
    dbError: { state: true },
    promoteStep: { state: true },
    promoteBusy: { state: true },
    promoteError: { state: true },
    promoteOutcome: { state: true },
    tokens: { state: true },
    tokenBusy: { state: true },
    tokenError: { state: true },
    copied: { state: true },
    queue: { state: true },
    queueLoading: { state: true },
    queueError: { state: true },
    logs: { state: true },
    logsLoading: { state: true },
    logsError: { state: true },
    tail: { state: true },
  };

  nodes: Node[] = [];
  nodesLoading = true;
  nodesError = '';
  db: ClusterDb | null = null;
  dbLoading = true;
  dbError = '';
  // '' → confirm → (refused while the primary answers) force → force-confirm
  promoteStep: '' | 'confirm' | 'force' | 'force-confirm' = '';
  promoteBusy = false;
  promoteError = '';
  promoteOutcome: Outcome = null;
  tokens: JoinToken[] = [];
  tokenBusy = false;
  tokenError = '';
  copied: Outcome = null;
  queue: PeerView<QueueEntry>[] = [];
  queueLoading = true;
  queueError = '';
  logs: PeerView<unknown>[] = [];
  logsLoading = true;
  logsError = '';
  tail = '50';

  connectedCallback() {
    super.connectedCallback();
    void this.loadNodes();
    void this.loadDb();
    void this.loadQueue();
    void this.loadLogs();
  }

  private async loadNodes() {
    this.nodesLoading = true;
    this.nodesError = '';
    try {
      const data = await adminApi<{ nodes: Node[] | null }>('GET', '/cluster/nodes');
      this.nodes = data?.nodes ?? [];
    } catch (e) {
      this.nodesError = opsError(e);
    }
    this.nodesLoading = false;
  }

  private async loadDb() {
    this.dbLoading = true;
    this.dbError = '';
    try {
      this.db = await adminApi<ClusterDb>('GET', '/cluster/database');
    } catch (e) {
      this.dbError = opsError(e);
    }
    this.dbLoading = false;
  }

  private askPromote(step: 'confirm' | 'force-confirm') {
    this.promoteStep = step;
    this.promoteOutcome = null;
    void this.focusAfterRender('#cl-promote-confirm .confirm-yes');
  }

  private cancelPromote() {
    const forced = this.promoteStep === 'force-confirm';
    this.promoteStep = forced ? 'force' : '';
    void this.focusAfterRender(forced ? '#cl-promote-force' : '#cl-promote');
  }

  private async promote(force: boolean) {
    this.promoteBusy = true;
    this.promoteOutcome = null;
    try {
      const res = await adminApi<{ primary_url: string }>('POST', '/cluster/promote', force ? { force: true } : {});
      this.promoteStep = '';
      this.promoteError = '';
      this.promoteOutcome = { ok: true, text: ot('clPromoted', { url: res?.primary_url ?? '' }) };
      void this.loadDb();
      void this.loadNodes();
    } catch (e) {
      // Only a refusal because the primary still answers offers the force.
      const reason = e instanceof ApiError ? (e.body as { reason?: unknown } | null)?.reason : undefined;
      this.promoteStep = reason === 'primary_still_answers' ? 'force' : '';
      this.promoteError = opsError(e);
    }
    this.promoteBusy = false;
    void this.focusAfterRender(this.promoteError ? '#cl-promote-error' : '#cl-promote-outcome');
  }

  private async loadQueue() {
    this.queueLoading = true;
    this.queueError = '';
    try {
      this.queue = peerViews<QueueEntry>(await adminApi<unknown>('GET', '/cluster/mail-queue'), 'entries');
    } catch (e) {
      this.queueError = opsError(e);
    }
    this.queueLoading = false;
  }

  private async loadLogs() {
    this.logsLoading = true;
    this.logsError = '';
    try {
      this.logs = peerViews<unknown>(await adminApi<unknown>('GET', `/cluster/logs${query({ tail: this.tail })}`), 'lines');
    } catch (e) {
      this.logsError = opsError(e);
    }
    this.logsLoading = false;
  }

  private async issueToken(e: Event) {
    e.preventDefault();
    const form = e.target as HTMLFormElement;
    const note = String(new FormData(form).get('note') ?? '').trim();
    this.tokenBusy = true;
    this.tokenError = '';
    this.copied = null;
    try {
      const tok = await adminApi<JoinToken>('POST', '/cluster/join-token', note ? { note } : {});
      this.tokens = [tok, ...this.tokens];
      form.reset();
      void this.focusAfterRender('#cl-token-0');
    } catch (err) {
      this.tokenError = opsError(err);
    }
    this.tokenBusy = false;
  }

  private async copy(tok: JoinToken, i: number) {
    const input = this.querySelector<HTMLInputElement>(`#cl-token-${i}`);
    try {
      await navigator.clipboard.writeText(tok.token);
      this.copied = { ok: true, text: ot('clCopied') };
    } catch {
      // Without clipboard access the text is selected for the user to copy.
      input?.focus();
      input?.select();
      this.copied = { ok: false, text: ot('clCopyManual') };
    }
  }

  private nodesSection() {
    if (this.nodesLoading) return loadingState(ot('clNodesLoading'));
    if (this.nodesError) return errorState(ot('clNodesFailed'), this.nodesError, () => void this.loadNodes());
    if (!this.nodes.length) return emptyState(ot('clNoNodes'));
    const stateText = { ok: ot('clStateOk'), stale: ot('clStateStale'), none: ot('clStateNone'), down: ot('clStateDown') };
    // Nodes the last mail-queue or log fan-out could not reach.
    const down = new Map<string, string>();
    for (const v of [...this.queue, ...this.logs]) if (unreachable(v.error)) down.set(v.node_id, v.error ?? '');
    const dbOf = new Map((this.db?.nodes ?? []).map((d) => [d.node_id, d]));
    return html`<div class="ops-table-wrap"><table class="ops-table ops-nodes">
      <caption class="sr-only">${ot('clNodesTitle')}</caption>
      <thead><tr>
        <th scope="col">${ot('clNode')}</th><th scope="col">${ot('clRole')}</th><th scope="col">${ot('clDatabase')}</th>
        <th scope="col">${ot('clReplication')}</th><th scope="col">${ot('clState')}</th>
        <th scope="col">${ot('clApiUrl')}</th><th scope="col">${ot('clJoined')}</th><th scope="col">${ot('clLastSeen')}</th>
      </tr></thead>
      <tbody>
        ${this.nodes.map((n) => {
          const s = nodeState(n, down);
          const d = dbOf.get(n.id);
          return html`<tr>
            <th scope="row" data-label=${ot('clNode')} class="ops-break">${n.fqdn || n.id}<br /><span class="muted small">${n.id}</span></th>
            <td data-label=${ot('clRole')}>${n.role || '–'}</td>
            <td data-label=${ot('clDatabase')}>${d ? roleBadge(d.role) : html`<span class="muted">–</span>`}</td>
            <td data-label=${ot('clReplication')}>${this.replicationCell(d)}</td>
            <td data-label=${ot('clState')}><span class="badge ops-state-${s}">${stateText[s]}</span>
              ${n.heartbeat ? html`<span class="muted small">${fmtTime(n.heartbeat)}</span>` : nothing}
              ${s === 'down' ? html`<span class="muted small ops-break">${down.get(n.id)}</span>` : nothing}</td>
            <td data-label=${ot('clApiUrl')} class="ops-break">${n.api_url}${n.agent_url ? html`<br /><span class="muted small">${ot('clAgent')}: ${n.agent_url}</span>` : nothing}</td>
            <td data-label=${ot('clJoined')}>${timeEl(n.joined_at)}</td>
            <td data-label=${ot('clLastSeen')}>${timeEl(n.last_seen)}</td>
          </tr>`;
        })}
      </tbody>
    </table></div>`;
  }

  private replicationCell(d: NodeDb | undefined) {
    if (!d) return html`<span class="muted">–</span>`;
    if (d.this_node && this.db?.replica) return replicaLag(this.db.replica);
    const parts = [];
    if (d.slot) parts.push(slotState(d.slot));
    // Promotion runs on the node itself; this console can only promote its own.
    if (d.role === 'replica' && !d.this_node)
      parts.push(html`<p class="muted small">${ot('clPromoteElsewhere')} <code>orvane-ctl promote</code></p>`);
    return parts.length ? parts : html`<span class="muted">–</span>`;
  }

  private promoteBlock() {
    const step = this.promoteStep;
    return html`<div class="ops-promote" aria-labelledby="cl-promote-title" role="group">
      <h3 id="cl-promote-title">${ot('clPromoteTitle')}</h3>
      <p class="muted small">${ot('clPromoteIntro')}</p>
      ${this.db?.role === 'replica'
        ? html`<div class="actions">
            <button class="btn btn-primary" type="button" id="cl-promote" ?disabled=${this.promoteBusy || !!step}
              @click=${() => this.askPromote('confirm')}>${this.promoteBusy && step !== 'force-confirm' ? ot('clPromoting') : ot('clPromote')}</button>
          </div>`
        : nothing}
      ${step === 'confirm'
        ? html`<div id="cl-promote-confirm">${confirmBox(ot('clPromoteConfirm'), ot('clPromoteYes'), () => void this.promote(false), () => this.cancelPromote(), this.promoteBusy)}</div>`
        : nothing}
      <p class="field-error" id="cl-promote-error" tabindex="-1" role=${this.promoteError ? 'alert' : nothing}>${this.promoteError}</p>
      ${step === 'force' || step === 'force-confirm'
        ? html`<p class="notice">${ot('clPromoteForceIntro')}</p>
            <div class="actions">
              <button class="btn btn-danger-outline" type="button" id="cl-promote-force" ?disabled=${this.promoteBusy || step === 'force-confirm'}
                @click=${() => this.askPromote('force-confirm')}>${ot('clPromoteForce')}</button>
            </div>`
        : nothing}
      ${step === 'force-confirm'
        ? html`<div id="cl-promote-confirm">${confirmBox(ot('clPromoteForceConfirm'), ot('clPromoteForceYes'), () => void this.promote(true), () => this.cancelPromote(), this.promoteBusy)}</div>`
        : nothing}
      ${outcomeLine(this.promoteOutcome, 'cl-promote-outcome')}
    </div>`;
  }

  private dbSection() {
    const db = this.db;
    return html`<section class="card ops-block" aria-labelledby="cl-db-title">
      <div class="ops-section-head">
        <h2 id="cl-db-title">${ot('clDbTitle')}</h2>
        <button class="btn btn-ghost btn-small" type="button" ?disabled=${this.dbLoading} @click=${this.loadDb}>${ot('clRefreshDb')}</button>
      </div>
      ${this.dbLoading && !db
        ? loadingState(ot('clDbLoading'))
        : this.dbError
          ? errorState(ot('clDbFailed'), this.dbError, () => void this.loadDb())
          : db
            ? html`<dl class="kv">
                  <dt>${ot('clThisDb')}</dt><dd>${roleBadge(db.role)} ${db.replica ? replicaLag(db.replica) : nothing}</dd>
                  <dt>${ot('clPublished')}</dt><dd>${db.primary_url || html`<span class="muted">${ot('clNoPrimary')}</span>`}</dd>
                </dl>
                ${db.role === 'unknown' && db.error ? html`<p class="error-text">${ot('clDbUnknown', { error: db.error })}</p>` : nothing}
                ${db.role === 'replica' || this.promoteStep || this.promoteError || this.promoteOutcome ? this.promoteBlock() : nothing}`
            : nothing}
    </section>`;
  }

  private tokensSection() {
    const err = this.tokenError;
    return html`<section class="card ops-block" aria-labelledby="cl-tokens-title">
      <h2 id="cl-tokens-title">${ot('clTokensTitle')}</h2>
      <p class="muted small">${ot('clTokensIntro')}</p>
      <form class="ops-inline-filter" @submit=${this.issueToken}>
        <div class="field ops-grow">
          <label for="cl-note">${ot('clNote')}</label>
          <input id="cl-note" name="note" type="text" autocomplete="off" aria-describedby="cl-note-err" aria-invalid=${err ? 'true' : 'false'} />
        </div>
        <button class="btn btn-primary" type="submit" ?disabled=${this.tokenBusy}>${this.tokenBusy ? ot('clCreating') : ot('clCreateToken')}</button>
      </form>
      <p class="field-error" id="cl-note-err" role=${err ? 'alert' : nothing}>${err}</p>
      <p class="result ${this.copied ? (this.copied.ok ? 'ok' : 'err') : ''}" role="status">${this.copied?.text ?? ''}</p>
      ${this.tokens.length
        ? html`<ul class="ops-tokens">
            ${this.tokens.map(
              (t, i) => html`<li>
                <label for="cl-token-${i}">${ot('clToken')}${t.note ? ` – ${t.note}` : ''}</label>
                <div class="inline">
                  <input id="cl-token-${i}" type="text" readonly .value=${t.token} class="ops-mono" aria-describedby="cl-token-${i}-exp" />
                  <button class="btn btn-ghost" type="button" @click=${() => this.copy(t, i)}
                    aria-label=${ot('clCopyToken', { n: i + 1 })}>${ot('clCopy')}</button>
                </div>
                <p class="hint" id="cl-token-${i}-exp">${ot('clExpires', { time: fmtTime(t.expires_at) })}</p>
              </li>`,
            )}
          </ul>`
        : nothing}
    </section>`;
  }

  private peerHead(p: PeerView<unknown>) {
    return html`<h3 class="ops-break">${p.node_id || ot('clThisNode')}
      ${p.duration_ms !== undefined ? html`<span class="muted small">${ot('clMs', { n: fmtInt(p.duration_ms) })}</span>` : nothing}</h3>`;
  }

  private peerError(p: PeerView<unknown>) {
    return html`<p class="error-text field-error">${ot('clPeerFailed', { error: p.error ?? '' })}</p>`;
  }

  private queueSection() {
    return html`<section class="ops-block" aria-labelledby="cl-queue-title">
      <div class="ops-section-head">
        <h2 id="cl-queue-title">${ot('clQueueTitle')}</h2>
        <button class="btn btn-ghost btn-small" type="button" ?disabled=${this.queueLoading} @click=${this.loadQueue}>${ot('clRefreshQueue')}</button>
      </div>
      ${this.queueLoading
        ? loadingState(ot('clQueueLoading'))
        : this.queueError
          ? errorState(ot('clQueueFailed'), this.queueError, () => void this.loadQueue())
          : html`<div class="ops-peers">
              ${this.queue.map(
                (p) => html`<article class="card ops-peer ${p.error ? 'ops-peer-error' : ''}">
                  ${this.peerHead(p)}
                  ${p.error
                    ? this.peerError(p)
                    : !p.items.length
                      ? html`<p class="muted">${ot('clQueueEmpty')}</p>`
                      : html`<div class="ops-table-wrap"><table class="ops-table ops-table-plain">
                          <caption class="sr-only">${ot('clQueueOf', { node: p.node_id })}</caption>
                          <thead><tr><th scope="col">${ot('clQueueId')}</th><th scope="col">${ot('clSender')}</th>
                            <th scope="col">${ot('clArrived')}</th><th scope="col" class="num">${ot('clSize')}</th></tr></thead>
                          <tbody>${p.items.map(
                            (q) => html`<tr><td class="ops-mono">${q.queue_id}</td><td class="ops-break">${q.sender}</td>
                              <td>${q.received_at}</td><td class="num">${fmtInt(q.size_bytes)}</td></tr>`,
                          )}</tbody>
                        </table></div>`}
                </article>`,
              )}
            </div>`}
    </section>`;
  }

  private logsSection() {
    return html`<section class="ops-block" aria-labelledby="cl-logs-title">
      <div class="ops-section-head">
        <h2 id="cl-logs-title">${ot('clLogsTitle')}</h2>
        <div class="ops-inline-filter">
          <div class="field">
            <label for="cl-tail">${ot('clTail')}</label>
            <select id="cl-tail" @change=${(e: Event) => {
              this.tail = (e.target as HTMLSelectElement).value;
              void this.loadLogs();
            }}>
              ${['50', '200', '1000'].map((n) => html`<option value=${n} ?selected=${n === this.tail}>${n}</option>`)}
            </select>
          </div>
          <button class="btn btn-ghost btn-small" type="button" ?disabled=${this.logsLoading} @click=${this.loadLogs}>${ot('clRefreshLogs')}</button>
        </div>
      </div>
      ${this.logsLoading
        ? loadingState(ot('clLogsLoading'))
        : this.logsError
          ? errorState(ot('clLogsFailed'), this.logsError, () => void this.loadLogs())
          : html`<div class="ops-peers">
              ${this.logs.map(
                (p) => html`<article class="card ops-peer ${p.error ? 'ops-peer-error' : ''}">
                  ${this.peerHead(p)}
                  ${p.error
                    ? this.peerError(p)
                    : !p.items.length
                      ? html`<p class="muted">${ot('clLogsEmpty')}</p>`
                      : html`<ol class="ops-log" aria-label=${ot('clLogOf', { node: p.node_id })} tabindex="0">
                          ${p.items.map((e) => {
                            const l = journalLine(e);
                            return html`<li class="ops-log-p${l.prio}">${l.time ? html`<time datetime=${l.time}>${fmtTime(l.time)}</time> ` : nothing}${l.text}</li>`;
                          })}
                        </ol>`}
                </article>`,
              )}
            </div>`}
    </section>`;
  }

  render() {
    return html`<section class="screen ops-screen" aria-labelledby="screen-title">
      <div class="screen-head">
        <h1 id="screen-title" tabindex="-1">${ot('clTitle')}</h1>
        <p class="muted">${ot('clIntro')}</p>
      </div>
      <section class="ops-block" aria-labelledby="cl-nodes-title">
        <h2 id="cl-nodes-title">${ot('clNodesTitle')}</h2>
        ${this.nodesSection()}
      </section>
      ${this.dbSection()} ${this.tokensSection()} ${this.queueSection()} ${this.logsSection()}
    </section>`;
  }
}
customElements.define('orvane-admin-cluster', AdminClusterScreen);
