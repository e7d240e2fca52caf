// Zivi AI's chat with Corvidel AI in the page, against the real engine pinned
// to the stand-in HTTPS service: consent first, the question and the answer
// drawn as plain text; the secret warning, Send anyway and what the history
// keeps; withdrawing consent; a file sent only as it was shown; and, without
// a service, "not set up" with the local model offered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { engineRequest, launchBrowser, loadPage, openLocal, openPage, peerMissing, quickConnect, startEngine, tempFolder } from './harness.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

let service = null;
let engine;
let bare;
let browser;

// The stand-in service: its ports and pins, or null without python3 and its
// cryptography module.
async function startService() {
  const child = spawn('/usr/bin/python3', [path.join(sourceDir, 'tests', 'peers', 'ai_cloud_server.py')], { stdio: ['ignore', 'pipe', 'pipe'] });
  const line = await new Promise((resolve) => {
    child.once('error', () => resolve(null));
    child.once('exit', () => resolve(null));
    readline.createInterface({ input: child.stdout }).once('line', resolve);
  });
  if (!line) return null;
  const ports = JSON.parse(line);
  const control = `http://127.0.0.1:${ports.controlPort}`;
  return {
    ...ports,
    stop: () => child.kill(),
    async script(replies) {
      await fetch(`${control}/_script`, { method: 'POST', body: JSON.stringify(replies) });
    },
    async reset() {
      await fetch(`${control}/_reset`, { method: 'POST', body: '{}' });
    },
    // The chat questions that reached the service, as the JSON they carried.
    async questions() {
      const all = await (await fetch(`${control}/_recorded`)).json();
      return all.filter((r) => r.path === '/v1/support/chat').map((r) => JSON.parse(r.body));
    },
  };
}

const stream = (...deltas) => ({
  status: 200,
  headers: [['Content-Type', 'text/event-stream']],
  delayMs: 100,
  chunks: [...deltas.map((delta) => `data: ${JSON.stringify({ delta })}\n\n`), 'data: {"done":true}\n\n'],
});

before(async () => {
  service = await startService();
  browser = await launchBrowser();
  bare = await startEngine();
  if (!service) return;
  const data = tempFolder('corvidel-page-data-');
  fs.writeFileSync(path.join(data, 'settings.json'),
    JSON.stringify({ aiCloudServer: { base: `https://127.0.0.1:${service.port}`, pin: service.pin } }));
  engine = await startEngine({ data });
});

after(async () => {
  await browser?.close();
  engine?.stop();
  bare?.stop();
  service?.stop();
});

// Each test starts from the consent it needs, given or not.
async function setConsent(given) {
  const answer = await engineRequest(engine, 'ai-cloud-consent', { consent: given });
  assert.equal(answer.aiCloud.consent, given);
}

async function openPanel(session, on) {
  session.allow(/Failed to load resource/);
  await loadPage(session, on);
  await session.page.click('#sidebar-ai');
  await session.page.waitForFunction(() => document.querySelector('#ai-panel').dataset.open === 'true');
}

async function consent(page) {
  await page.waitForFunction(() => !document.querySelector('#ai-consent').hidden);
  assert.equal(await page.isHidden('#ai-chat'), true);
  assert.equal(await page.isDisabled('#ai-consent-accept'), true);
  await page.check('#ai-consent-check');
  await page.click('#ai-consent-accept');
  await page.waitForFunction(() => document.querySelector('#ai-consent').hidden && !document.querySelector('#ai-chat').hidden);
}

async function ask(page, text) {
  await page.fill('#ai-question', text);
  await page.press('#ai-question', 'Enter');
}

const answered = (page, count) => page.waitForFunction((n) => document.querySelectorAll('#ai-messages .ai-assistant .ai-copy').length >= n, count);

