// The queue running real transfers: the page, the real engine and the
// tests' private sshd. Files are selected and sent with the Transfer button;
// a destination that exists fails and is replaced through the Replace
// dialog; a refused upload is retried once the folder lets it in; a reload
// keeps the finished queue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openLocal, peerMissing, tempFolder, waitUntil } from './harness.mjs';
import * as q from './queue_helpers.mjs';

const rig = q.queueRig();
const cardStatus = q.cardStatus;
const openRemote = q.openRemote;
const sendLocal = q.sendLocal;
const waitStatus = q.waitStatus;
const serverFolder = (owned) => q.serverFolder(rig, owned);
const giveToKeyUser = (folder) => q.giveToKeyUser(rig, folder);
const waitSaved = (check) => q.waitSaved(rig, check);
const pageWithConnection = (port = rig.sshd.port) => q.pageWithConnection(rig, port);

test('files sent with the Transfer button arrive, and an existing one is replaced only when confirmed', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'needs root and sshd');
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
  const saved = JSON.parse(fs.readFileSync(path.join(rig.engine.data, 'queue.json'), 'utf8'));
  assert.equal(JSON.stringify(saved).includes('overwrite'), false);
  await page.reload();
  await page.click('#transfers-nav');
  await page.waitForSelector('#history .job');
  assert.equal(await page.textContent('#queue-summary'), '2 complete');
  session.assertClean();
  await session.close();
});

test('a refused upload fails, and Retry sends it again once the folder lets it in', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'needs root and sshd');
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
  if (!rig.sshd) return peerMissing(t, 'needs root and sshd');
  const here = tempFolder('corvidel-queue-local-');
  fs.writeFileSync(path.join(here, 'large.bin'), crypto.randomBytes(8 * 1024 * 1024));
  const there = serverFolder(true);
  const session = await pageWithConnection(rig.sshd.relayPort);
  const { page } = session;
  await openLocal(page, here);
  await openRemote(page, there);

  // The relay holds the connection once part of the file went through, so
  // the transfer is caught midway whatever the machine's speed.
  await rig.sshd.relay('pause-after 1000000');
  await sendLocal(page, 'large.bin');
  const stop = '#history .job[data-id="1"] button[data-role="stop"]';
  await rig.sshd.relay('wait-paused');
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

  // The progress poll redraws the card while the button is held down; the
  // click must still reach the button.
  const bar = await page.$('#history .job[data-id="1"] .job-progress');
  await page.hover(stop);
  await page.mouse.down();
  await page.waitForFunction((old) => !old.isConnected, bar, { timeout: 60000 });
  await page.mouse.up();
  // The click reached the button: it says so until the stop ends the job. A
  // refused stop shows its problem in the notice box, read here for the failure.
  await waitUntil(async () => {
    const shown = (await page.textContent(stop).catch(() => null)) ?? '(no stop button)';
    const status = await cardStatus(page, 1);
    const said = ((await page.textContent('#notice').catch(() => '')) || '').trim();
    assert.ok(shown === 'Stopping…' || status === 'Cancelled', `button "${shown}", card "${status}", notice "${said}"`);
  }, 'the stop to reach the transfer');
  await waitStatus(page, 1, 'Cancelled');
  await rig.sshd.relay('resume');
  assert.equal(await page.textContent('#transfer-status'), 'large.bin: Cancelled.');
  // Nothing of the stopped upload took the file's name.
  assert.equal(fs.existsSync(path.join(there, 'large.bin')), false);
  session.assertClean();
  await session.close();
});
