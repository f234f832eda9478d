// The portal's flows as a user goes through them, found by role and
// accessible name with the English texts (web/src/texts/en.ts). Each flow
// gets a fresh browser context and a helper object:
//   t.page, t.width, t.env, t.shot(screen[, page]), t.a11y(screen[, page]),
//   t.allow(path, status), t.serverPage(), t.signInByApi(user), t.message(key),
//   t.user(email), t.digestMail()
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { en, R } from './texts.mjs';
import { assert, call, eventually, recordedCalls } from './lib.mjs';

const alice = 'alice@example.com';

async function expectVisible(locator, what, timeout = 15_000) {
  try {
    await locator.first().waitFor({ state: 'visible', timeout });
  } catch {
    throw new Error(`not visible: ${what}`);
  }
}

async function expectGone(locator, what, timeout = 15_000) {
  try {
    await locator.first().waitFor({ state: 'detached', timeout });
  } catch {
    throw new Error(`still there: ${what}`);
  }
}

// The quarantine screen's heading once the list has loaded.
async function quarantineShown(page) {
  await expectVisible(page.getByRole('heading', { level: 1, name: en.quarantineTitle }), 'the quarantine heading');
  await expectGone(page.getByText(en.loadingMessages), 'the loading state of the quarantine');
}

// The list entry of a message, found by its subject heading.
function messageRow(page, subject) {
  return page.getByRole('listitem').filter({ has: page.getByRole('heading', { name: subject, exact: true }) });
}

async function signInWithForm(page, email, password) {
  await page.getByLabel(en.email, { exact: true }).fill(email);
  await page.getByLabel(en.password, { exact: true }).fill(password);
  await page.getByRole('button', { name: en.signIn, exact: true }).click();
}

// Sign-in with a wrong password shows the error; the right one lands on
// alice's quarantine, which shows her messages and not bob's.
async function signIn(t) {
  const { page } = t;
  t.allow('/portal/me', 401);
  t.allow('/portal/auth', 401);
  await page.goto(t.env.url);
  await expectVisible(page.getByRole('heading', { level: 1, name: en.signInTitle }), 'the sign-in heading');
  await t.a11y('signin');
  await t.shot('signin');

  await signInWithForm(page, alice, 'not the password');
  await expectVisible(page.getByRole('alert').filter({ hasText: en.errInvalidCredentials }), 'the invalid-credentials error');
  await t.a11y('signin-error');
  await t.shot('signin-error');

  await page.getByLabel(en.password, { exact: true }).fill(t.user(alice).password);
  await page.getByRole('button', { name: en.signIn, exact: true }).click();
  await quarantineShown(page);
  await expectVisible(messageRow(page, t.message('keep-1').subject), 'one of alice\'s messages');
  assert((await messageRow(page, t.message('bob-1').subject).count()) === 0, 'bob\'s message is listed for alice');
  // The address is in the header (for screen readers only on a phone).
  await page.getByText(`${en.signedInAs} ${alice}`).first().waitFor({ state: 'attached' });
  await t.a11y('quarantine');
  await t.shot('quarantine');
}

// A mailbox without quarantined mail.
async function emptyQuarantine(t) {
  const { page } = t;
  await t.signInByApi('carol@example.com');
  await page.goto(t.env.url);
  await quarantineShown(page);
  await expectVisible(page.getByRole('heading', { name: en.emptyTitle }), 'the empty-quarantine state');
  await t.a11y('quarantine-empty');
  await t.shot('quarantine-empty');
}

// Releases m from the listed quarantine and checks that sendmail got the
// stored bytes for the recipient.
async function releaseFromList(t, page, m) {
  const row = messageRow(page, m.subject);
  await expectVisible(row, `message "${m.subject}"`);
  const before = recordedCalls(t.env.sendmail_calls).length;
  await row.getByRole('button', { name: en.release, exact: true }).click();
  const done = en.released.replace('{subject}', m.subject);
  await expectVisible(page.getByRole('status').filter({ hasText: done }), `"${done}"`);
  await expectVisible(row.getByText(en.statusReleased, { exact: true }), 'the Released badge');
  assert((await row.getByRole('button', { name: en.release, exact: true }).count()) === 0, 'a released message still offers Release');

  const calls = await eventually(() => {
    const c = recordedCalls(t.env.sendmail_calls);
    return c.length > before ? c.slice(before) : null;
  }, 'the sendmail call of the release');
  assert(calls.length === 1, `one release made ${calls.length} sendmail calls`);
  const [c] = calls;
  assert(JSON.stringify(c.args) === JSON.stringify(['-i', '--', m.recipient]), `sendmail arguments ${JSON.stringify(c.args)}`);
  assert(c.stdin === m.raw, `sendmail got other bytes than the message held:\n${c.stdin}`);
}

