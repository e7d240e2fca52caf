// The page's side of drops from the file manager, with stand-in shell
// handlers calling the page's functions as the shell does: the panel under a
// point and its marks, uploads to the server folder or to the folder row
// under the point (a link to a folder skipped, a folder sent as a folder
// job), more than 500 items refused, and the local panel opening a folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, loadPage, middleOf, openPage, openRemote, peerMissing, shareEngineBrowserAndSSHD, standInShell,
  testServerFolder, waitStatus,
} from './harness.mjs';

const shared = shareEngineBrowserAndSSHD('corvidel-page-drop-');

const dropAt = (page, at) => page.evaluate((p) => window.corvidelDropAt(p && p.x, p && p.y), at);
const dropFiles = (page, side, entries, at) => page.evaluate(([s, e, p]) => window.corvidelDropFiles(s, e, p.x, p.y), [side, entries, at]);
const marks = (page) => page.$$eval('section.pane[data-side]', (panes) => panes.map((pane) => [pane.dataset.side,
  pane.classList.contains('finder-drop'), pane.dataset.dropLabel || '', pane.querySelectorAll('.drop-target').length]));
const serverRow = (name) => `#remote-list .file-item:has(.name-text:text-is("${name}"))`;
const shownNotice = (page) => page.$eval('#notice', (node) => (node.hidden ? '' : node.querySelector('strong').textContent));

function entry(file, kind, target = null) {
  const out = { path: file, name: path.basename(file), kind };
  if (target) Object.assign(out, { link: true, target });
  return out;
}

test('drops: the panel under the point, uploads into the folder row, links to folders skipped, 501 refused', async (t) => {
  if (!shared.sshd) return peerMissing(t, 'needs root and sshd');
  const here = path.join(shared.root, 'here');
  fs.mkdirSync(path.join(here, 'album'), { recursive: true });
  fs.writeFileSync(path.join(here, 'notes.txt'), 'notes\n');
  fs.writeFileSync(path.join(here, 'album', 'one.txt'), 'one\n');
  fs.symlinkSync(path.join(here, 'album'), path.join(here, 'album-link'));
  const there = testServerFolder(shared.sshd, true);
  const inbox = testServerFolder(shared.sshd, true);
  fs.renameSync(inbox, path.join(there, 'inbox'));
  fs.symlinkSync(path.join(there, 'inbox'), path.join(there, 'inbox-link'));

  // Tall enough for the server rows under a notice.
  const session = await openPage(shared.browser, { height: 1100 });
  await standInShell(session);
  const { page } = session;
  await loadPage(session, shared.engine);
  assert.equal(await page.evaluate(() => typeof window.corvidelDropFiles), 'function');

  // Before a server folder is open, only the local panel takes files.
  assert.equal(await dropAt(page, await middleOf(page, '#local-list')), 'local');
  assert.deepEqual(await marks(page), [['local', true, 'Open in the local panel', 0], ['remote', false, '', 0]]);
  const serverPane = await middleOf(page, 'section.pane[data-side="remote"]');
  assert.equal(await dropAt(page, serverPane), '');
  assert.deepEqual(await marks(page), [['local', false, '', 0], ['remote', false, '', 0]]);
  assert.equal(await dropFiles(page, 'remote', [entry(path.join(here, 'notes.txt'), 'file')], serverPane), false);
  assert.equal(await shownNotice(page), 'Files cannot be transferred right now');

  await connectTestServer(page, shared.engine, shared.sshd, shared.sshd.port);
  await openRemote(page, there);
  assert.equal(await dropAt(page, await middleOf(page, serverRow('inbox'))), 'remote');
  assert.deepEqual(await marks(page), [['local', false, '', 0], ['remote', true, 'Upload to this server folder', 1]]);
  assert.equal(await dropAt(page, null), '');
  assert.deepEqual(await marks(page), [['local', false, '', 0], ['remote', false, '', 0]]);

  // On the folder row: a file and a folder go there, the link to a folder
  // is left out and said so; the folder travels as a folder job.
  const dropped = [entry(path.join(here, 'notes.txt'), 'file'), entry(path.join(here, 'album'), 'folder'),
    entry(path.join(here, 'album-link'), 'folder', path.join(here, 'album'))];
  assert.equal(await dropFiles(page, '', dropped, await middleOf(page, serverRow('inbox'))), true);
  assert.equal(await page.getAttribute('#transfers-nav', 'aria-current'), 'page');
  assert.equal(await shownNotice(page), '1 item was skipped.');
  // Running jobs are listed before finished ones: the order depends on which is done.
  const cards = await page.$$eval('#history .job-line', (lines) => lines.map((line) => line.textContent));
  assert.deepEqual(cards.sort(), [`Upload · ${there}/inbox/album`, `Upload · ${there}/inbox/notes.txt`]);
  await waitStatus(page, 1, 'Complete');
  assert.equal(fs.readFileSync(path.join(there, 'inbox', 'notes.txt'), 'utf8'), 'notes\n');
  const saved = () => JSON.parse(fs.readFileSync(path.join(shared.engine.data, 'queue.json'), 'utf8'));
  await page.waitForFunction(() => document.querySelectorAll('#history .job').length === 2);
  assert.equal(saved().find((job) => job.name === 'album')?.kind, 'folder');

  // On a row that links to a folder: into the open folder.
  await page.click('#files-nav');
  fs.writeFileSync(path.join(here, 'second.txt'), 'second\n');
  assert.equal(await dropFiles(page, 'remote', [entry(path.join(here, 'second.txt'), 'file')], await middleOf(page, serverRow('inbox-link'))), true);
  await waitStatus(page, 3, 'Complete');
  assert.equal(fs.readFileSync(path.join(there, 'second.txt'), 'utf8'), 'second\n');

  // More than 500 items are refused whole.
  await page.click('#files-nav');
  const many = Array.from({ length: 501 }, (_, i) => entry(path.join(here, `${i}.txt`), 'file'));
  assert.equal(await dropFiles(page, 'remote', many, await middleOf(page, '#remote-list')), false);
  assert.equal(await shownNotice(page), 'These items cannot be used');
  assert.equal(await page.$$eval('#history .job', (jobs) => jobs.length), 3);
  // A drop over an open dialog does nothing.
  await page.click('#connect-open');
  assert.equal(await dropAt(page, await middleOf(page, '#connect-dialog')), '');
  assert.equal(await dropFiles(page, 'remote', [entry(path.join(here, 'second.txt'), 'file')], await middleOf(page, '#connect-dialog')), false);
  await page.keyboard.press('Escape');
  session.assertClean();
  await session.close();
});