test('consent comes first; the answer streams in and is drawn as text, markup and all', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  await service.reset();
  await setConsent(false);
  await service.script({ '/v1/support/chat': [stream('Use <b>SFTP</b> ', '<img src=x onerror="window.hit=1">\n\n', '```sh\nls -l\n```')] });
  const session = await openPage(browser);
  const { page } = session;
  await openPanel(session, engine);
  await consent(page);
  await page.waitForFunction(() => !document.querySelector('#ai-send').disabled);

  await ask(page, 'How do I connect?');
  // While it streams, Stop shows instead of Send and the answer grows.
  await page.waitForFunction(() => !document.querySelector('#ai-stop').hidden);
  await answered(page, 1);
  assert.equal(await page.isVisible('#ai-send'), true);
  const answer = page.locator('#ai-messages .ai-assistant .ai-text');
  assert.equal(await answer.locator('p').first().textContent(), 'Use <b>SFTP</b> <img src=x onerror="window.hit=1">');
  assert.equal(await answer.locator('b, img').count(), 0);
  assert.equal(await answer.locator('pre code').textContent(), 'ls -l');
  assert.equal(await page.evaluate(() => window.hit), undefined);
  assert.match(await page.textContent('#ai-live'), /^Zivi answered: Use <b>SFTP<\/b>/);

  const [sent] = await service.questions();
  assert.deepEqual(sent.messages, [{ role: 'user', content: 'How do I connect?' }]);
  assert.equal(sent.lang, 'en');
  assert.equal(sent.context.os, 'Linux');
  session.assertClean();
  await session.close();
});

test('a question that looks secret asks first; Send anyway sends it as typed and the history keeps only the mask', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  await service.reset();
  await setConsent(true);
  await service.script({ '/v1/support/chat': [stream('Never share it.')] });
  const session = await openPage(browser);
  const { page } = session;
  await openPanel(session, engine);
  await page.waitForFunction(() => !document.querySelector('#ai-chat').hidden && !document.querySelector('#ai-send').disabled);

  await ask(page, 'my password: hunter2 fails');
  await page.waitForFunction(() => !document.querySelector('#ai-secret').hidden);
  assert.deepEqual(await service.questions(), []);
  assert.equal(await page.inputValue('#ai-question'), 'my password: hunter2 fails');
  await page.click('#ai-secret-send');
  await answered(page, 1);
  const [sent] = await service.questions();
  assert.equal(sent.messages[0].content, 'my password: hunter2 fails');

  // A new conversation keeps the old one on this computer, with the mask.
  await page.click('#ai-new');
  const history = JSON.parse(await page.evaluate(() => localStorage.getItem('corvidel-ai-history')));
  assert.equal(history.length, 1);
  assert.deepEqual(history[0].messages, [{ role: 'user', content: '••••' }, { role: 'assistant', content: 'Never share it.' }]);
  assert.equal(JSON.stringify(history).includes('hunter2'), false);
  await page.click('#ai-history-button');
  assert.equal(await page.locator('#ai-history-list .ai-history-open strong').textContent(), '••••');
  await page.click('#ai-history-list .ai-history-open');
  assert.equal(await page.locator('#ai-messages .ai-user .ai-text').textContent(), '••••');
  await session.close();
});

test('withdrawing consent empties the conversation and the history, and the next question asks for consent again', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  await service.reset();
  await setConsent(true);
  const session = await openPage(browser, { storage: { 'corvidel-ai-history': JSON.stringify([{ id: 'c1', time: 1, title: 'old', messages: [{ role: 'user', content: 'old' }] }]) } });
  const { page } = session;
  await openPanel(session, engine);
  await page.waitForFunction(() => !document.querySelector('#ai-chat').hidden && !document.querySelector('#ai-send').disabled);
  await ask(page, 'Hi');
  await answered(page, 1);

  await page.keyboard.press('Escape');
  await page.click('#settings-open');
  await page.waitForFunction(() => document.querySelector('#settings-dialog').open && !document.querySelector('#settings-ai-withdraw').disabled);
  assert.equal(await page.textContent('#settings-ai-status'), 'Zivi AI: consent given. Only what you type in the chat is sent.');
  await page.click('#settings-ai-withdraw');
  await page.waitForFunction(() => document.querySelector('#settings-ai-status').textContent === 'Zivi AI: no consent. Nothing is sent.');
  assert.equal(await page.textContent('#settings-status'),
    'Consent to Zivi AI was withdrawn, and the saved conversations on this computer were deleted.');
  assert.equal(await page.evaluate(() => localStorage.getItem('corvidel-ai-history')), null);
  assert.equal(await page.isDisabled('#settings-ai-withdraw'), true);
  await page.keyboard.press('Escape');

  await page.click('#sidebar-ai');
  await page.waitForFunction(() => !document.querySelector('#ai-consent').hidden);
  assert.equal(await page.locator('#ai-messages .ai-message').count(), 0);
  assert.equal(await page.isHidden('#ai-chat'), true);
  await session.close();
});

