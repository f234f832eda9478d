// Runs the portal's browser flows in Debian's headless Chromium at a phone
// and a desktop width against a real orvane-api started by the environment
// program (tests/web/web_env.cpp).
//
//   node web/tests/run.mjs --env build/x/tests/web_e2e_env --screenshots build/x/web-screenshots
//                          [--only NAME] [--width 390|1280]
//
// Each flow runs in a fresh browser context (locale en-US) and fails on a
// broken step, on any console error or failed request it did not expect,
// and on any serious or critical axe-core finding on a screen it visits.
// Screenshots: <screenshots>/<screen>-<width>.png. Exit status 0 when every
// flow passed, 1 otherwise.
import { mkdirSync, readdirSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { flows } from './flows.mjs';
import { assert, axeFindings, call, monitor, portalCookie, recordedCalls, startEnv } from './lib.mjs';

const widths = [
  { width: 390, height: 844 },
  { width: 1280, height: 800 },
];

function parseArgs(argv) {
  const o = { env: '', screenshots: '', only: '', width: 0 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--env') o.env = resolve(next());
    else if (a === '--screenshots') o.screenshots = resolve(next());
    else if (a === '--only') o.only = next();
    else if (a === '--width') o.width = Number(next());
    else throw new Error(`unknown argument ${a}`);
  }
  if (!o.env || !o.screenshots) throw new Error('usage: run.mjs --env PROGRAM --screenshots DIR [--only FLOW] [--width N]');
  return o;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const started = Date.now();
  mkdirSync(opts.screenshots, { recursive: true });
  // Only this run's pictures stay.
  for (const f of readdirSync(opts.screenshots)) if (f.endsWith('.png')) rmSync(join(opts.screenshots, f));

  const envProc = startEnv(opts.env);
  let env;
  try {
    env = await envProc.ready;
  } catch (e) {
    console.error(`FAIL environment: ${e.message}`);
    return 1;
  }
  console.log(`environment ready in ${((Date.now() - started) / 1000).toFixed(1)} s: ${env.url}`);

  // launch() gives the browser a fresh temporary profile (user-data dir)
  // of its own and removes it on close.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--lang=en-US',
    ],
  });
  // One digest run serves both widths: a second run within the interval
  // sends nothing.
  let digestMail = null;
  const shots = [];
  let ran = 0;
  const failures = [];

  try {
    for (const size of widths) {
      if (opts.width && opts.width !== size.width) continue;
      for (const flow of flows) {
        if (opts.only && opts.only !== flow.name) continue;
        const label = `${flow.name} @ ${size.width}px`;
        ran++;
        const t0 = Date.now();
        const context = await browser.newContext({ viewport: size, locale: 'en-US', acceptDownloads: false });
        context.setDefaultTimeout(15_000);
        const mon = monitor();
        const page = await context.newPage();
        const a11y = [];
        // The server's own link pages (digest actions, alias confirmation)
        // are not the app: what axe and the console say about them is
        // printed as notes, not failures.
        const serverPages = new Set();
        const notes = [];
        const t = {
          page,
          env,
          width: size.width,
          allow: mon.allow,
          watch: mon.watch,
          user: (email) => env.users.find((u) => u.email === email),
          message: (key) => {
            const m = env.messages.find((x) => x.key === key);
            if (!m) throw new Error(`no message ${key} in the environment`);
            return m;
          },
          signInByApi: async (email) => {
            const value = await portalCookie(env, email, t.user(email).password);
            await context.addCookies([{ name: 'orvane_portal', value, url: env.url }]);
            return value;
          },
          shot: async (screen, p = page) => {
            const file = join(opts.screenshots, `${screen}-${size.width}.png`);
            await p.screenshot({ path: file, fullPage: true });
            shots.push(file);
          },
          a11y: async (screen, p = page) => {
            for (const f of await axeFindings(p)) (serverPages.has(p) ? notes : a11y).push(`${screen}: ${f}`);
          },
          serverPage: async () => {
            const p = await context.newPage();
            serverPages.add(p);
            mon.watch(p, notes);
            return p;
          },
          digestMail: async () => {
            if (digestMail) return digestMail;
            const before = recordedCalls(env.sendmail_calls).length;
            const r = await call(env, 'POST', '/api/v1/mail/digest/run', { cookie: env.admin.cookie });
            assert(r.status === 200 && r.json?.mails_sent >= 1, `digest run: ${r.status} ${r.text}`);
            digestMail = recordedCalls(env.sendmail_calls)
              .slice(before)
              .find((c) => c.args.includes('-t') && /^To: alice@example\.com\r?$/m.test(c.stdin));
            assert(digestMail, 'the digest run sent no mail to alice@example.com');
            return digestMail;
          },
        };
        mon.watch(page);

        const problems = [];
        try {
          await flow.run(t);
        } catch (e) {
          problems.push(e.message);
          try {
            const file = join(opts.screenshots, `FAILED-${flow.name.replaceAll(' ', '-')}-${size.width}.png`);
            await page.screenshot({ path: file, fullPage: true });
            problems.push(`screenshot of the failure: ${file}`);
          } catch {
            // the page may be gone
          }
        }
        problems.push(...a11y.map((f) => `accessibility: ${f}`), ...mon.problems);
        await context.close();
        const secs = ((Date.now() - t0) / 1000).toFixed(1);
        for (const n of notes) console.log(`note ${label}: ${n}`);
        if (problems.length) {
          failures.push(label);
          console.log(`FAIL ${label} (${secs} s)\n${problems.map((p) => `  - ${p}`).join('\n')}`);
        } else {
          console.log(`ok   ${label} (${secs} s)`);
        }
      }
    }
  } finally {
    await browser.close();
    const st = await envProc.stop();
    if (st.code !== 0) {
      failures.push('environment');
      console.log(`FAIL environment ended with code ${st.code} (signal ${st.signal}):\n${envProc.stderr()}`);
    }
  }

  if (ran === 0) failures.push(`no flow matched --only ${opts.only}`);
  console.log(`\nscreenshots:\n${shots.map((s) => `  ${s}`).join('\n')}`);
  console.log(`\n${failures.length ? `${failures.length} failed: ${failures.join(', ')}` : 'all flows passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  if (failures.length) console.log(`\nenvironment log:\n${envProc.stderr()}`);
  return failures.length ? 1 : 0;
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(`FAIL ${e.stack ?? e}`);
    process.exit(1);
  },
);