test('dropped on the local panel, a file opens its folder and a folder itself; only the first counts', async () => {
  const folder = path.join(shared.root, 'local', 'inner');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(shared.root, 'local', 'a.txt'), 'a');
  const session = await openPage(shared.browser);
  await standInShell(session);
  const { page } = session;
  await loadPage(session, shared.engine);
  const at = await middleOf(page, '#local-list');
  assert.equal(await dropFiles(page, 'local', [entry(path.join(shared.root, 'local', 'a.txt'), 'file'), entry(folder, 'folder')], at), true);
  await page.waitForFunction((wanted) => document.querySelector('#local-input').value === wanted, path.join(shared.root, 'local'));
  assert.equal(await dropFiles(page, 'local', [entry(folder, 'folder')], at), true);
  await page.waitForFunction((wanted) => document.querySelector('#local-input').value === wanted, folder);
  // Entries that fail the page's checks are left out; none left refuses.
  const bad = [{ path: 'relative/a.txt', name: 'a.txt', kind: 'file' }, { path: '/x/../a.txt', name: 'a.txt', kind: 'file' },
    { path: '/x/a.txt', name: 'b.txt', kind: 'file' }, { path: '/x/a', name: 'a', kind: 'other' },
    { path: '/x/a', name: 'a', kind: 'file', link: true, target: 'a' }];
  assert.equal(await dropFiles(page, 'local', bad, at), false);
  assert.equal(await shownNotice(page), 'These items cannot be used');
  assert.equal(await page.$eval('#local-input', (input) => input.value), folder);
  session.assertClean();
  await session.close();
});