test('a file is sent only as it was shown: a change since shows the new text first', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  await service.reset();
  await setConsent(true);
  const folder = tempFolder('corvidel-page-zivi-');
  const file = path.join(folder, 'app.js');
  fs.writeFileSync(file, 'const password = "hunter2-secret";\nconsole.log(1);\n');
  const session = await openPage(browser);
  const { page } = session;
  await openPanel(session, engine);
  await page.waitForFunction(() => !document.querySelector('#ai-chat').hidden);
  await page.keyboard.press('Escape');
  await openLocal(page, folder);
  await page.locator('#local-list .file-item', { has: page.locator('.name-text', { hasText: /^app\.js$/ }) }).locator('.file-actions').click();
  await page.waitForFunction(() => document.querySelector('#item-dialog').open);
  await page.click('#item-zivi');
  await page.waitForFunction(() => document.querySelector('#zivi-file').dataset.state === 'ready');
  const first = await page.textContent('#zivi-file .zivi-file-text');
  assert.equal(first.includes('hunter2'), false);

  // The file changes between showing and sending: nothing leaves.
  fs.writeFileSync(file, 'console.log(2);\n');
  await page.click('#zivi-file-send');
  await page.waitForFunction(() => document.querySelector('#zivi-file .zivi-file-notice'));
  assert.equal(await page.textContent('#zivi-file .zivi-file-notice'), 'The file changed since you looked at it. Check the new text, then send again.');
  assert.deepEqual(await service.questions(), []);
  const second = await page.textContent('#zivi-file .zivi-file-text');
  assert.equal(second, 'console.log(2);\n');

  await page.fill('#zivi-file-question', 'What does it print?');
  await page.click('#zivi-file-send');
  await answered(page, 1);
  const [sent] = await service.questions();
  assert.deepEqual(sent.attachment, { name: 'app.js', language: 'js', text: second, truncated: false });
  assert.equal(sent.messages.at(-1).content, 'What does it print?');
  assert.equal(await page.textContent('#zivi-file-attached .zivi-file-chip'), 'Attached file:app.js');
  await session.close();
  fs.rmSync(folder, { recursive: true, force: true });
});

test('without a service the panel says it is not set up and offers the local model', async () => {
  const session = await openPage(browser);
  const { page } = session;
  await openPanel(session, bare);
  // Nothing else can answer either: the panel's note says so, once.
  await page.waitForFunction(() => !document.querySelector('#ai-unavailable').hidden);
  assert.match(await page.textContent('#ai-unavailable'), /Corvidel AI is not set up in this version/);
  assert.equal(await page.isHidden('#ai-error'), true);
  assert.equal(await page.isHidden('#ai-consent'), true);
  assert.equal(await page.isDisabled('#ai-send'), true);
  await page.click('#ai-unavailable-local');
  await page.waitForFunction(() => !document.querySelector('#ai-local').hidden);
  assert.equal(await page.evaluate(() => localStorage.getItem('corvidel-ai-source')), 'local');
  assert.equal(await page.isHidden('#ai-cloud'), true);
  await session.close();
});

