// Steps of the queue's page tests against the real engine and the tests'
// private sshd: one browser and sshd per test file and an engine per test
// (the rig), a connection made through the connect dialog, folders opened in
// both panels, items sent with the Transfer button, and waits for a job's
// status.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, giveFolderToKeyUser, loadPage, openPage, openRemote, shareEngineBrowserAndSSHD, testServerFolder, waitStatus,
  waitUntil,
} from './harness.mjs';

// Registers the file's hooks; the rig holds the browser and sshd once
// `before` has run (no sshd: the tests skip, see peerMissing), and each
// test's own engine while it runs: a queue the last test's page saved late
// never shows in the next one.
export const queueRig = () => shareEngineBrowserAndSSHD('corvidel-queue-', { enginePerTest: true });

export const giveToKeyUser = (rig, item) => giveFolderToKeyUser(rig.sshd, item);

// A server folder; `owned` lets the key user write into it.
export const serverFolder = (rig, owned) => testServerFolder(rig.sshd, owned);

export const connect = (rig, page, port) => connectTestServer(page, rig.engine, rig.sshd, port);

export { openRemote, waitStatus };

// Selects the named row of a panel and presses Transfer.
export async function send(page, side, name) {
  await page.click('#files-nav');
  const row = page.locator(`#${side}-list .file-item`, { has: page.locator('.name-text', { hasText: name }) });
  await row.locator('.file-select').check();
  await page.click('#transfer');
}

export const sendLocal = (page, name) => send(page, 'local', name);

export const cardStatus = (page, id) => page.textContent(`#history .job[data-id="${id}"] .job-status`);

// Stops a running job once the relay holds its transfer, and lets the relay
// go on after the job shows Cancelled.
export async function stopHeldJob(rig, page, id) {
  const stop = `#history .job[data-id="${id}"] button[data-role="stop"]`;
  await rig.sshd.relay('wait-paused');
  await page.waitForSelector(`${stop}:not([disabled])`, { timeout: 60000 });
  await page.click(stop);
  await waitStatus(page, id, 'Cancelled');
  await rig.sshd.relay('resume');
}

// The labels of a job's buttons, in order.
export const jobButtons = (page, id) =>
  page.$$eval(`#history .job[data-id="${id}"] .job-actions button`, (nodes) => nodes.map((n) => n.textContent));

export async function waitSaved(rig, check) {
  const file = path.join(rig.engine.data, 'queue.json');
  await waitUntil(() => {
    const text = fs.readFileSync(file, 'utf8');
    assert.ok(check(JSON.parse(text)), text);
  }, 'the saved queue to match');
}

// A page on the test's new engine (an empty queue), its first tab connected
// to the test server.
export async function pageWithConnection(rig, port = rig.sshd.port) {
  const session = await openPage(rig.browser);
  await loadPage(session, rig.engine);
  await connect(rig, session.page, port);
  return session;
}
