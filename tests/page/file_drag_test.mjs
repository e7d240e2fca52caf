// The page's side of drags to the file manager, with stand-in shell
// handlers: the rows a native drag takes (a server link as its target, 501
// rows left to the HTML drag), rows dropped back on the window moving
// between the panels, and promised downloads from the tests' sshd with how
// each ended: complete, failed with the problem's title, or stopped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, loadPage, middleOf, openLocal, openPage, openRemote, peerMissing, postedTo, shareEngineBrowserAndSSHD,
  standInShell, testServerFolder, waitStatus,
} from './harness.mjs';

const shared = shareEngineBrowserAndSSHD('corvidel-page-drag-');

const row = (side, name) => `#${side}-list .file-item:has(.name-text:text-is("${name}"))`;

// A dragstart on the row, as a pointer starting a drag gives it; whether the
// HTML drag was cancelled for a native one.
async function startDrag(page, selector) {
  return page.$eval(selector, (node) => {
    const event = new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() });
    node.dispatchEvent(event);
    return event.defaultPrevented;
  });
}

const promiseId = () => crypto.randomUUID().toUpperCase();
const promise = (page, id, source, folder) => page.evaluate(([i, s, f]) => window.corvidelPromise(i, s, f), [id, source, folder]);

async function waitDone(page, id) {
  await page.waitForFunction((wanted) => window.shellMessages.some(([name, body]) => name === 'corvidelDragDone' && body.id === wanted),
    id, { timeout: 60000 });
  return (await postedTo(page, 'corvidelDragDone')).find((body) => body.id === id);
}

// Rows can be dragged only while transfers may start: with a server connected.
test('local rows start a native drag with their paths; 501 rows or no shell keep the HTML drag', async (t) => {
  if (!shared.sshd) return peerMissing(t, 'needs root and sshd');
  const { sshd, engine } = shared;
  const folder = path.join(shared.root, 'rows');
  fs.mkdirSync(folder);
  for (const name of ['a.txt', 'b.txt']) fs.writeFileSync(path.join(folder, name), name);
  const many = path.join(shared.root, 'many');
  fs.mkdirSync(many);
  for (let i = 0; i < 501; i += 1) fs.writeFileSync(path.join(many, `${String(i).padStart(3, '0')}.txt`), '');

  const session = await openPage(shared.browser);
  await standInShell(session);
  const { page } = session;
  await loadPage(session, engine);
  await connectTestServer(page, engine, sshd, sshd.port);
  await openLocal(page, folder);
  assert.equal(await startDrag(page, row('local', 'a.txt')), true);
  assert.deepEqual(await postedTo(page, 'corvidelDragOut'), [
    { side: 'local', items: [{ path: path.join(folder, 'a.txt'), name: 'a.txt', kind: 'file' }] }]);
  assert.equal(await page.evaluate(() => window.corvidelDragEnded()), true);
  assert.equal(await page.evaluate(() => window.corvidelDragEnded()), false, 'ended once');
  // The selection goes when the dragged row is in it.
  await page.click('#local-select-all');
  assert.equal(await startDrag(page, row('local', 'b.txt')), true);
  assert.deepEqual((await postedTo(page, 'corvidelDragOut'))[1].items.map((item) => item.name), ['a.txt', 'b.txt']);
  await page.evaluate(() => window.corvidelDragEnded());

  await openLocal(page, many);
  await page.click('#local-select-all');
  assert.equal(await startDrag(page, row('local', '000.txt')), false);
  assert.equal((await postedTo(page, 'corvidelDragOut')).length, 2);
  session.assertClean();
  await session.close();

  const plain = await openPage(shared.browser);
  await loadPage(plain, engine);
  await connectTestServer(plain.page, engine, sshd, sshd.port);
  await openLocal(plain.page, folder);
  assert.equal(await startDrag(plain.page, row('local', 'a.txt')), false);
  assert.equal(await plain.page.evaluate(() => typeof window.corvidelPromise), 'undefined');
  plain.assertClean();
  await plain.close();
});