test('Show as change opens the block against the file as it is, and Save writes it only while the file is unchanged', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  await service.reset();
  await setConsent(true);
  const folder = tempFolder('corvidel-page-zivi-');
  const file = path.join(folder, 'site.conf');
  fs.writeFileSync(file, 'server {\n  listen 80;\n  root /srv/old;\n  index index.html;\n}\n');
  await service.script({ '/v1/support/chat': [
    stream('Change the root:\n\n```nginx\n  listen 80;\n  root /srv/new;\n  index index.html;\n```\n'),
  ] });
  const session = await openPage(browser);
  const { page } = session;
  await openPanel(session, engine);
  await page.waitForFunction(() => !document.querySelector('#ai-chat').hidden);
  await page.keyboard.press('Escape');
  await openLocal(page, folder);
  await page.locator('#local-list .file-item', { has: page.locator('.name-text', { hasText: /^site\.conf$/ }) }).locator('.file-actions').click();
  await page.waitForFunction(() => document.querySelector('#item-dialog').open);
  await page.click('#item-zivi');
  await page.waitForFunction(() => document.querySelector('#zivi-file').dataset.state === 'ready');
  await page.click('#zivi-file-send');
  await answered(page, 1);

  await page.click('#ai-messages .zivi-change-button');
  await page.waitForFunction(() => document.querySelector('#diff-dialog').open && document.querySelector('#diff-dialog').dataset.zivi === 'true');
  assert.equal(await page.textContent('#diff-title'), "Zivi's change: site.conf");
  assert.equal(await page.textContent('#diff-summary'), 'Replaces lines 2–4 · +1 −1 lines');
  assert.equal(await page.isHidden('#diff-upload'), true);
  // The file changes after the change was shown: Save refuses and keeps it.
  const original = fs.readFileSync(file, 'utf8');
  fs.writeFileSync(file, 'server {\n  listen 8080;\n  root /srv/old;\n  index index.html;\n}\n');
  await page.click('#diff-zivi-save');
  await page.waitForFunction(() => document.querySelector('#text-conflict-dialog').open);
  assert.equal(await page.textContent('#text-conflict-dialog button[value="keep"]'), 'Back to the change');
  assert.equal(await page.isHidden('#text-conflict-dialog button[value="overwrite"]'), true);
  await page.click('#text-conflict-dialog button[value="keep"]');
  assert.equal(fs.readFileSync(file, 'utf8'), 'server {\n  listen 8080;\n  root /srv/old;\n  index index.html;\n}\n');

  // The file as Zivi read it again: Save writes the change.
  fs.writeFileSync(file, original);
  await page.click('#diff-zivi-save');
  await page.waitForFunction(() => !document.querySelector('#diff-dialog').open);
  assert.equal(fs.readFileSync(file, 'utf8'), 'server {\n  listen 80;\n  root /srv/new;\n  index index.html;\n}\n');
  assert.equal(await page.textContent('#ai-messages .zivi-change-note'), 'Saved the change to site.conf.');
  await session.close();
  fs.rmSync(folder, { recursive: true, force: true });
});

test('Explain more before consent waits for it, then sends only the event type, its code and its age', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  await service.reset();
  await setConsent(false);
  await service.script({ '/v1/support/chat': [stream('The server did not answer.')] });
  const session = await openPage(browser);
  const { page } = session;
  session.allow(/Failed to load resource/);
  await loadPage(session, engine);
  await quickConnect(page, { protocol: 'ftp', host: '127.0.0.1', user: 'kiwi', password: 'x', port: 1 });
  await page.waitForFunction(() => !document.querySelector('#zivi-badge').hidden);
  await page.evaluate(() => document.querySelector('#connect-dialog').open && document.querySelector('#connect-dialog').close());
  await page.click('#sidebar-ai');
  await page.click('#zivi-cards .zivi-card button.primary');
  await consent(page);
  await answered(page, 1);
  const [sent] = await service.questions();
  assert.equal(sent.messages.at(-1).content, 'Explain what happened and what I should do: Connection failed (FTP · FTP_CONNECTION)');
  assert.deepEqual(sent.codes, ['FTP_CONNECTION']);
  assert.equal(sent.events.length, 1);
  const [event] = sent.events;
  assert.deepEqual({ ...event, at: 0 }, { type: 'connect-failed', code: 'FTP_CONNECTION', count: 0, direction: '', protocol: 'ftp', at: 0 });
  assert.ok(Number.isInteger(event.at) && event.at >= 0 && event.at < 600, `age ${event.at}`);
  assert.equal(JSON.stringify(sent).includes('127.0.0.1'), false);
  await session.close();
});

// The item menu of one row of the local panel.
async function openItem(page, name) {
  await page.locator('#local-list .file-item', { has: page.locator('.name-text', { hasText: new RegExp(`^${name.replace(/[.]/g, '\\.')}$`) }) })
    .locator('.file-actions').click();
  await page.waitForFunction(() => document.querySelector('#item-dialog').open);
}