// Release hands the stored bytes to sendmail for the recipient.
async function release(t) {
  const { page } = t;
  const m = t.message(`release-${t.width}`);
  await t.signInByApi(alice);
  await page.goto(`${t.env.url}#/quarantine`);
  await quarantineShown(page);
  await releaseFromList(t, page, m);

  await page.reload();
  await quarantineShown(page);
  await expectVisible(messageRow(page, m.subject).getByText(en.statusReleased, { exact: true }), 'the Released badge after a reload');
}

// Discard takes the message out of the quarantine for good: it leaves the
// list, also after a reload, and the server agrees.
async function discard(t) {
  const { page } = t;
  const m = t.message(`discard-${t.width}`);
  const cookie = await t.signInByApi(alice);
  await page.goto(`${t.env.url}#/quarantine`);
  await quarantineShown(page);
  const row = messageRow(page, m.subject);
  await row.getByRole('button', { name: en.discard, exact: true }).click();
  const confirm = row.getByRole('group', { name: en.discardConfirm });
  await expectVisible(confirm, 'the discard confirmation');
  await t.a11y('quarantine-confirm');
  await confirm.getByRole('button', { name: en.discardYes, exact: true }).click();
  const done = en.discarded.replace('{subject}', m.subject);
  await expectVisible(page.getByRole('status').filter({ hasText: done }), `"${done}"`);

  const gone = async (when) => {
    const n = await messageRow(page, m.subject).count();
    assert(n === 0, `${when}: the discarded message is still listed (${n} rows)`);
  };
  await gone('after the discard');
  await page.reload();
  await quarantineShown(page);
  await expectVisible(page.getByRole('heading', { name: t.message('keep-1').subject }), 'the other messages after a reload');
  await gone('after a reload');
  const r = await call(t.env, 'GET', `/portal/quarantine/${m.id}`, { cookie: `orvane_portal=${cookie}` });
  assert(r.status === 200 && r.json?.status === 'discarded', `server state after the discard: ${r.status} ${r.text}`);
}

// A blocked sender added in the UI is listed, survives a reload, and
// reaches the generated Rspamd files with the next regeneration.
async function blockSender(t) {
  const { page } = t;
  const value = `blocked-${t.width}@spam.example`;
  await t.signInByApi(alice);
  await page.goto(`${t.env.url}#/filters`);
  await expectVisible(page.getByRole('heading', { level: 1, name: en.filtersTitle }), 'the sender lists heading');
  const block = page.getByRole('region', { name: en.blockList });
  await expectVisible(block, 'the block list');
  await block.getByLabel(en.blockValue, { exact: true }).fill(value);
  await block.getByRole('button', { name: en.addBlock, exact: true }).click();
  const done = en.filterAdded.replace('{value}', value).replace('{list}', en.blockListLower);
  await expectVisible(page.getByRole('status').filter({ hasText: done }), `"${done}"`);
  await expectVisible(block.getByRole('listitem').filter({ hasText: value }), `${value} in the block list`);
  await t.a11y('filters');
  await t.shot('filters');

  await page.reload();
  const blockAgain = page.getByRole('region', { name: en.blockList });
  await expectVisible(blockAgain.getByRole('listitem').filter({ hasText: value }), `${value} in the block list after a reload`);
  assert(
    (await page.getByRole('region', { name: en.allowList }).getByText(value).count()) === 0,
    `${value} also shows in the allow list`,
  );

  // Portal rules are not applied by the portal; the administrator's
  // regeneration carries them into the per-user Lua rules.
  const lua = join(t.env.rspamd_lua_dir, 'orvane_sender_filters.lua');
  const ruleLine = (text) =>
    text.split('\n').find((l) => l.startsWith('-- id=') && l.includes(`value="${value}"`));
  const before = existsSync(lua) ? readFileSync(lua, 'utf8') : '';
  assert(!ruleLine(before), `${value} reached the Rspamd rules before a regeneration`);
  const r = await call(t.env, 'POST', '/api/v1/rspamd/regenerate', { cookie: t.env.admin.cookie });
  assert(r.status === 200, `regenerate: ${r.status} ${r.text}`);
  assert(!r.json?.filters?.error, `regenerate: sender filters: ${r.text}`);
  const line = ruleLine(existsSync(lua) ? readFileSync(lua, 'utf8') : '');
  assert(line, `${value} missing from ${lua} after the regeneration`);
  for (const part of ['scope=user', `user="${alice}"`, 'list=blacklist', 'match=sender', 'action="reject"']) {
    assert(line.includes(part), `rule line without ${part}: ${line}`);
  }
}