test('promised server rows download through the queue and report how they ended', async (t) => {
  if (!shared.sshd) return peerMissing(t, 'needs root and sshd');
  const { sshd, engine } = shared;
  const there = testServerFolder(sshd, true);
  fs.mkdirSync(path.join(there, 'sub'));
  fs.writeFileSync(path.join(there, 'report.txt'), 'the report\n');
  fs.writeFileSync(path.join(there, 'sub', 'real.txt'), 'the real one\n');
  fs.writeFileSync(path.join(there, 'gone.txt'), 'soon gone\n');
  fs.symlinkSync(path.join(there, 'sub', 'real.txt'), path.join(there, 'alias.txt'));
  const here = path.join(shared.root, 'promised');
  fs.mkdirSync(here);

  const session = await openPage(shared.browser, { height: 1100 });
  await standInShell(session);
  const { page } = session;
  await loadPage(session, engine);
  await connectTestServer(page, engine, sshd, sshd.port);
  await openLocal(page, here);
  await openRemote(page, there);

  // A link is offered as its target.
  assert.equal(await startDrag(page, row('remote', 'alias.txt')), true);
  assert.deepEqual((await postedTo(page, 'corvidelDragOut'))[0],
    { side: 'remote', items: [{ path: path.join(there, 'sub', 'real.txt'), name: 'real.txt', kind: 'file' }] });
  await page.evaluate(() => window.corvidelDragEnded());

  assert.equal(await startDrag(page, row('remote', 'report.txt')), true);
  // While the native drag runs, files from outside are not taken; the rows
  // may go to the other panel only.
  assert.equal(await page.evaluate(() => window.corvidelDropFiles('remote', [], 10, 10)), false);
  assert.equal(await page.evaluate((p) => window.corvidelDropAt(p.x, p.y), await middleOf(page, '#remote-list')), '');
  assert.equal(await page.evaluate((p) => window.corvidelDropAt(p.x, p.y), await middleOf(page, '#local-list')), 'local');
  await page.evaluate(() => window.corvidelDragEnded());

  // Refused: a malformed id, a row that was not dragged, a folder that is
  // not a clean path; then one promise for the row, and no second for the
  // same download while it waits or runs.
  const source = path.join(there, 'report.txt');
  assert.equal(await promise(page, promiseId().slice(1), source, here), false);
  assert.equal(await promise(page, `G${promiseId().slice(1)}`, source, here), false);
  assert.equal(await promise(page, promiseId(), path.join(there, 'other.txt'), here), false);
  assert.equal(await promise(page, promiseId(), source, `${here}/../promised`), false);
  const first = promiseId();
  const second = promiseId();
  assert.deepEqual(await page.evaluate(([a, b, s, f]) => [window.corvidelPromise(a, s, f), window.corvidelPromise(b, s, f)],
    [first, second, source, here]), [true, false]);
  assert.equal(await promise(page, first, source, here), false, 'an id is used once');
  assert.equal(await page.getAttribute('#transfers-nav', 'aria-current'), 'page');
  assert.deepEqual(await waitDone(page, first), { id: first, ok: true });
  assert.equal(fs.readFileSync(path.join(here, 'report.txt'), 'utf8'), 'the report\n');

  // A download that fails reports its problem's title.
  await page.click('#files-nav');
  assert.equal(await startDrag(page, row('remote', 'gone.txt')), true);
  await page.evaluate(() => window.corvidelDragEnded());
  fs.rmSync(path.join(there, 'gone.txt'));
  const failing = promiseId();
  assert.equal(await promise(page, failing, path.join(there, 'gone.txt'), here), true);
  const failed = await waitDone(page, failing);
  assert.equal(failed.ok, false);
  const shown = await page.$eval('#history .job[data-status="Failed"] .diagnosis strong', (node) => node.textContent);
  assert.equal(failed.error, shown);

  // Rows dropped back on the window move between the panels: no promise.
  await page.click('#files-nav');
  assert.equal(await startDrag(page, row('remote', 'alias.txt')), true);
  assert.equal(await page.evaluate((p) => window.corvidelDropInternal(p.x, p.y), await middleOf(page, '#local-list')), true);
  assert.equal(await page.evaluate(() => window.corvidelDragEnded()), true);
  await waitStatus(page, 3, 'Complete');
  // (A link's download takes its target's name.)
  assert.equal(fs.readFileSync(path.join(here, 'real.txt'), 'utf8'), 'the real one\n');
  assert.equal((await postedTo(page, 'corvidelDragDone')).length, 2);
  session.assertClean();
  await session.close();
});

test('a promised download stopped in the queue reports that it was stopped', async (t) => {
  if (!shared.sshd) return peerMissing(t, 'needs root and sshd');
  const { sshd, engine } = shared;
  const there = testServerFolder(sshd, true);
  fs.writeFileSync(path.join(there, 'large.bin'), crypto.randomBytes(8 * 1024 * 1024));
  const here = path.join(shared.root, 'stopped');
  fs.mkdirSync(here);
  const session = await openPage(shared.browser);
  await standInShell(session);
  const { page } = session;
  await loadPage(session, engine);
  await connectTestServer(page, engine, sshd, sshd.relayPort);
  await openRemote(page, there);
  assert.equal(await startDrag(page, row('remote', 'large.bin')), true);
  await page.evaluate(() => window.corvidelDragEnded());

  // The relay holds the transfer midway, whatever the machine's speed.
  await sshd.relay('pause-after 1000000');
  const id = promiseId();
  assert.equal(await promise(page, id, path.join(there, 'large.bin'), here), true);
  const stop = '#history .job button[data-role="stop"]';
  await page.waitForSelector(`${stop}:not([disabled])`, { timeout: 60000 });
  await page.click(stop);
  assert.deepEqual(await waitDone(page, id), { id, ok: false, error: 'The download was stopped or removed from the queue.' });
  await sshd.relay('resume');
  session.assertClean();
  await session.close();
});
