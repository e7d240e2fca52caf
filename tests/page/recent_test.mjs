// Recent folders and servers, the welcome guide and What's new against the
// real engine: 21 folders keep the 20 newest, the ◷ menu's keys, a quick
// connection that is not saved leaves nothing behind, a removed server is
// forgotten; the guide and the card each come once, and neither they nor the
// recents are lost by an engine restart on the same data folder in a fresh
// context (a new origin, with empty browser storage).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  boxOf, connectTestServer, launchBrowser, loadPage, openLocal, openPage, peerMissing, pinHostKey, quickConnect, startEngine,
  engineVersion, startSSHD, tempFolder, waitConnected,
} from './harness.mjs';

const runningVersion = engineVersion;
let browser;
let sshd;
let root;

before(async () => {
  root = tempFolder('corvidel-page-recent-');
  for (let i = 1; i <= 21; i++) fs.mkdirSync(path.join(root, `f${String(i).padStart(2, '0')}`));
  browser = await launchBrowser();
  sshd = await startSSHD();
});
after(async () => {
  await browser?.close();
  sshd?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

const settingsOf = (engine) => JSON.parse(fs.readFileSync(path.join(engine.data, 'settings.json'), 'utf8'));

// The recents the engine stored, once `ready` holds for them (bounded).
async function storedRecents(page, engine, ready) {
  let last = null;
  for (let i = 0; i < 200; i++) {
    try {
      last = settingsOf(engine).recents || null;
    } catch {
      last = null;  // not written yet
    }
    if (last && ready(last)) return last;
    await page.waitForTimeout(25);
  }
  return assert.fail(`the engine's recents never got there; last seen ${JSON.stringify(last)}`);
}

function seedSettings(data, records) {
  fs.writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ pageRecords: records }), { mode: 0o600 });
}

async function started(engine, storage = null) {
  const session = await openPage(browser, { storage });
  await loadPage(session, engine);
  // The book has loaded and the guide and the news have decided.
  await session.page.waitForFunction(() => !document.querySelector('#empty-import').hidden);
  await session.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  return session;
}

// Waits, bounded, until the engine's settings file holds what is wanted.
async function recorded(page, engine, wanted) {
  for (let i = 0; i < 200; i++) {
    try {
      const records = settingsOf(engine).pageRecords || {};
      if (Object.entries(wanted).every(([key, value]) => records[key] === value)) return;
    } catch {
      // not written yet
    }
    await page.waitForTimeout(25);
  }
  assert.fail(`the engine never recorded ${JSON.stringify(wanted)}`);
}

test('a first start shows the guide and no card; after a restart neither comes back', async () => {
  let engine = await startEngine();
  try {
    let session = await started(engine);
    let { page } = session;
    await recorded(page, engine, { whatsNewSeen: runningVersion });
    assert.equal(await page.isVisible('#welcome'), true);
    assert.equal(await page.evaluate(() => document.querySelector('#empty-remote').classList.contains('welcoming')), true);
    assert.equal(await page.isHidden('#whats-new'), true);
    // "Skip guide" is a button as wide as its words, not a bar across the guide.
    const skip = await boxOf(page, '#welcome-skip');
    const words = await boxOf(page, '#welcome-skip', { text: true });
    assert.ok(skip.width <= words.width + 40, `Skip guide is ${skip.width} px wide for ${words.width} px of words`);
    await page.click('#welcome-skip');
    assert.equal(await page.isHidden('#welcome'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'empty-connect');
    await recorded(page, engine, { welcomeDone: true, whatsNewSeen: runningVersion });
    session.assertClean();
    await session.close();

    // A new engine on the same folder is a new origin: the page's storage is empty.
    engine.stop({ keep: true });
    await engine.exited;
    engine = await startEngine({ data: engine.data });
    session = await started(engine);
    ({ page } = session);
    assert.equal(await page.isHidden('#welcome'), true);
    assert.equal(await page.isHidden('#whats-new'), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('corvidel-welcome-done')), null, 'the engine remembered it');
    // Help opens the guide again, in its dialog, and focus comes back.
    await page.focus('#sidebar-help');
    await page.click('#sidebar-help');
    await page.click('#support-welcome');
    await page.waitForFunction(() => document.querySelector('#welcome-dialog').open);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'welcome-language');
    assert.equal(await page.textContent('#welcome-skip'), 'Close');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelector('#welcome').closest('#empty-remote') !== null);
    assert.equal(await page.isHidden('#welcome'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'sidebar-help', 'focus came back');
    session.assertClean();
    await session.close();
  } finally {
    engine.stop();
  }
});

