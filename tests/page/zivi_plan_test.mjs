// Zivi's plans in the page, against the real engine pinned to the stand-in
// service and the tests' private sshd: the task becomes a card after Zivi's
// answer, and Show plan puts only what the plan's patterns pick into the
// queue, paused; nothing is transferred before Resume queue.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import {
  connectTestServer, engineRequest, launchBrowser, loadPage, openLocal, openPage, openRemote, peerMissing, pinHostKey,
  startEngine, startSSHD, tempFolder, testServerFolder,
} from './harness.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
let service = null;
let control = '';
let engine;
let browser;
let sshd;

before(async () => {
  const child = spawn('/usr/bin/python3', [path.join(sourceDir, 'tests', 'peers', 'ai_cloud_server.py')], { stdio: ['ignore', 'pipe', 'pipe'] });
  const line = await new Promise((resolve) => {
    child.once('error', () => resolve(null));
    child.once('exit', () => resolve(null));
    readline.createInterface({ input: child.stdout }).once('line', resolve);
  });
  if (line) {
    service = { ...JSON.parse(line), child };
    control = `http://127.0.0.1:${service.controlPort}`;
  }
  sshd = await startSSHD();
  const data = tempFolder('corvidel-page-data-');
  if (service) {
    fs.writeFileSync(path.join(data, 'settings.json'),
      JSON.stringify({ aiCloudServer: { base: `https://127.0.0.1:${service.port}`, pin: service.pin } }));
  }
  engine = await startEngine({ data });
  if (sshd) pinHostKey(engine, sshd, sshd.port);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  engine?.stop();
  sshd?.stop();
  service?.child.kill();
});

// Zivi answers `plan`; a page with `files` in a local folder and an empty
// server folder asks for a plan and gets its card.
async function planCard(plan, files, question) {
  await engineRequest(engine, 'ai-cloud-consent', { consent: true });
  await fetch(`${control}/_script`, { method: 'POST', body: JSON.stringify({ '/v1/support/plan': [{ status: 200, headers: [['Content-Type', 'application/json']], chunks: [JSON.stringify({ plan })] }] }) });
  const local = tempFolder('corvidel-page-plan-');
  for (const name of files) {
    fs.mkdirSync(path.dirname(path.join(local, name)), { recursive: true });
    fs.writeFileSync(path.join(local, name), name);
  }
  const remote = testServerFolder(sshd, true);
  const session = await openPage(browser);
  const { page } = session;
  session.allow(/Failed to load resource/);
  await loadPage(session, engine);
  await openLocal(page, local);
  await connectTestServer(page, engine, sshd);
  await openRemote(page, remote);
  await page.click('#sidebar-ai');
  await page.waitForFunction(() => !document.querySelector('#ai-chat').hidden && !document.querySelector('#zivi-plan-make').disabled);
  await page.fill('#ai-question', question);
  await page.click('#zivi-plan-make');
  await page.waitForFunction(() => document.querySelector('#ai-messages .zivi-plan-card'));
  return { session, page, card: page.locator('#ai-messages .zivi-plan-card'), local, remote };
}

test('a plan becomes a card, and Show plan queues only what its patterns pick, paused', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const plan = { action: 'upload', from: '.', to: '.', include: [], exclude: ['*.map'], deleteExtra: false, explanation: 'Uploads the folder without source maps.' };
  const { session, page, card, local, remote } = await planCard(plan, ['index.html', 'app.js', 'app.js.map'], 'upload everything without .map files');
  assert.equal(await card.locator('h4').textContent(), "Zivi's plan: Upload");
  assert.deepEqual(await card.locator('dd').allTextContents(), [`This computer: ${local}`, `Server: ${remote}`, 'Without *.map']);
  assert.equal(await page.textContent('#ai-live'), "Zivi's plan is ready: Uploads the folder without source maps.");

  await card.locator('.zivi-plan-show').click();
  await page.waitForFunction(() => /In the queue, paused/.test(document.querySelector('#ai-messages .zivi-plan-status')?.textContent || ''));
  assert.equal(await card.locator('.zivi-plan-status').textContent(), 'In the queue, paused: 2. Check them under Transfers, then choose Resume queue to start.');
  assert.deepEqual(fs.readdirSync(remote), []);
  await session.close();
  fs.rmSync(local, { recursive: true, force: true });
  fs.rmSync(remote, { recursive: true, force: true });
});

test('an update plan opens in Compare folders: rows the patterns leave out are kept, and only its own Apply runs it', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const plan = { action: 'sync-upload', from: '.', to: '.', include: ['*.html'], exclude: ['*.map'], deleteExtra: false, explanation: 'Updates the pages on the server.' };
  const files = ['index.html', 'app.js', 'app.js.map', 'pages/about.html', 'pages/about.js.map', 'assets/logo.txt'];
  const { session, page, card, local, remote } = await planCard(plan, files, 'update the html pages on the server');
  assert.equal(await card.locator('h4').textContent(), "Zivi's plan: Update the server");
  assert.deepEqual(await card.locator('dd').allTextContents(), [`This computer: ${local}`, `Server: ${remote}`, 'Only *.html · Without *.map']);

  await card.locator('.zivi-plan-show').click();
  await page.waitForFunction(() => /update plan is open/.test(document.querySelector('#ai-messages .zivi-plan-status')?.textContent || ''));
  assert.equal(await card.locator('.zivi-plan-status').textContent(), 'The update plan is open. Nothing changes until you apply it.');
  assert.equal(await page.evaluate(() => document.querySelector('#compare-dialog').open), true);
  assert.equal(await page.inputValue('#compare-view'), 'upload');
  assert.equal(await page.textContent('#compare-hint'), "Zivi's plan: Updates the pages on the server. Check the rows, then apply the plan yourself.");
  const rows = await page.$$eval('#compare-rows tr', (lines) => lines.map((line) =>
    [line.querySelector('th').textContent, line.dataset.status, line.querySelector('.compare-result').textContent]));
  const byName = Object.fromEntries(rows.map(([name, action, result]) => [name, [action, result]]));
  assert.deepEqual(Object.keys(byName).sort(), ['app.js', 'assets', 'assets/logo.txt', 'index.html', 'pages', 'pages/about.html']);
  for (const name of ['app.js', 'assets', 'assets/logo.txt']) {
    assert.equal(byName[name][0], 'keep', name);
    assert.match(byName[name][1], /· Left out by Zivi's plan$/, name);
  }
  for (const name of ['index.html', 'pages/about.html']) assert.equal(byName[name][0], 'create-file', name);
  assert.equal(byName.pages[0], 'create-folder');

  // The plan's confirmation steps are open; nothing ran before Apply.
  await page.waitForFunction(() => !document.querySelector('#plan-panel').hidden);
  assert.match(await page.textContent('#plan-step-text'), /^1 folder to create · 2 files to create · 0 files to replace\./);
  assert.deepEqual(fs.readdirSync(remote), []);
  // Applied, it copies only what the plan keeps in.
  await page.click('#plan-next');
  await page.waitForFunction(() => document.querySelector('#plan-back').textContent === 'Done');
  assert.equal(await page.textContent('#plan-step-title'), 'Update applied');
  assert.deepEqual(fs.readdirSync(remote).sort(), ['index.html', 'pages']);
  assert.deepEqual(fs.readdirSync(path.join(remote, 'pages')), ['about.html']);
  await session.close();
  fs.rmSync(local, { recursive: true, force: true });
  fs.rmSync(remote, { recursive: true, force: true });
});
