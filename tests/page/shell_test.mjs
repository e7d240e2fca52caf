// The desktop shell's hooks: menu commands by word, the folder picker and the
// appearance bridge. The page works with and without them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { loadPage, makeFiles, openPage, rowNames, shareEngineAndBrowser, tempFolder, waitFolder } from './harness.mjs';

let root;

const shared = shareEngineAndBrowser({
  setUp() {
    root = tempFolder('corvidel-page-shell-');
    makeFiles(path.join(root, 'picked'), ['chosen.txt']);
  },
  tearDown() {
    fs.rmSync(root, { recursive: true, force: true });
  },
});

// Stands in for the shell's message handlers and its page global.
async function withShell(session) {
  await session.context.addInitScript(() => {
    window.shellMessages = [];
    const handler = (name) => ({ postMessage: (message) => window.shellMessages.push([name, message]) });
    window.webkit = { messageHandlers: { corvidelPick: handler('corvidelPick'), corvidelAppearance: handler('corvidelAppearance') } };
    window.corvidelAppearance = 'light';
  });
}

test('without the shell the picker stays hidden and commands still run', async () => {
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  assert.equal(await page.isHidden('#pick-folder'), true);
  assert.equal(await page.evaluate(() => typeof window.corvidelPicked), 'undefined');
  // A file shortcut typed in a text field stays with the field.
  await page.focus('#local-filter');
  assert.equal(await page.evaluate(() => window.corvidelCommand('new-folder', true)), false);
  assert.equal(await page.evaluate(() => window.corvidelCommand('new-folder', false)), true);
  assert.equal(await page.evaluate(() => document.querySelector('#folder-dialog').open), true);
  assert.equal(await page.evaluate(() => window.corvidelCommand('refresh')), false, 'refused while a dialog is open');
  assert.equal(await page.evaluate(() => window.corvidelCommand('theme')), true, 'theme runs over a dialog');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.corvidelCommand('disconnect')), false, 'a hidden button is not pressed');
  assert.equal(await page.evaluate(() => window.corvidelCommand('no-such-command')), false);
  assert.equal(await page.evaluate(() => window.corvidelCommand('transfers')), true);
  assert.equal(await page.getAttribute('#transfers-nav', 'aria-current'), 'page');
  session.assertClean();
  await session.close();
});

test('inside the shell the picker opens the chosen folder and the appearance is posted', async () => {
  const session = await openPage(shared.browser);
  await withShell(session);
  const { page } = session;
  await loadPage(session, shared.engine);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light', "the shell's appearance wins");
  assert.equal(await page.isHidden('#pick-folder'), false);
  await page.click('#pick-folder');
  await page.click('#theme-toggle');
  const messages = await page.evaluate(() => window.shellMessages);
  assert.deepEqual(messages, [['corvidelAppearance', 'light'], ['corvidelPick', 'folder'], ['corvidelAppearance', 'dark']]);
  const folder = path.join(root, 'picked');
  await page.evaluate((picked) => window.corvidelPicked('folder', picked), folder);
  await waitFolder(page, folder);
  assert.deepEqual(await page.$$eval('#local-list .name-text', (names) => names.map((n) => n.textContent)), ['chosen.txt']);
  session.assertClean();
  await session.close();
});

test('a folder picked while the first listing is still on its way stays in the panel', async () => {
  const session = await openPage(shared.browser);
  await withShell(session);
  // The start-up listing of the home folder is held until the test lets it
  // go; `homeListings` counts the page's requests for it and `homeHandled`
  // those whose answer the page has taken in, counted in a task after the
  // page's own handling of the answer has run.
  await session.context.addInitScript(() => {
    const send = window.fetch;
    let release;
    window.releaseHome = () => release();
    const held = new Promise((resolve) => {
      release = resolve;
    });
    window.homeListings = 0;
    window.homeHandled = 0;
    window.fetch = async (address, init) => {
      let body = {};
      try {
        body = JSON.parse(init?.body);
      } catch {
        // not an API request
      }
      if (body.action !== 'local' || body.path !== '') return send(address, init);
      window.homeListings += 1;
      const reply = await send(address, init);
      await held;
      const read = reply.json.bind(reply);
      reply.json = () => read().then((value) => {
        setTimeout(() => { window.homeHandled += 1; });
        return value;
      });
      return reply;
    };
  });
  const { page } = session;
  await page.goto(shared.engine.url);
  await page.waitForFunction(() => typeof window.corvidelPicked === 'function' && window.homeListings === 1);
  const folder = path.join(root, 'picked');
  await page.evaluate((picked) => window.corvidelPicked('folder', picked), folder);
  await waitFolder(page, folder);
  await page.evaluate(() => window.releaseHome());
  await page.waitForFunction(() => window.homeHandled >= 1);
  assert.equal(await page.evaluate(() => window.homeListings), 1, 'the home folder was asked for again');
  assert.equal(await page.inputValue('#local-input'), folder);
  assert.deepEqual(await rowNames(page), ['chosen.txt']);
  session.assertClean();
  await session.close();
});