test('What\'s new: once after an update, never after a downgrade', async () => {
  const rows = [
    ['0.0.1', true],
    ['999.0.0', false],
    ['not-a-version', false],
  ];
  for (const [seen, shown] of rows) {
    const data = tempFolder('corvidel-page-data-');
    seedSettings(data, seen === 'not-a-version' ? { welcomeDone: true } : { welcomeDone: true, whatsNewSeen: seen });
    const engine = await startEngine({ data });
    try {
      const storage = seen === 'not-a-version' ? { 'corvidel-whats-new-seen': seen } : null;
      const session = await started(engine, storage);
      const { page } = session;
      await recorded(page, engine, { whatsNewSeen: runningVersion });
      assert.equal(await page.isVisible('#whats-new'), shown, seen);
      if (shown) {
        assert.equal(await page.textContent('#whats-new-version'), `Corvidel ${runningVersion}`);
        assert.equal(await page.evaluate(() => !!document.activeElement.closest('#whats-new')), false, 'no focus taken');
        await page.reload();
        await page.waitForFunction(() => document.querySelector('#local-input').value !== '');
        await page.waitForFunction(() => !document.querySelector('#empty-import').hidden);
        assert.equal(await page.isHidden('#whats-new'), true, 'not again after a reload');
      }
      assert.equal(await page.isHidden('#welcome'), true);
      session.assertClean();
      await session.close();
    } finally {
      engine.stop();
    }
  }
});

test('21 local folders keep the 20 newest; the ◷ menu opens, moves and closes with its keys', async () => {
  const engine = await startEngine();
  try {
    const session = await started(engine);
    const { page } = session;
    for (let i = 1; i <= 21; i++) await openLocal(page, path.join(root, `f${String(i).padStart(2, '0')}`));
    let local = (await storedRecents(page, engine, (r) => r.local[0]?.path === path.join(root, 'f21'))).local.map((item) => item.path);
    assert.equal(local.length, 20);
    assert.equal(local[19], path.join(root, 'f02'));
    await openLocal(page, path.join(root, 'f05'));
    local = (await storedRecents(page, engine, (r) => r.local[0]?.path === path.join(root, 'f05'))).local.map((item) => item.path);
    assert.equal(local.length, 20);
    assert.equal(local[0], path.join(root, 'f05'));
    assert.equal(local.filter((item) => item.endsWith('f05')).length, 1);

    await page.focus('#local-recent');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.path), path.join(root, 'f02'), 'Up opens on the last');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.path), path.join(root, 'f05'), 'wraps to the first');
    assert.equal(await page.getAttribute('#local-recent-menu [aria-current="true"]', 'data-path'), path.join(root, 'f05'));
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#local-recent-menu'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'local-recent');
    assert.equal(await page.isHidden('#command-palette'), true, 'Escape went no further');
    await page.keyboard.press('Enter');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.waitForFunction((wanted) => document.querySelector('#local-input').value === wanted, path.join(root, 'f02'));

    // The palette offers the stored folders that the history does not.
    await page.keyboard.press('Control+k');
    await page.fill('#palette-input', 'f03');
    assert.equal(await page.textContent('#palette-option-0 .palette-label'), 'Open f03');
    await page.keyboard.press('Escape');
    session.assertClean();
    await session.close();
  } finally {
    engine.stop();
  }
});

test('after an engine restart the ◷ menu still lists the folders opened before', async () => {
  let engine = await startEngine();
  try {
    let session = await started(engine);
    let { page } = session;
    for (const name of ['f01', 'f02', 'f03']) await openLocal(page, path.join(root, name));
    await storedRecents(page, engine, (r) => r.local[0]?.path === path.join(root, 'f03'));
    await session.close();
    engine.stop({ keep: true });
    await engine.exited;

    engine = await startEngine({ data: engine.data });
    session = await started(engine);
    ({ page } = session);
    await page.click('#local-recent');
    await page.waitForFunction(() => document.querySelectorAll('#local-recent-menu [data-path]').length >= 3);
    // The folder this start opened comes first; the earlier ones follow.
    const shown = await page.$$eval('#local-recent-menu [data-path] .folder-entry-name', (names) => names.map((n) => n.textContent));
    assert.deepEqual(shown.filter((name) => /^f\d\d$/.test(name)), ['f03', 'f02', 'f01'], shown.join(' '));
    const stored = await page.evaluate(() => Object.values(localStorage).join('\n'));
    assert.equal(stored.includes('f01'), false, `the browser keeps recents: ${stored}`);
    await page.click(`#local-recent-menu [data-path="${path.join(root, 'f01')}"]`);
    await page.waitForFunction((wanted) => document.querySelector('#local-input').value === wanted, path.join(root, 'f01'));
    session.assertClean();
    await session.close();
  } finally {
    engine.stop();
  }
});

