// Watch and upload in the page against the real engine and the tests'
// private sshd: start watching the local folder from its button, see a
// changed file and a new one reach the server folder, then stop.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, engineRequest, giveFolderToKeyUser, loadPage, openLocal, openPage, openRemote, peerMissing,
  shareEngineBrowserAndSSHD, testServerFolder,
} from './harness.mjs';

const shared = shareEngineBrowserAndSSHD('corvidel-page-watch-');
const serverFolders = [];
after(() => {
  for (const folder of serverFolders) fs.rmSync(folder, { recursive: true, force: true });
});

// Waits (bounded) until the server file holds the text.
async function arrives(file, text, limitMs = 60000) {
  const until = Date.now() + limitMs;
  while (Date.now() < until) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') === text) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

test('a watched folder sends its changes to the server folder until stopped', async (t) => {
  if (!shared.sshd) return peerMissing(t, 'needs root and sshd');
  const here = path.join(shared.root, 'here');
  fs.mkdirSync(here, { mode: 0o755 });
  fs.writeFileSync(path.join(here, 'notes.txt'), 'first');
  const there = testServerFolder(shared.sshd, true);
  serverFolders.push(there);
  fs.writeFileSync(path.join(there, 'notes.txt'), 'first');
  giveFolderToKeyUser(shared.sshd, path.join(there, 'notes.txt'));

  const session = await openPage(shared.browser);
  const { page } = session;
  try {
    await loadPage(session, shared.engine);
    await openLocal(page, here);
    assert.equal(await page.getAttribute('#local-watch', 'title'), 'Connect to a server first.');
    await connectTestServer(page, shared.engine, shared.sshd);
    await openRemote(page, there);
    await page.waitForFunction(() => !document.querySelector('#local-watch').disabled);

    await page.click('#local-watch');
    await page.waitForFunction(() => document.querySelector('#watch-dialog').open);
    assert.match(await page.textContent('#watch-route'), new RegExp(`^${here} → 127\\.0\\.0\\.1:${there}$`));
    await page.fill('#watch-exclude', '*.log, build/');
    await page.click('#watch-start');
    await page.waitForFunction(() => !document.querySelector('#watch-dialog').open && !document.querySelector('#watching').hidden);
    const row = page.locator('#watch-list .watch-row');
    assert.match(await row.locator('.watch-event').first().textContent(), /1 file at the start; nothing was uploaded\.$/);

    fs.writeFileSync(path.join(here, 'notes.txt'), 'second');
    fs.writeFileSync(path.join(here, 'new.txt'), 'new');
    assert.ok(await arrives(path.join(there, 'notes.txt'), 'second'), 'the changed file was replaced');
    assert.ok(await arrives(path.join(there, 'new.txt'), 'new'), 'the new file arrived');
    await page.waitForFunction(() => /2 uploads/.test(document.querySelector('#watch-list .watch-counts').textContent));
    const events = await row.locator('.watch-event').allTextContents();
    assert.ok(events.some((e) => e.endsWith('notes.txt: Replaced on the server')), events.join('\n'));
    assert.ok(events.some((e) => e.endsWith('new.txt: Uploaded')), events.join('\n'));

    await row.locator('.watch-stop').click();
    await page.waitForFunction(() => document.querySelector('#watching').hidden);
    assert.deepEqual((await engineRequest(shared.engine, 'watch-status')).watches, []);
  } finally {
    await session.context.close();
  }
});
