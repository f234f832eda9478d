// The portal API: same-origin fetch with the session cookie, JSON in and
// out, every failure as an ApiError carrying the API's own error text.

export interface Message {
  id: number;
  domain_id?: number;
  blob_id: string;
  received_at: string;
  sender: string;
  recipient: string;
  subject?: string;
  rspamd_score?: number;
  reason?: string;
  size_bytes: number;
  node_id: string;
  status: 'quarantined' | 'released' | 'discarded' | string;
  released_at?: string;
  released_by?: string;
  discarded_at?: string;
  discarded_by?: string;
}

export interface SenderFilter {
  id: number;
  user_email?: string;
  list_type: 'whitelist' | 'blacklist' | string;
  match_type: 'sender' | 'sender_domain' | 'ip' | string;
  value: string;
  action: string;
  description?: string;
  active: boolean;
}

export interface Prefs {
  email?: string;
  spam_threshold: number;
  reject_threshold: number;
  greylist_off: boolean;
  digest_off: boolean;
  digest_interval?: string;
  digest_send_time?: string;
}

export interface Alias {
  id: number;
  primary_email: string;
  alias_email: string;
  confirmed: boolean;
  confirmed_at?: string;
  created_at: string;
}

export interface Session {
  actor: string;
  expires_at: number;
}

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly error: string,
    readonly body: unknown = null,
    readonly retryAfter: number | null = null,
  ) {
    super(error);
  }
}

// Called once for every 401 of a signed-in route.
let onSessionEnded: () => void = () => {};
export function setSessionEndedHandler(fn: () => void) {
  onSessionEnded = fn;
}

async function call<T>(method: string, path: string, body?: unknown, session = true): Promise<T> {
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      credentials: 'same-origin',
      headers: body === undefined ? { Accept: 'application/json' } : { Accept: 'application/json', 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, 'network');
  }
  let data: unknown = null;
  const text = await res.text().catch(() => '');
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (res.ok) return data as T;
  const error =
    data && typeof data === 'object' && typeof (data as { error?: unknown }).error === 'string'
      ? (data as { error: string }).error
      : `HTTP ${res.status}`;
  const ra = res.headers.get('Retry-After');
  const retryAfter = ra !== null && /^\d+$/.test(ra.trim()) ? Number(ra.trim()) : null;
  if (res.status === 401 && session) onSessionEnded();
  throw new ApiError(res.status, error, data, retryAfter);
}

export const api = {
  signIn: (email: string, password: string) => call<Session>('POST', '/portal/auth', { email, password }, false),
  signOut: () => call<unknown>('POST', '/portal/logout', undefined, false),
  me: () => call<Session>('GET', '/portal/me', undefined, false),

  quarantine: () => call<{ messages: Message[]; recipients: string[] }>('GET', '/portal/quarantine?limit=500'),
  release: (id: number) => call<Message>('POST', `/portal/quarantine/${id}/release`),
  discard: (id: number) => call<Message>('POST', `/portal/quarantine/${id}/discard`),
  bodyUrl: (id: number) => `/portal/quarantine/${id}/body`,

  senderFilters: () => call<{ filters: SenderFilter[] }>('GET', '/portal/sender-filters'),
  addSenderFilter: (f: Omit<SenderFilter, 'id'>) => call<SenderFilter>('POST', '/portal/sender-filters', f),
  removeSenderFilter: (id: number) => call<unknown>('DELETE', `/portal/sender-filters/${id}`),

  prefs: () => call<Prefs>('GET', '/portal/prefs'),
  savePrefs: (p: Prefs) => call<Prefs>('PUT', '/portal/prefs', p),

  aliases: () => call<{ aliases: Alias[] }>('GET', '/portal/aliases'),
  requestAlias: (alias_email: string) => call<Alias>('POST', '/portal/aliases', { alias_email }),
  removeAlias: (id: number) => call<unknown>('DELETE', `/portal/aliases/${id}`),
};