test('a removed saved server is forgotten with its folders', async () => {
  const data = tempFolder('corvidel-page-data-');
  fs.writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ recents: {
    local: [{ path: '/tmp', time: 1 }, { path: '', time: 2 }], remote: [{ siteId: 'gone', folders: [{ path: '/srv', time: 1 }] }],
    servers: [{ siteId: 'gone', time: 'x' }] } }), { mode: 0o600 });
  const engine = await startEngine({ data });
  try {
    const session = await started(engine);
    const { page } = session;
    const store = await storedRecents(page, engine, (r) => r.servers.length === 0);
    assert.deepEqual(store.remote, []);
    // The stored folder stays beside the one this start opened; the empty one is gone.
    assert.deepEqual(store.local.map((item) => item.path).filter((p) => p === '/tmp' || p === ''), ['/tmp']);
    assert.equal(await page.isHidden('#empty-recent'), true);
    session.assertClean();
    await session.close();
  } finally {
    engine.stop();
  }
});

test('server folders: a saved server keeps them, also after a restart', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  let engine = await startEngine();
  try {
    pinHostKey(engine, sshd, sshd.port);
    const session = await started(engine);
    const { page } = session;
    await connectTestServer(page, engine, sshd, sshd.port);
    const store = await storedRecents(page, engine, (r) => r.servers.length === 1 && r.remote.length === 1);
    assert.equal(store.remote[0].siteId, store.servers[0].siteId);
    assert.equal(store.remote[0].folders.length, 1);
    assert.equal(await page.isDisabled('#remote-recent'), false);
    assert.equal(await page.isHidden('#welcome'), true, 'the first connection finished the guide');
    assert.equal(JSON.stringify(store).includes('127.0.0.1'), false, 'no host is stored');
    session.assertClean();
    await session.close();

    // After a restart the empty server panel offers the server again.
    engine.stop({ keep: true });
    await engine.exited;
    engine = await startEngine({ data: engine.data });
    const again = await started(engine);
    await again.page.waitForFunction(() => document.querySelectorAll('#empty-recent-list button').length === 1);
    assert.equal(await again.page.isVisible('#empty-recent'), true);
    assert.match(await again.page.textContent('#empty-recent-list'), /SFTP ·/);
    again.assertClean();
    await again.close();
  } finally {
    engine.stop();
  }
});

test('server folders: a quick connection that is not saved keeps nothing', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const engine = await startEngine();
  try {
    pinHostKey(engine, sshd, sshd.port);
    const session = await started(engine);
    const { page } = session;
    await page.route('**/api', async (route) => {
      if (route.request().postDataJSON().action === 'save-site') {
        await route.fulfill({ json: { error: { stage: 'Saved servers', code: 'SITE_STORE', title: 'The server could not be saved', next: 'Try again.' } } });
      } else {
        await route.continue();
      }
    });
    await page.waitForFunction(() => !document.querySelector('#quick-connect').inert);
    await quickConnect(page, { host: '127.0.0.1', user: sshd.passwordUser, password: sshd.password, port: sshd.port });
    await waitConnected(page, `${sshd.passwordUser}@127.0.0.1`);
    assert.equal(await page.isDisabled('#remote-recent'), true);
    assert.equal(await page.getAttribute('#remote-recent', 'title'), 'Save this server in Saved servers to keep its recent folders.');
    const store = settingsOf(engine).recents || { servers: [], remote: [] };
    assert.deepEqual(store.servers, []);
    assert.deepEqual(store.remote, []);
    session.assertClean();
    await session.close();
  } finally {
    engine.stop();
  }
});