test('a link to a text file is read at its target; links to a folder or to nothing are not offered', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  await service.reset();
  await setConsent(true);
  await service.script({ '/v1/support/chat': [stream('It greets.')] });
  const elsewhere = tempFolder('corvidel-page-zivi-target-');
  fs.writeFileSync(path.join(elsewhere, 'greeting.txt'), 'hello from the target\n');
  fs.writeFileSync(path.join(elsewhere, '.env'), 'DB_PASSWORD=hunter2\n');
  const folder = tempFolder('corvidel-page-zivi-');
  fs.symlinkSync(path.join(elsewhere, 'greeting.txt'), path.join(folder, 'link.txt'));
  // The link's own name says nothing; the file it leads to is never sent.
  fs.symlinkSync(path.join(elsewhere, '.env'), path.join(folder, 'notes.txt'));
  fs.symlinkSync(elsewhere, path.join(folder, 'folder-link'));
  fs.symlinkSync(path.join(elsewhere, 'gone.txt'), path.join(folder, 'dangling.txt'));
  const session = await openPage(browser);
  const { page } = session;
  await openPanel(session, engine);
  await page.waitForFunction(() => !document.querySelector('#ai-chat').hidden);
  await page.keyboard.press('Escape');
  await openLocal(page, folder);

  // A link to a folder or to nothing has no item menu to offer it in.
  for (const name of ['folder-link', 'dangling.txt']) {
    const row = page.locator('#local-list .file-item', { has: page.locator('.name-text', { hasText: name }) });
    assert.equal(await row.count(), 1, name);
    assert.equal(await row.locator('.file-actions').count(), 0, name);
  }
  // Asked for a link itself, the engine refuses it rather than read through it.
  for (const name of ['link.txt', 'folder-link', 'dangling.txt']) {
    const answer = await engineRequest(engine, 'zivi-file-prepare', { side: 'local', path: folder, name, kind: 'file' });
    assert.equal(answer.error?.code, 'FILE_REQUIRED', name);
    assert.equal(answer.error.title, 'Choose a regular file');
  }

  await openItem(page, 'notes.txt');
  await page.click('#item-zivi');
  await page.waitForFunction(() => document.querySelector('#zivi-file').dataset.state === 'blocked');
  assert.equal(await page.textContent('#zivi-file h3'), 'Zivi never gets this file');
  await page.click('#zivi-file button');

  await openItem(page, 'link.txt');
  await page.click('#item-zivi');
  await page.waitForFunction(() => document.querySelector('#zivi-file').dataset.state === 'ready');
  assert.equal(await page.textContent('#zivi-file .zivi-file-text'), 'hello from the target\n');
  assert.match(await page.textContent('#zivi-file .zivi-file-head'), /^greeting\.txt · /);
  await page.click('#zivi-file-send');
  await answered(page, 1);
  const questions = await service.questions();
  assert.equal(questions.length, 1);
  assert.deepEqual(questions[0].attachment, { name: 'greeting.txt', language: 'text', text: 'hello from the target\n', truncated: false });
  assert.equal(JSON.stringify(questions).includes('hunter2'), false);
  await session.close();
  fs.rmSync(folder, { recursive: true, force: true });
  fs.rmSync(elsewhere, { recursive: true, force: true });
});

