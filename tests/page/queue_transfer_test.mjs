// The queue running real transfers: the page, the real engine and the
// tests' private sshd. Files are selected and sent with the Transfer button;
// a destination that exists fails and is replaced through the Replace
// dialog; a refused upload is retried once the folder lets it in; a reload
// keeps the finished queue.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, giveFolderToKeyUser, launchBrowser, loadPage, openLocal, openPage, openRemote, peerMissing, pinHostKey,
  startEngine, startSSHD, tempFolder, testServerFolder, waitStatus,
} from './harness.mjs';

let engine;
let browser;
let sshd;

const pin = (port) => pinHostKey(engine, sshd, port);
const serverFolder = (owned) => testServerFolder(sshd, owned);
const giveToKeyUser = (folder) => giveFolderToKeyUser(sshd, folder);
const connect = (page, port) => connectTestServer(page, engine, sshd, port);

before(async () => {
  sshd = await startSSHD();
  if (!sshd) return;
  engine = await startEngine();
  browser = await launchBrowser();
  // Trust the server's key, directly and through the relay, as a first visit would have.
  pin(sshd.port);
  pin(sshd.relayPort);
});

after(async () => {
  await browser?.close();
  engine?.stop();
  sshd?.stop();
});

async function sendLocal(page, name) {
  await page.click('#files-nav');
  const row = page.locator('#local-list .file-item', { has: page.locator('.name-text', { hasText: name }) });
  await row.locator('.file-select').check();
  await page.click('#transfer');
}

const cardStatus = (page, id) => page.textContent(`#history .job[data-id="${id}"] .job-status`);

