// Steps of the queue's page tests against the real engine and the tests'
// private sshd: one engine, browser and sshd per test file (the rig), a
// connection made through the connect dialog, folders opened in both panels,
// items sent with the Transfer button, and waits for a job's status.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, loadPage, openPage, startEngine, startSSHD, tempFolder, waitConnected } from './harness.mjs';

// Registers the file's hooks; the rig holds the engine, browser and sshd
// once `before` has run (no sshd: nothing else starts, see peerMissing).
export function queueRig() {
  const rig = { engine: null, browser: null, sshd: null };
  before(async () => {
    rig.sshd = await startSSHD();
    if (!rig.sshd) return;
    rig.engine = await startEngine();
    rig.browser = await launchBrowser();
    // Trust the server's key, directly and through the relay, as a first visit would have.
    pin(rig, rig.sshd.port);
    pin(rig, rig.sshd.relayPort);
  });
  after(async () => {
    await rig.browser?.close();
    rig.engine?.stop();
    rig.sshd?.stop();
  });
  return rig;
}

function pin(rig, port) {
  const endpoint = `[127.0.0.1]:${port}`;
  const name = `host-${crypto.createHash('sha256').update(endpoint).digest('hex')}`;
  const key = rig.sshd.hostKeyLine.slice(rig.sshd.hostKeyLine.indexOf(' '));
  fs.writeFileSync(path.join(rig.engine.data, name), `${endpoint}${key}\n`, { mode: 0o600 });
}

export function giveToKeyUser(rig, item) {
  const uid = Number(execFileSync('id', ['-u', rig.sshd.keyUser], { encoding: 'utf8' }));
  const gid = Number(execFileSync('id', ['-g', rig.sshd.keyUser], { encoding: 'utf8' }));
  fs.chownSync(item, uid, gid);
}

// A server folder; `owned` lets the key user write into it.
export function serverFolder(rig, owned) {
  const folder = tempFolder('corvidel-queue-server-');
  fs.chmodSync(folder, 0o755);
  if (owned) giveToKeyUser(rig, folder);
  return folder;
}

const serverName = (port) => `Test server ${port}`;

function savedNames(rig) {
  try {
    return JSON.parse(fs.readFileSync(path.join(rig.engine.data, 'sites.json'), 'utf8')).sites.map((site) => site.name);
  } catch {
    return [];  // nothing saved yet
  }
}

// Connects the first tab as a user would: the server is added in the connect
// dialog with the key user's key file the first time, and opened from the
// saved servers after that. Its key is pinned, so no fingerprint review comes.
export async function connect(rig, page, port) {
  const { sshd } = rig;
  const name = serverName(port);
  await page.waitForFunction(() => !document.querySelector('#quick-connect').inert);
  await page.click('#connect-open');
  if (savedNames(rig).includes(name)) {
    // The list fills once the saved servers have loaded.
    await page.click(`#site-list .site-open:has(.site-name:text-is("${name}"))`);
  } else {
    if (await page.isHidden('#connect-form')) await page.click('#add-site');
    await page.fill('#connect-form [name="name"]', name);
    await page.fill('#connect-form [name="host"]', '127.0.0.1');
    await page.fill('#connect-form [name="user"]', sshd.keyUser);
    await page.click('#server-advanced summary');
    await page.fill('#connect-form [name="port"]', String(port));
    await page.fill('#connect-form [name="key"]', sshd.clientKey);
    await page.click('#connect-submit');
  }
  try {
    await waitConnected(page, `${sshd.keyUser}@127.0.0.1`);
  } catch (error) {
    const shown = await page.$eval('#connection-result', (n) => n.innerText);
    throw new Error(`the test server did not connect: ${shown}`, { cause: error });
  }
}

export async function openRemote(page, folder) {
  await page.fill('#remote-input', folder);
  await page.press('#remote-input', 'Enter');
  await page.waitForFunction((wanted) => {
    const tab = document.querySelector('#remote-tabs [aria-selected="true"]');
    return !document.querySelector('#remote-list').hasAttribute('aria-busy') && tab && tab.title === wanted;
  }, folder);
}

// Selects the named row of a panel and presses Transfer.
export async function send(page, side, name) {
  await page.click('#files-nav');
  const row = page.locator(`#${side}-list .file-item`, { has: page.locator('.name-text', { hasText: name }) });
  await row.locator('.file-select').check();
  await page.click('#transfer');
}

export const sendLocal = (page, name) => send(page, 'local', name);

export const cardStatus = (page, id) => page.textContent(`#history .job[data-id="${id}"] .job-status`);

export async function waitStatus(page, id, status) {
  try {
    await page.waitForFunction(([jobId, wanted]) => {
      const node = document.querySelector(`#history .job[data-id="${jobId}"] .job-status`);
      return node && node.textContent === wanted;
    }, [String(id), status], { timeout: 60000 });
  } catch (error) {
    const shown = await page.$$eval('#history .job', (nodes) => nodes.map((n) => n.innerText));
    const problem = await page.$eval('#notice', (n) => n.innerText);
    throw new Error(`job ${id} never became ${status}: ${JSON.stringify(shown)} notice: ${problem}`, { cause: error });
  }
}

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
export async function pageWithConnection(rig, port = rig.sshd.port) {
  fs.writeFileSync(path.join(rig.engine.data, 'queue.json'), '[]', { mode: 0o600 });
  const session = await openPage(rig.browser);
  await loadPage(session, rig.engine);
  await connect(rig, session.page, port);
  return session;
}