// Preferences are stored by the server and shown again after a reload.
async function preferences(t) {
  const { page } = t;
  const spam = t.width === 390 ? '6.5' : '7.25';
  const cookie = await t.signInByApi(alice);
  await page.goto(`${t.env.url}#/prefs`);
  await expectVisible(page.getByRole('heading', { level: 1, name: en.prefsTitle }), 'the preferences heading');
  await page.getByLabel(en.spamThreshold, { exact: true }).fill(spam);
  await page.getByLabel(en.greylistOff, { exact: true }).check();
  await page.getByLabel(en.digestInterval, { exact: true }).selectOption({ label: en.intervalWeekly });
  await page.getByLabel(en.digestSendTime, { exact: true }).selectOption({ label: '07:00' });
  await page.getByRole('button', { name: en.savePrefs, exact: true }).click();
  await expectVisible(page.getByRole('status').filter({ hasText: en.prefsSaved }), `"${en.prefsSaved}"`);
  await t.a11y('prefs');
  await t.shot('prefs');

  await page.reload();
  await expectVisible(page.getByLabel(en.spamThreshold, { exact: true }), 'the preferences form after a reload');
  const shown = {
    spam: await page.getByLabel(en.spamThreshold, { exact: true }).inputValue(),
    greylistOff: await page.getByLabel(en.greylistOff, { exact: true }).isChecked(),
    digestOn: await page.getByLabel(en.digestOn, { exact: true }).isChecked(),
    interval: await page.getByLabel(en.digestInterval, { exact: true }).inputValue(),
    sendTime: await page.getByLabel(en.digestSendTime, { exact: true }).inputValue(),
  };
  const want = { spam, greylistOff: true, digestOn: true, interval: '168h', sendTime: '07:00' };
  assert(JSON.stringify(shown) === JSON.stringify(want), `after a reload: ${JSON.stringify(shown)}, want ${JSON.stringify(want)}`);
  const r = await call(t.env, 'GET', '/portal/prefs', { cookie: `orvane_portal=${cookie}` });
  assert(
    r.status === 200 && r.json.spam_threshold === Number(spam) && r.json.greylist_off === true &&
      r.json.digest_off === false && r.json.digest_interval === '168h' && r.json.digest_send_time === '07:00',
    `stored preferences: ${r.status} ${r.text}`,
  );
}

