// The page's side of the desktop shell's bridge, with stand-in handlers: the
// launcher count posted once per change, the notifications of a queue run
// against the tests' sshd (names cut, never a half character), the switch
// that silences them, and Space on a local file asking for its preview.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, loadPage, openLocal, openPage, openRemote, peerMissing, postedAtLeast, postedTo,
  shareEngineBrowserAndSSHD, standInShell, testServerFolder, waitStatus,
} from './harness.mjs';

const shared = shareEngineBrowserAndSSHD('corvidel-page-bridge-');

function seedQueue(jobs) {
  fs.writeFileSync(path.join(shared.engine.data, 'queue.json'), JSON.stringify(jobs), { mode: 0o600 });
}

function waitingJob(id) {
  return {
    id, siteId: '', connectionId: 'c-7', profile: { host: 'files.example.com', user: 'ann', port: 22, key: '' },
    name: `file-${id}.txt`, source: `/home/ann/file-${id}.txt`, path: '/srv/in', direction: 'upload', kind: 'file',
    status: 'Waiting',
  };
}

async function shellPage(options = {}) {
  const session = await openPage(shared.browser, options);
  await standInShell(session);
  return session;
}

test('the launcher count is posted at the first redraw and then only when it changes', async () => {
  seedQueue([waitingJob(1), waitingJob(2), waitingJob(3)]);
  const session = await shellPage();
  const { page } = session;
  await loadPage(session, shared.engine);
  await page.click('#transfers-nav');
  await page.waitForSelector('#history .job');
  assert.deepEqual(await postedAtLeast(page, 'corvidelBadge', 1), [3]);
  // Redraws that change nothing post nothing.
  await page.click('#pause-queue');
  await page.click('#pause-queue');
  await page.click('#history .job[data-id="1"] button[data-role="cancel"]');
  assert.deepEqual(await postedAtLeast(page, 'corvidelBadge', 2), [3, 2]);
  await page.click('#history .job[data-id="2"] button[data-role="cancel"]');
  await page.click('#history .job[data-id="3"] button[data-role="cancel"]');
  await page.click('#clear-finished');
  assert.deepEqual(await postedAtLeast(page, 'corvidelBadge', 4), [3, 2, 1, 0]);
  session.assertClean();
  await session.close();
  seedQueue([]);
});

test('Space on a local file asks for its preview; Shift+Space and the check box select', async () => {
  const folder = path.join(shared.root, 'space');
  fs.mkdirSync(path.join(folder, 'inner'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'text\n');
  const session = await shellPage();
  const { page } = session;
  await loadPage(session, shared.engine);
  await openLocal(page, folder);
  const row = (name) => `#local-list .file-item:has(.name-text:text-is("${name}"))`;
  assert.match(await page.textContent('.shortcuts'), /Space Preview · Shift\+Space Select/);

  await page.focus(`${row('notes.txt')} .file-row`);
  await page.keyboard.press('Space');
  assert.deepEqual(await postedTo(page, 'corvidelQuickLook'), [path.join(folder, 'notes.txt')]);
  assert.equal(await page.isChecked(`${row('notes.txt')} .file-select`), false, 'a preview selects nothing');
  await page.keyboard.press('Shift+Space');
  assert.equal(await page.isChecked(`${row('notes.txt')} .file-select`), true);
  await page.focus(`${row('notes.txt')} .file-select`);
  await page.keyboard.press('Space');
  assert.equal(await page.isChecked(`${row('notes.txt')} .file-select`), false);
  // Only files are previewed.
  await page.focus(`${row('inner')} .file-row`);
  await page.keyboard.press('Space');
  assert.equal((await postedTo(page, 'corvidelQuickLook')).length, 1);
  session.assertClean();
  await session.close();

  // In a shared.browser Space keeps selecting, and the footer names no preview.
  const plain = await openPage(shared.browser);
  await loadPage(plain, shared.engine);
  await openLocal(plain.page, folder);
  await plain.page.focus(`${row('notes.txt')} .file-row`);
  await plain.page.keyboard.press('Space');
  assert.equal(await plain.page.isChecked(`${row('notes.txt')} .file-select`), true);
  assert.doesNotMatch(await plain.page.textContent('.shortcuts'), /Preview/);
  plain.assertClean();
  await plain.close();
});

test('a queue run notifies of each failed job by its short name and sums up once at its end', async (t) => {
  if (!shared.sshd) return peerMissing(t, 'needs root and sshd');
  // 58 letters, then a character of two UTF-16 units where the cut falls.
  const long = `${'a'.repeat(58)}😀 and the rest of a long name.txt`;
  const here = path.join(shared.root, 'run');
  fs.mkdirSync(here);
  fs.writeFileSync(path.join(here, 'fine.txt'), 'fine\n');
  fs.writeFileSync(path.join(here, long), 'new\n');
  const there = testServerFolder(shared.sshd, true);
  // The server has the long name already: its upload fails.
  fs.writeFileSync(path.join(there, long), 'old\n');

  for (const silenced of [false, true]) {
    seedQueue([]);
    fs.rmSync(path.join(there, 'fine.txt'), { force: true });
    const session = await shellPage({ storage: silenced ? { 'corvidel-notify': '0' } : null });
    const { page } = session;
    await loadPage(session, shared.engine);
    await connectTestServer(page, shared.engine, shared.sshd, shared.sshd.port);
    await openLocal(page, here);
    await openRemote(page, there);
    await page.click('#local-select-all');
    await page.click('#transfer');
    // In name order: the long name first.
    await waitStatus(page, 1, 'Failed');
    await waitStatus(page, 2, 'Complete');
    const posted = () => postedTo(page, 'corvidelNotify');
    if (silenced) {
      // The run's end comes after the last job's; the count at 0 says so.
      await page.waitForFunction(() => window.shellMessages.some(([name, body]) => name === 'corvidelBadge' && body === 0));
      assert.deepEqual(await posted(), []);
    } else {
      await page.waitForFunction(() => window.shellMessages.filter(([name]) => name === 'corvidelNotify').length === 2);
      assert.deepEqual(await posted(), [
        { title: 'Transfer failed', body: `${'a'.repeat(58)}… on 127.0.0.1` },
        { title: 'Transfers finished', body: '1 complete, 1 failed.' },
      ]);
    }
    session.assertClean();
    await session.close();
  }
});