test('Summarize sends the last day of activity with whole ages, a future one as 0, and shows the summary', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  await service.reset();
  await setConsent(true);
  await service.script({ '/v1/support/chat': [stream('You connected twice; one upload failed.')] });
  const now = Date.parse('2026-03-04T10:00:00Z');
  const entry = (type, at, share = {}, local = {}) => ({ at, share: { type, ...share }, local });
  const log = [
    entry('connect-failed', now + 4500.25, { code: 'LOGIN_REJECTED', protocol: 'sftp' }),  // the clock moved back
    entry('transfer-failed', now - 1499.6, { code: 'SFTP_PERMISSION_DENIED', count: 1, direction: 'upload', protocol: 'sftp' },
      { server: 'Shop server', bytes: 2048, problem: { code: 'SFTP_PERMISSION_DENIED', title: 'No access to /srv/shop' } }),
    entry('connect-ok', now - 86_399_600, { protocol: 'sftp' }),  // just within the day: rounds to 86,400
    entry('connect-ok', now - 86_400_500, { protocol: 'ftp' }),  // just over a day ago: left out
  ];
  const session = await openPage(browser);
  const { page } = session;
  await page.clock.setFixedTime(now);
  await session.context.addInitScript((stored) => {
    if (!sessionStorage.getItem('corvidel-zivi-events')) sessionStorage.setItem('corvidel-zivi-events', stored);
  }, JSON.stringify(log));
  await openPanel(session, engine);
  await page.click('#zivi-view-activity');
  await page.waitForFunction(() => document.querySelectorAll('#zivi-timeline li').length === 4);
  await page.click('#zivi-summarize');
  await answered(page, 1);

  const [sent] = await service.questions();
  assert.equal(sent.messages.at(-1).content,
    'Summarize what I have done in Corvidel, from 3 events, and point out anything I should look at.');
  assert.deepEqual(sent.events, [
    { type: 'connect-failed', code: 'LOGIN_REJECTED', count: 0, direction: '', protocol: 'sftp', at: 0 },
    { type: 'transfer-failed', code: 'SFTP_PERMISSION_DENIED', count: 1, direction: 'upload', protocol: 'sftp', at: 1 },
    { type: 'connect-ok', code: '', count: 0, direction: '', protocol: 'sftp', at: 86_400 },
  ]);
  assert.deepEqual(sent.codes, ['LOGIN_REJECTED', 'SFTP_PERMISSION_DENIED']);
  assert.equal(/Shop server|srv\/shop|2048/.test(JSON.stringify(sent)), false);
  assert.equal(await page.textContent('#ai-messages .ai-assistant .ai-text'), 'You connected twice; one upload failed.');
  await session.close();
});

test('Stop pressed while the chat is starting ends it stopped, with no answer shown', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  await service.reset();
  await setConsent(true);
  // Unless it is stopped, the service answers after a while and then holds.
  await service.script({ '/v1/support/chat': [{ ...stream('Too late.'), headerDelayMs: 1500, hold: 30 }] });
  const session = await openPage(browser);
  const { page } = session;
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let starting;
  const started = new Promise((resolve) => { starting = resolve; });
  await page.route('**/api', async (route) => {
    if (JSON.parse(route.request().postData() || '{}').action === 'ai-cloud-chat') {
      starting();
      await held;
    }
    await route.continue();
  });
  await openPanel(session, engine);
  await page.waitForFunction(() => !document.querySelector('#ai-chat').hidden && !document.querySelector('#ai-send').disabled);
  await ask(page, 'Why is my upload slow?');
  await started;
  await page.click('#ai-stop');
  assert.equal(await page.isDisabled('#ai-stop'), true);
  release();

  await page.waitForFunction(() => document.querySelector('#ai-status').textContent === 'The answer was stopped.');
  assert.equal(await page.isVisible('#ai-send'), true);
  assert.equal(await page.locator('#ai-messages .ai-assistant').count(), 0);
  assert.equal(await page.textContent('#ai-messages .ai-user .ai-text'), 'Why is my upload slow?');
  await session.close();
});

test('a rate-limited question says when to ask again', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  await service.reset();
  await setConsent(true);
  await service.script({ '/v1/support/chat': [{
    status: 429, headers: [['Content-Type', 'application/json'], ['Retry-After', '120']],
    chunks: ['{"error":{"code":"rate_limited","message":"slow down"}}'],
  }] });
  const now = Date.parse('2026-03-04T10:00:00Z');
  const session = await openPage(browser);
  const { page } = session;
  await page.clock.setFixedTime(now);
  await openPanel(session, engine);
  await page.waitForFunction(() => !document.querySelector('#ai-chat').hidden && !document.querySelector('#ai-send').disabled);
  await ask(page, 'Hello?');
  await page.waitForFunction(() => document.querySelector('#ai-error .ai-retry'));
  assert.match(await page.textContent('#ai-error'), /Corvidel AI has had many questions from this computer/);
  const at = await page.evaluate((time) => new Intl.DateTimeFormat('en-US', { timeStyle: 'medium' }).format(time), now + 120_000);
  assert.equal(await page.textContent('#ai-error .ai-retry'), `You can ask again at ${at}.`);
  assert.equal(await page.locator('#ai-messages .ai-assistant').count(), 0);
  await session.close();
});