// An alias is requested (pending), confirmed through the mailed link, and
// then shown as confirmed.
async function aliases(t) {
  const { page } = t;
  const address = `shared-${t.width}@example.com`;
  await t.signInByApi(alice);
  await page.goto(`${t.env.url}#/aliases`);
  await expectVisible(page.getByRole('heading', { level: 1, name: en.aliasesTitle }), 'the aliases heading');
  const before = recordedCalls(t.env.sendmail_calls).length;
  await page.getByLabel(en.aliasEmail, { exact: true }).fill(address);
  await page.getByRole('button', { name: en.requestAlias, exact: true }).click();
  const done = en.aliasRequested.replace('{address}', address);
  await expectVisible(page.getByRole('status').filter({ hasText: done }), `"${done}"`);
  const entry = page.getByRole('listitem').filter({ hasText: address });
  await expectVisible(entry.getByText(en.pending, { exact: true }), `${address} pending`);
  await t.a11y('aliases');
  await t.shot('aliases');

  const mail = await eventually(
    () => recordedCalls(t.env.sendmail_calls).slice(before).find((c) => c.stdin.includes(`To: ${address}`)),
    `the confirmation mail to ${address}`,
  );
  const link = /href="([^"]*\/portal\/aliases\/confirm\?token=[^"]+)"/.exec(mail.stdin)?.[1]?.replaceAll('&amp;', '&');
  assert(link, `no confirmation link in the mail:\n${mail.stdin}`);
  // Opening the link only asks; its button confirms.
  const confirmPage = await t.serverPage();
  await confirmPage.goto(link);
  const button = confirmPage.getByRole('button', { name: 'Zuordnung bestätigen / Confirm alias' });
  await expectVisible(button, 'the confirm button of the alias link page');
  await page.reload();
  await expectVisible(page.getByRole('listitem').filter({ hasText: address }).getByText(en.pending, { exact: true }), `${address} still pending after only opening the link`);
  await button.click();
  await expectVisible(confirmPage.getByText('Zuordnung bestätigt', { exact: true }), 'the "Zuordnung bestätigt" page');
  await t.a11y('alias-confirmed', confirmPage);
  await confirmPage.close();

  await page.reload();
  await expectVisible(page.getByRole('listitem').filter({ hasText: address }).getByText(en.confirmed, { exact: true }), `${address} confirmed`);
}

// The digest's links: the mail carries the portal link; a "view" link opens
// the sign-in and then the quarantine; a release link only asks, and its
// button releases.
async function digest(t) {
  const { page } = t;
  t.allow('/portal/me', 401);
  const mail = await t.digestMail();
  const hrefs = [...mail.stdin.matchAll(/href="([^"]+)"/g)].map((m) => m[1].replaceAll('&amp;', '&'));
  const portal = hrefs.find((h) => new URL(h).pathname === '/' && !new URL(h).search);
  assert(portal === t.env.url, `the digest's portal link is ${portal}, not ${t.env.url}:\n${mail.stdin}`);
  const m = t.message(`digest-${t.width}`);
  const releaseLink = hrefs.find((h) => {
    const q = new URL(h).searchParams;
    return q.get('action') === 'release' && q.get('id') === String(m.id);
  });
  assert(releaseLink, `no release link for message ${m.id} in the digest`);

  // The "view" link (stored with the digest; the environment holds a few)
  // opens the quarantine after sign-in.
  const view = t.env.view_links[t.width === 390 ? 0 : 1];
  await page.goto(view);
  assert(new URL(page.url()).hash === '#/quarantine', `the view link ended on ${page.url()}`);
  await expectVisible(page.getByRole('heading', { level: 1, name: en.signInTitle }), 'the sign-in heading');
  await signInWithForm(page, alice, t.user(alice).password);
  await quarantineShown(page);
  assert(new URL(page.url()).hash === '#/quarantine', `after sign-in from the view link: ${page.url()}`);
  // ... and the user releases a message there.
  await releaseFromList(t, page, t.message(`view-${t.width}`));
  await expectVisible(messageRow(page, m.subject), `message "${m.subject}" after signing in from the digest`);

  // Opening the link (as a mail scanner would) changes nothing.
  const before = recordedCalls(t.env.sendmail_calls).length;
  const ask = await t.serverPage();
  await ask.goto(releaseLink);
  const button = ask.getByRole('button', { name: 'Zustellen / Release' });
  await expectVisible(button, 'the release button of the digest link page');
  await t.a11y('digest-release', ask);
  await t.shot('digest-release', ask);
  assert(recordedCalls(t.env.sendmail_calls).length === before, 'opening the release link already sent the message');
  await button.click();
  await expectVisible(ask.getByText('Zugestellt', { exact: true }), 'the "Zugestellt" page');
  await t.a11y('digest-released', ask);
  const sent = recordedCalls(t.env.sendmail_calls).slice(before);
  assert(sent.length === 1 && sent[0].stdin === m.raw && sent[0].args.at(-1) === m.recipient, `sendmail after the release link: ${JSON.stringify(sent.map((c) => c.args))}`);
  await ask.close();

  await page.reload();
  await quarantineShown(page);
  await expectVisible(messageRow(page, m.subject).getByText(en.statusReleased, { exact: true }), 'the Released badge after the digest release');
}

