// The administrator API: JSON under /api/v1 with the same-origin session
// cookie. Every failure is an ApiError with the API's own "error" text and,
// when the text names one, the JSON key of the field it concerns.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly error: string,
    // JSON key of the first field the answer names (validation line or
    // decoder message), else undefined.
    readonly field?: string,
    // Every field named, with its line of the answer.
    readonly fields: Record<string, string> = {},
    readonly body: unknown = null,
  ) {
    super(error);
  }
}

// "AdminEmail" -> "admin_email", "DKIMSelector" -> "dkim_selector".
export function snakeCase(name: string): string {
  return name
    .replace(/([a-z0-9])([A-Z])/g, '$1_$2')
    .replace(/([A-Z]+)([A-Z][a-z])/g, '$1_$2')
    .toLowerCase();
}

// Fields named by an error text: one validation line per field
// ("Key: 'Request.AdminEmail' Error:Field validation for 'AdminEmail' ...")
// or a decoder message ("json: cannot unmarshal string into field Domain.active of type bool").
export function errorFields(error: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of error.split('\n')) {
    const v = /Field validation for '([^']+)'/.exec(line);
    if (v) {
      const key = snakeCase(v[1]);
      if (!(key in out)) out[key] = line;
      continue;
    }
    const d = /into field [A-Za-z0-9_]+\.([A-Za-z0-9_.]+) of type/.exec(line);
    if (d) {
      const key = d[1].split('.').pop() as string;
      if (!(key in out)) out[key] = line;
    }
  }
  return out;
}

type Handler = (status: number) => void;
// 401: the sign-in. 503 setup_required: the first-run setup.
let onUnauthenticated: Handler = () => {};
let onSetupRequired: Handler = () => {};
export function setAdminHandlers(unauth: Handler, setup: Handler) {
  onUnauthenticated = unauth;
  onSetupRequired = setup;
}

export interface CallOptions {
  // Sign-in, setup and the session probe handle their own 401.
  quiet?: boolean;
}

async function send(method: string, url: string, body: unknown, opts: CallOptions): Promise<unknown> {
  let res: Response;
  try {
    res = await fetch(url, {
      method,
      credentials: 'same-origin',
      headers:
        body === undefined ? { Accept: 'application/json' } : { Accept: 'application/json', 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, 'network');
  }
  const text = await res.text().catch(() => '');
  let data: unknown = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (res.ok) return data;
  let error = `HTTP ${res.status}`;
  if (data && typeof data === 'object' && typeof (data as { error?: unknown }).error === 'string') {
    error = (data as { error: string }).error;
  } else if (text && !data && text.length < 300) {
    error = text.trim();
  }
  const fields = errorFields(error);
  const field = Object.keys(fields)[0];
  if (!opts.quiet) {
    if (res.status === 401) onUnauthenticated(res.status);
    else if (res.status === 503 && error === 'setup_required') onSetupRequired(res.status);
  }
  throw new ApiError(res.status, error, field, fields, data);
}

// JSON call under /api/v1: path starts with "/" (e.g. "/domains?search=x").
export function adminApi<T>(method: string, path: string, body?: unknown, opts: CallOptions = {}): Promise<T> {
  return send(method, `/api/v1${path}`, body, opts) as Promise<T>;
}

// Same for paths outside /api/v1 (/healthz).
export function rawApi<T>(method: string, url: string, opts: CallOptions = {}): Promise<T> {
  return send(method, url, undefined, opts) as Promise<T>;
}

// Query string from the set values of params ("" and undefined left out).
export function query(params: Record<string, string | number | boolean | undefined | null>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === '') continue;
    q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}
