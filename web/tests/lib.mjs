// Helpers of the browser tests: the environment program, the recorded
// sendmail calls, portal and administrator calls from node, accessibility
// checks and the page monitor that turns console errors and failed requests
// into test failures.
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const axeSource = readFileSync(join(here, '..', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// Starts the environment program and resolves with its JSON line and a
// stop() that closes its stdin (its signal to clean up) and waits for it.
// command(line) sends one command line and resolves with the JSON line the
// program answers it with (the --fresh environment takes commands).
export function startEnv(program, { args = [], readyTimeoutMs = 120_000 } = {}) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  let stdout = '';
  let onFirstLine = null; // set by ready below
  const waiting = []; // resolvers of commands sent, in order
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.on('data', (d) => {
    stdout += d;
    for (let nl; (nl = stdout.indexOf('\n')) >= 0; ) {
      const line = stdout.slice(0, nl);
      stdout = stdout.slice(nl + 1);
      if (onFirstLine) {
        const first = onFirstLine;
        onFirstLine = null;
        first(line);
        continue;
      }
      const w = waiting.shift();
      if (!w) continue;
      try {
        w.resolve(JSON.parse(line));
      } catch (e) {
        w.reject(new Error(`environment answered no JSON line (${e.message}): ${line}`));
      }
    }
  });
  const command = (line, timeoutMs = 120_000) =>
    new Promise((resolve, reject) => {
      if (child.exitCode !== null || child.signalCode !== null) {
        reject(new Error(`environment has ended; cannot send ${line}`));
        return;
      }
      const timer = setTimeout(() => reject(new Error(`environment did not answer ${line} within ${timeoutMs} ms`)), timeoutMs);
      waiting.push({
        resolve: (v) => (clearTimeout(timer), resolve(v)),
        reject: (e) => (clearTimeout(timer), reject(e)),
      });
      child.stdin.write(`${line}\n`);
    });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return exited;
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGTERM'), 30_000);
    const st = await exited;
    clearTimeout(timer);
    return st;
  };

  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGTERM');
      reject(new Error(`environment not ready after ${readyTimeoutMs} ms:\n${stderr}`));
    }, readyTimeoutMs);
    onFirstLine = (first) => {
      clearTimeout(timer);
      try {
        resolve(JSON.parse(first));
      } catch (e) {
        reject(new Error(`environment printed no JSON line (${e.message}):\n${first}\n${stderr}`));
      }
    };
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${program}: ${e.message}`));
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`environment ended early (code ${code}, signal ${signal}):\n${stderr}`));
    });
  });
  return { ready, stop, command, stderr: () => stderr };
}

// Every finished call recorded by the sendmail stand-in (and its siblings),
// in the order they started.
export function recordedCalls(dir, program = 'sendmail') {
  const read = (d, name) => {
    const p = join(d, name);
    return existsSync(p) ? readFileSync(p, 'latin1') : '';
  };
  return readdirSync(dir)
    .filter((n) => /^\d+$/.test(n))
    .sort((a, b) => Number(a) - Number(b))
    .map((n) => join(dir, n))
    .filter((d) => existsSync(join(d, 'done')))
    .map((d) => {
      const argc = Number(read(d, 'argc').trim() || '0');
      const args = [];
      for (let i = 1; i <= argc; i++) args.push(read(d, `arg${i}`));
      return { program: read(d, 'program'), args, stdin: read(d, 'stdin') };
    })
    .filter((c) => c.program === program);
}

// Polls until fn returns a truthy value.
export async function eventually(fn, what, timeoutMs = 10_000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

// One request from node (not from the browser).
export async function call(env, method, path, { cookie, body } = {}) {
  const headers = {};
  if (cookie) headers.Cookie = cookie;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const r = await fetch(new URL(path, env.url), {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    redirect: 'manual',
  });
  const text = await r.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // not JSON
  }
  return { status: r.status, text, json, headers: r.headers };
}

// Portal session cookie value for a mailbox, signed in through the API.
export async function portalCookie(env, email, password) {
  const r = await call(env, 'POST', '/portal/auth', { body: { email, password } });
  assert(r.status === 200, `portal sign-in of ${email}: ${r.status} ${r.text}`);
  const m = /orvane_portal=([^;]+)/.exec(r.headers.get('set-cookie') ?? '');
  assert(m, `portal sign-in of ${email}: no cookie`);
  return m[1];
}

// Serious and critical axe findings on the page as it is now, as text lines.
// axe is evaluated through the DevTools protocol: the page's CSP refuses
// the inline script that page.addScriptTag would insert.
export async function axeFindings(page) {
  const loaded = await page.evaluate(() => typeof window.axe !== 'undefined');
  if (!loaded) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5),
    }));
  });
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id}: ${v.help} [${v.nodes.join(', ')}]`);
}

// Watches a page's console and network. Requests the flow expects to fail
// are declared with allow({ path, status }); anything else that fails, and
// every console error that is not the browser's note about such an allowed
// answer, is a problem.
export function monitor() {
  const allowed = [];
  const problems = [];
  const matches = (url, status) => {
    const u = new URL(url);
    return allowed.some((a) => (a.path instanceof RegExp ? a.path.test(u.pathname) : a.path === u.pathname) && a.status === status);
  };
  // sink: where this page's problems go (a flow may keep some apart).
  const watch = (page, sink = problems) => {
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      const m = /the server responded with a status of (\d+)/.exec(text);
      const url = msg.location()?.url;
      if (m && url && matches(url, Number(m[1]))) return;
      sink.push(`console error: ${text}${url ? ` (${url})` : ''}`);
    });
    page.on('pageerror', (e) => sink.push(`page error: ${e.message}`));
    page.on('requestfailed', (req) => {
      sink.push(`request failed: ${req.method()} ${req.url()}: ${req.failure()?.errorText}`);
    });
    page.on('response', (res) => {
      const status = res.status();
      if (status < 400 || matches(res.url(), status)) return;
      sink.push(`HTTP ${status}: ${res.request().method()} ${res.url()}`);
    });
  };
  return {
    watch,
    allow: (path, status) => allowed.push({ path, status }),
    problems,
  };
}