async function waitSaved(check) {
  const file = path.join(engine.data, 'queue.json');
  for (let i = 0; i < 200; i += 1) {
    try {
      if (check(JSON.parse(fs.readFileSync(file, 'utf8')))) return;
    } catch {
      // not written yet
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`the saved queue never matched: ${fs.readFileSync(file, 'utf8')}`);
}

// A page on an empty queue, its first tab connected to the test server.
async function pageWithConnection(port = sshd.port) {
  fs.writeFileSync(path.join(engine.data, 'queue.json'), '[]', { mode: 0o600 });
  const session = await openPage(browser);
  await loadPage(session, engine);
  await connect(session.page, port);
  return session;
}

test('files sent with the Transfer button arrive, and an existing one is replaced only when confirmed', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const here = tempFolder('corvidel-queue-local-');
  fs.writeFileSync(path.join(here, 'notes.txt'), 'first version\n');
  const there = serverFolder(true);
  const session = await pageWithConnection();
  const { page } = session;
  await openLocal(page, here);
  await openRemote(page, there);

  await sendLocal(page, 'notes.txt');
  await waitStatus(page, 1, 'Complete');
  assert.equal(fs.readFileSync(path.join(there, 'notes.txt'), 'utf8'), 'first version\n');
  assert.equal(await page.textContent('#history .job[data-id="1"] .job-note'), '14 B transferred');
  assert.equal(await page.textContent('#history .job[data-id="1"] .job-line'), `Upload · ${there}/notes.txt`);
  assert.equal(await page.textContent('#transfer-status'), 'notes.txt: Complete.');
  assert.equal(await page.textContent('#queue-summary'), '1 complete');

  // The same name again: the server's file is kept and the job offers Replace.
  fs.writeFileSync(path.join(here, 'notes.txt'), 'second version, longer\n');
  await sendLocal(page, 'notes.txt');
  await waitStatus(page, 2, 'Failed');
  const labels = await page.$$eval('#history .job[data-id="2"] .job-actions button', (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(labels, ['Replace…', 'Back to files', 'Remove from list']);
  assert.equal(fs.readFileSync(path.join(there, 'notes.txt'), 'utf8'), 'first version\n');

  // Keeping the existing file changes nothing.
  await page.click('#history .job[data-id="2"] button[data-role="replace"]');
  assert.equal(await page.textContent('#replace-title'), 'Replace existing file?');
  assert.equal(await page.textContent('#replace-destination'), `${there}/notes.txt`);
  await page.click('#replace-keep');
  assert.equal(await cardStatus(page, 2), 'Failed');

  await page.click('#history .job[data-id="2"] button[data-role="replace"]');
  await page.click('#replace-confirm');
  await waitStatus(page, 2, 'Complete');
  assert.equal(fs.readFileSync(path.join(there, 'notes.txt'), 'utf8'), 'second version, longer\n');
  // The replaced job moved to the end of the queue.
  assert.deepEqual(await page.$$eval('#history .job', (nodes) => nodes.map((n) => n.dataset.id)), ['1', '2']);

  // The saved queue holds the finished jobs, without the run's flags, and a
  // reload shows them again.
  await waitSaved((jobs) => jobs.length === 2 && jobs.every((j) => j.status === 'Complete'));
  const saved = JSON.parse(fs.readFileSync(path.join(engine.data, 'queue.json'), 'utf8'));
  assert.equal(JSON.stringify(saved).includes('overwrite'), false);
  await page.reload();
  await page.click('#transfers-nav');
  await page.waitForSelector('#history .job');
  assert.equal(await page.textContent('#queue-summary'), '2 complete');
  session.assertClean();
  await session.close();
});

test('a refused upload fails, and Retry sends it again once the folder lets it in', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const here = tempFolder('corvidel-queue-local-');
  fs.writeFileSync(path.join(here, 'data.bin'), crypto.randomBytes(300000));
  const there = serverFolder(false);
  const session = await pageWithConnection();
  const { page } = session;
  await openLocal(page, here);
  await openRemote(page, there);

  await sendLocal(page, 'data.bin');
  await waitStatus(page, 1, 'Failed');
  assert.equal(fs.existsSync(path.join(there, 'data.bin')), false);
  const retry = '#history .job[data-id="1"] button[data-role="retry"]';
  assert.equal(await page.textContent(retry), 'Retry transfer');

  giveToKeyUser(there);
  await page.click(retry);
  await waitStatus(page, 1, 'Complete');
  assert.deepEqual(fs.readFileSync(path.join(there, 'data.bin')), fs.readFileSync(path.join(here, 'data.bin')));
  assert.equal(await page.textContent('#history .job[data-id="1"] .job-note'), '293.0 KB transferred');
  session.assertClean();
  await session.close();
});

test('a running transfer shows its progress and stops on request', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const here = tempFolder('corvidel-queue-local-');
  fs.writeFileSync(path.join(here, 'large.bin'), crypto.randomBytes(8 * 1024 * 1024));
  const there = serverFolder(true);
  const session = await pageWithConnection(sshd.relayPort);
  const { page } = session;
  await openLocal(page, here);
  await openRemote(page, there);

  // The relay holds the connection once part of the file went through, so
  // the transfer is caught midway whatever the machine's speed.
  await sshd.relay('pause-after 1000000');
  await sendLocal(page, 'large.bin');
  const stop = '#history .job[data-id="1"] button[data-role="stop"]';
  await page.waitForSelector(`${stop}:not([disabled])`, { timeout: 60000 });
  assert.equal(await cardStatus(page, 1), 'Transferring');
  // The first progress may come before the size is known; the size follows.
  await page.waitForFunction(() => / of 8\.0 MB/.test(document.querySelector('#history .job[data-id="1"] .job-progress-text')?.textContent || ''),
    null, { timeout: 60000 });
  assert.match(await page.textContent('#history .job[data-id="1"] .job-progress-text'), /^[0-9.,]+ (B|KB|MB) of 8\.0 MB · \d+%/);
  assert.equal(await page.getAttribute('#history .job[data-id="1"] progress', 'aria-label'), 'Transfer progress for large.bin');
  assert.equal(await page.getAttribute(stop, 'aria-label'), 'Stop transfer: large.bin');
  assert.equal(await page.textContent('#queue-summary'), '1 active');
  assert.equal(await page.textContent('#count'), '1');

  await page.click(stop);
  assert.equal(await page.textContent(stop), 'Stopping…');
  await waitStatus(page, 1, 'Cancelled');
  await sshd.relay('resume');
  assert.equal(await page.textContent('#transfer-status'), 'large.bin: Cancelled.');
  // Nothing of the stopped upload took the file's name.
  assert.equal(fs.existsSync(path.join(there, 'large.bin')), false);
  session.assertClean();
  await session.close();
});
