// Duplicate, Copy to… and Move… in the item dialog on both sides, and Copy
// to another server… queueing a copy between two tabs that completes,
// against the real engine and the tests' private sshd.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, giveFolderToKeyUser, loadPage, openLocal, openPage, openRemote, peerMissing, rowNames,
  shareEngineBrowserAndSSHD, testServerFolder, waitStatus,
} from './harness.mjs';

const shared = shareEngineBrowserAndSSHD('corvidel-page-copies-');

// A folder of this computer, or (owned) one on the server that the key user
// owns; server folders lie where that user can reach them and are removed
// by the test.
const serverFolders = [];
after(() => {
  for (const folder of serverFolders) fs.rmSync(folder, { recursive: true, force: true });
});

function folderWith(name, files, owned = false) {
  let folder = path.join(shared.root, name);
  if (owned) {
    folder = testServerFolder(shared.sshd, true);
    serverFolders.push(folder);
  } else {
    fs.mkdirSync(folder, { mode: 0o755 });
  }
  for (const [item, body] of Object.entries(files)) {
    const at = path.join(folder, item);
    if (body === null) fs.mkdirSync(at, { mode: 0o755 });
    else fs.writeFileSync(at, body);
    if (owned) giveFolderToKeyUser(shared.sshd, at);
  }
  fs.chmodSync(folder, 0o755);
  if (owned) giveFolderToKeyUser(shared.sshd, folder);
  return folder;
}

const row = (page, side, name) => page.locator(`#${side}-list .file-item`, { has: page.locator('.name-text', { hasText: new RegExp(`^${name}$`) }) });

async function openActions(page, side, name) {
  await row(page, side, name).locator('.file-actions').click();
  await page.waitForFunction(() => document.querySelector('#item-dialog').open);
}

const status = (page, text) => page.waitForFunction((wanted) => document.querySelector('#folder-status').textContent === wanted, text);

// Duplicate, Copy to… into a subfolder picked in the list, and Move… into it.
async function copyAndMove(page, side, folder) {
  await openActions(page, side, 'notes.txt');
  await page.click('#item-duplicate');
  await status(page, 'Duplicated notes.txt as notes copy.txt.');
  assert.ok((await rowNames(page, side)).includes('notes copy.txt'));

  await openActions(page, side, 'notes.txt');
  await page.click('#item-copy-to');
  await page.waitForFunction(() => document.querySelector('#copy-dialog').open
    && document.querySelectorAll('#copy-folders button').length > 0);
  await page.click('#copy-folders button:text-is("sub")');
  await page.waitForFunction((wanted) => document.querySelector('#copy-destination').value === wanted, `${folder}/sub`);
  await page.click('#copy-submit');
  await page.waitForFunction(() => !document.querySelector('#copy-dialog').open);
  assert.equal(await page.textContent('#folder-status'), `Copied 1 item to ${folder}/sub.`);
  assert.equal(fs.readFileSync(path.join(folder, 'sub', 'notes.txt'), 'utf8'), 'n');

  await openActions(page, side, 'move-me.txt');
  await page.click('#item-move');
  await page.fill('#item-destination', `${folder}/sub`);
  await page.click('#item-submit');
  await status(page, `Moved move-me.txt to ${folder}/sub`);
  assert.ok(fs.existsSync(path.join(folder, 'sub', 'move-me.txt')));
  assert.ok(!(await rowNames(page, side)).includes('move-me.txt'));
}

test('duplicate, copy to and move on this computer and on the server', async (t) => {
  if (!shared.sshd) return peerMissing(t, 'needs root and sshd');
  const here = folderWith('here', { 'notes.txt': 'n', 'move-me.txt': 'm', sub: null });
  const there = folderWith('there', { 'notes.txt': 'n', 'move-me.txt': 'm', sub: null }, true);
  const session = await openPage(shared.browser);
  const { page } = session;
  try {
    await loadPage(session, shared.engine);
    await openLocal(page, here);
    await copyAndMove(page, 'local', here);

    await connectTestServer(page, shared.engine, shared.sshd);
    await openRemote(page, there);
    await copyAndMove(page, 'remote', there);
    // A server folder is neither duplicated nor copied.
    await openActions(page, 'remote', 'sub');
    assert.equal(await page.isHidden('#item-duplicate'), true);
    assert.equal(await page.isHidden('#item-copy-to'), true);
  } finally {
    await session.context.close();
  }
});

test('copy to another server queues a copy between two tabs that completes', async (t) => {
  if (!shared.sshd) return peerMissing(t, 'needs root and sshd');
  const from = folderWith('from', { 'report.txt': 'relayed' }, true);
  const to = folderWith('to', {}, true);
  const session = await openPage(shared.browser);
  const { page } = session;
  try {
    await loadPage(session, shared.engine);
    await connectTestServer(page, shared.engine, shared.sshd);
    await openRemote(page, from);
    // A second tab, through the relay in front of the same server.
    await page.click('#connection-tab-new');
    await page.waitForFunction(() => document.querySelectorAll('#connection-tabs [role="tab"]').length === 2);
    await connectTestServer(page, shared.engine, shared.sshd, shared.sshd.relayPort);
    await openRemote(page, to);
    await page.click('#connection-tabs [role="tab"]:first-child');
    await page.waitForFunction((wanted) => document.querySelector('#remote-tabs [aria-selected="true"]')?.title === wanted, from);

    await openActions(page, 'remote', 'report.txt');
    assert.match(await page.textContent('#item-relay'), /^Copy to .+…$/);
    await page.click('#item-relay');
    await page.waitForFunction(() => document.querySelector('#relay-dialog').open);
    assert.equal(await page.inputValue('#relay-path'), to);
    await page.fill('#relay-path', 'relative');
    await page.click('#relay-submit');
    assert.equal(await page.isVisible('#relay-error'), true);
    await page.fill('#relay-path', to);
    await page.click('#relay-submit');
    await page.waitForFunction(() => !document.querySelector('#relay-dialog').open);
    const id = await page.$eval('#history .job', (card) => card.dataset.id);
    await waitStatus(page, id, 'Complete');
    assert.match(await page.textContent(`#history .job[data-id="${id}"] .job-line`), /⇄/);
    assert.equal(fs.readFileSync(path.join(to, 'report.txt'), 'utf8'), 'relayed');
  } finally {
    await session.context.close();
  }
});