// The API reference needs no session and is reached from the sign-in page.
// It lists every operation of the description the server serves, the search
// narrows the list by path, summary or operation id, and an operation opens
// to its responses.
async function apiReference(t) {
  const { page } = t;
  t.allow('/portal/me', 401);
  const r = await call(t.env, 'GET', '/api/v1/openapi.json');
  assert(r.status === 200 && r.json?.paths && r.json?.info, `GET /api/v1/openapi.json: ${r.status} ${r.text.slice(0, 200)}`);
  const doc = r.json;
  const methods = ['get', 'put', 'post', 'patch', 'delete', 'head', 'options', 'trace'];
  const ops = Object.entries(doc.paths).flatMap(([path, item]) =>
    methods.filter((m) => item[m]).map((m) => ({ method: m, path, op: item[m] })),
  );
  assert(ops.length > 50, `only ${ops.length} operations in the document`);

  await page.goto(t.env.url);
  await expectVisible(page.getByRole('heading', { level: 1, name: en.signInTitle }), 'the sign-in heading');
  await page.getByRole('link', { name: en.apiRefLink, exact: true }).click();
  await expectVisible(page.getByRole('heading', { level: 1, name: doc.info.title }), 'the API reference heading');
  await expectVisible(page.getByText(R.refVersion.replace('{version}', doc.info.version), { exact: true }), 'the version');
  const shown = page.locator('details.ref-op');
  const counted = (n) => R.refCount.replace('{shown}', n).replace('{total}', ops.length);
  await expectVisible(page.getByRole('status').filter({ hasText: counted(ops.length) }), `"${counted(ops.length)}"`);
  assert((await shown.count()) === ops.length, `${await shown.count()} operations shown, the document has ${ops.length}`);
  await t.a11y('api-all');

  await page.getByLabel(R.refSearch, { exact: true }).fill('openapi');
  const matching = ops.filter(({ path, op }) => `${path}\n${op.summary ?? ''}\n${op.operationId ?? ''}`.toLowerCase().includes('openapi'));
  await expectVisible(page.getByRole('status').filter({ hasText: counted(matching.length) }), `"${counted(matching.length)}"`);
  assert((await shown.count()) === matching.length, `${await shown.count()} operations shown for "openapi", want ${matching.length}`);
  const entry = shown.filter({ has: page.locator('summary', { hasText: '/api/v1/openapi.json' }) });
  assert((await entry.count()) === 1, 'GET /api/v1/openapi.json is not listed once after the search');
  assert((await entry.locator('summary .ref-method').innerText()) === 'GET', 'the operation is not marked GET');

  await entry.locator('summary').click();
  await expectVisible(entry.getByRole('heading', { level: 3, name: R.refResponses }), 'the responses of GET /api/v1/openapi.json');
  const responses = doc.paths['/api/v1/openapi.json'].get.responses;
  const rows = entry.locator('.ref-responses > li');
  assert((await rows.count()) === Object.keys(responses).length, `${await rows.count()} responses shown, want ${Object.keys(responses).length}`);
  for (const [status, resp] of Object.entries(responses)) {
    const row = rows.filter({ has: page.getByText(status, { exact: true }) });
    await expectVisible(row.getByText(resp.description, { exact: true }), `response ${status} "${resp.description}"`);
    for (const media of Object.keys(resp.content ?? {})) await expectVisible(row.getByText(media, { exact: true }), `${status} ${media}`);
  }
  await t.a11y('api');
  await t.shot('api');
}

export const flows = [
  { name: 'sign-in', run: signIn },
  { name: 'empty quarantine', run: emptyQuarantine },
  { name: 'release', run: release },
  { name: 'discard', run: discard },
  { name: 'blocked sender', run: blockSender },
  { name: 'preferences', run: preferences },
  { name: 'aliases', run: aliases },
  { name: 'digest links', run: digest },
  { name: 'API reference', run: apiReference },
];
