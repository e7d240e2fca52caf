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

test('a plan becomes a card, and Show plan queues only what its patterns pick, paused', async (t) => {
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  await engineRequest(engine, 'ai-cloud-consent', { consent: true });
  const plan = { action: 'upload', from: '.', to: '.', include: [], exclude: ['*.map'], deleteExtra: false, explanation: 'Uploads the folder without source maps.' };
  await fetch(`${control}/_script`, { method: 'POST', body: JSON.stringify({ '/v1/support/plan': [{ status: 200, headers: [['Content-Type', 'application/json']], chunks: [JSON.stringify({ plan })] }] }) });
  const local = tempFolder('corvidel-page-plan-');
  for (const name of ['index.html', 'app.js', 'app.js.map']) fs.writeFileSync(path.join(local, name), name);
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
  await page.fill('#ai-question', 'upload everything without .map files');
  await page.click('#zivi-plan-make');
  await page.waitForFunction(() => document.querySelector('#ai-messages .zivi-plan-card'));
  const card = page.locator('#ai-messages .zivi-plan-card');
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
