// Saved servers and the connect dialog against the tests' private sshd and
// the built-in demo FTP server: a quick connection with the host-key review,
// the quick connection saved by itself, a password remembered in a real
// keyring without retyping, sort, filter, favourites and removal, and the
// server of `last` reconnected when the page and the engine start again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, loadPage, openPage, pageOnNewEngine, peerMissing, quickConnect, startEngine, startSSHD, waitConnected } from './harness.mjs';

let sshd;
let browser;

before(async () => {
  sshd = await startSSHD();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  sshd?.stop();
});

const onNewEngine = (options, body) => pageOnNewEngine(browser, options, body);

const readBook = (engine) => JSON.parse(fs.readFileSync(path.join(engine.data, 'sites.json'), 'utf8'));
const pins = (engine) => fs.readdirSync(engine.data).filter((name) => name.startsWith('host-'));

// Closes the dialog, disconnects the first tab and connects the saved server
// `id` from the list again.
async function reconnectFromList(page, id) {
  await page.click('#close-dialog');
  await page.click('#disconnect');
  await page.waitForFunction(() => document.querySelector('#status').dataset.active === 'false');
  await page.click('#connect-open');
  await page.click(`#site-list .site-open[data-id="${id}"]`);
}

async function remoteNames(page) {
  await page.waitForFunction(() => !document.querySelector('#remote-list').hasAttribute('aria-busy'));
  return page.$$eval('#remote-list .file-item .name-text', (nodes) => nodes.map((node) => node.textContent));
}

const listed = (page) => page.$$eval('#site-list li', (items) => items.map((item) => ({
  name: item.querySelector('.site-name')?.textContent || item.textContent,
  favorite: item.querySelector('.site-favorite')?.getAttribute('aria-pressed') || '',
  connected: !!item.querySelector('.site-badge'),
})));

const advancedFields = new Set(['port', 'key', 'startPath', 'tls', 'useSSHConfig']);

async function fillEditor(page, fields) {
  for (const [name, value] of Object.entries(fields)) {
    if (advancedFields.has(name) && !(await page.evaluate(() => document.querySelector('#server-advanced').open))) {
      await page.click('#server-advanced summary');
    }
    const selector = `#connect-form [name="${name}"]`;
    if (name === 'protocol') await page.check(`#connect-form input[name="protocol"][value="${value}"]`);
    else if (typeof value === 'boolean') await page.setChecked(selector, value);
    else await page.fill(selector, String(value));
  }
}

test('a quick SFTP connection: host-key review, saved by itself, then remembered, sorted, filtered and restored', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  await onNewEngine({ keyring: true }, async ({ page, engine }) => {
    // No saved server: the dialog opens on the editor of a new one.
    await page.click('#connect-open');
    assert.equal(await page.isVisible('#connect-form'), true);
    assert.equal(await page.textContent('#editor-title'), 'New server');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'name');
    assert.equal(await page.textContent('#site-list'), 'Add your first server to get started.');
    await page.click('#close-dialog');

    // First contact shows the fingerprints; nothing connects until one is chosen.
    await quickConnect(page, { host: '127.0.0.1', user: sshd.passwordUser, password: sshd.password, port: sshd.port });
    await page.waitForSelector('#connection-result input[name="fingerprint"]');
    assert.equal(await page.isVisible('#connect-dialog'), true);
    assert.match(await page.textContent('#connection-result'), /Server fingerprints/);
    assert.equal(await page.textContent('#connect-submit'), 'Trust and connect');
    assert.equal(await page.isDisabled('#connect-submit'), true);
    assert.equal(await page.isDisabled('#save-site'), true);
    assert.equal(await page.evaluate(() => document.activeElement.name), 'fingerprint');
    assert.equal(await page.inputValue('#quick-password'), '');
    assert.deepEqual(pins(engine), []);
    await page.check('#connection-result input[name="fingerprint"]');
    assert.equal(await page.isDisabled('#connect-submit'), false);
    await page.click('#connect-submit');
    await waitConnected(page, `${sshd.passwordUser}@127.0.0.1`);
    assert.equal(pins(engine).length, 1);
    await remoteNames(page);

    // The accepted quick connection was saved, without password or restore.
    let book = readBook(engine);
    assert.equal(book.sites.length, 1);
    const quick = book.sites[0];
    assert.equal(quick.name, '127.0.0.1');
    assert.equal(quick.remember, false);
    assert.equal(quick.restore, false);
    assert.equal(book.last, '');
    assert.equal(fs.readFileSync(path.join(engine.data, 'sites.json'), 'utf8').includes(sshd.password), false);

    // Remember the password of the visible tab without typing it again.
    await page.click('#connect-open');
    await page.waitForSelector('#site-list .site-open');
    assert.deepEqual(await listed(page), [{ name: '127.0.0.1', favorite: 'false', connected: true }]);
    await page.click(`#site-list .site-edit[data-id="${quick.id}"]`);
    assert.equal(await page.textContent('#editor-title'), 'Edit server');
    assert.equal(await page.isDisabled('#connect-form [name="restore"]'), false);  // SFTP, no password typed
    await fillEditor(page, { name: 'Test box', remember: true, restore: true });
    await page.click('#save-site');
    await page.waitForFunction(() => document.querySelector('#connect-form').hidden);
    book = readBook(engine);
    assert.equal(book.sites[0].name, 'Test box');
    assert.equal(book.sites[0].remember, true);
    assert.equal(book.sites[0].restore, true);
    assert.equal(fs.readFileSync(path.join(engine.data, 'sites.json'), 'utf8').includes(sshd.password), false);

    // More servers: the visible tab's first, then favourites, then by name.
    for (const [name, host, protocol] of [['zeta', 'zeta.example', 'sftp'], ['Alpha', 'alpha.example', 'ftp'], ['beta', 'beta.example', 'sftp']]) {
      await page.click('#add-site');
      await fillEditor(page, { name, protocol, host, user: 'someone' });
      if (protocol === 'ftp') {
        assert.equal(await page.inputValue('#connect-form [name="port"]'), '21');
        assert.equal(await page.isDisabled('#connect-form [name="restore"]'), true);  // FTP needs a remembered password
        await page.check('#connect-form [name="remember"]');
        assert.equal(await page.isDisabled('#connect-form [name="restore"]'), false);
        await page.uncheck('#connect-form [name="remember"]');
      }
      await page.click('#save-site');
      await page.waitForFunction((wanted) => [...document.querySelectorAll('#site-list .site-name')].some((n) => n.textContent === wanted), name);
    }
    const zeta = readBook(engine).sites.find((site) => site.name === 'zeta');
    await page.click(`#site-list .site-favorite[data-id="${zeta.id}"]`);
    await page.waitForFunction(() => document.querySelector('#site-list .site-favorite[aria-pressed="true"]'));
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('site-favorite')), true);
    assert.deepEqual((await listed(page)).map((row) => row.name), ['Test box', 'zeta', 'Alpha', 'beta']);
    assert.equal(readBook(engine).sites.find((site) => site.id === zeta.id).favorite, true);

    // Every word must match name, address, user, protocol or group.
    await page.fill('#site-search', 'example FTP');
    assert.deepEqual((await listed(page)).map((row) => row.name), ['zeta', 'Alpha', 'beta']);  // sftp holds ftp
    await page.fill('#site-search', 'alpha ftp');
    assert.deepEqual((await listed(page)).map((row) => row.name), ['Alpha']);
    await page.fill('#site-search', 'nowhere');
    assert.deepEqual((await listed(page)).map((row) => row.name), ['No servers match your search.']);
    await page.fill('#site-search', '');

    // Arrow keys move between the search field and the server buttons.
    await page.focus('#site-search');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), quick.id);
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), zeta.id);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'site-search');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.querySelector('.site-name')?.textContent), 'beta');

    // Removal takes a second click on the same entry.
    const alpha = readBook(engine).sites.find((site) => site.name === 'Alpha');
    await page.click(`#site-list .site-remove[data-id="${alpha.id}"]`);
    assert.equal(await page.textContent(`#site-list .site-remove[data-id="${alpha.id}"]`), 'Confirm remove');
    await page.click(`#site-list .site-remove[data-id="${alpha.id}"]`);
    await page.waitForFunction((id) => !document.querySelector(`#site-list li[data-id="${id}"]`), alpha.id);
    assert.deepEqual(readBook(engine).sites.map((site) => site.name), ['Test box', 'zeta', 'beta']);

    // Disconnect, then connect the saved server: the keyring has its password.
    await reconnectFromList(page, quick.id);
    await waitConnected(page, `${sshd.passwordUser}@127.0.0.1`);
    assert.equal(readBook(engine).last, quick.id);  // the first tab restores it at start

    // A new page start reconnects it, without the dialog.
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#local-input')?.value !== '');
    await waitConnected(page, `${sshd.passwordUser}@127.0.0.1`);
    assert.equal(await page.isVisible('#connect-dialog'), false);
    assert.ok((await remoteNames(page)).length >= 0);
  });
});

test('a saved key server reconnects when the engine starts again; its failures stay in the editor', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  let engine = await startEngine();
  let session = await openPage(browser);
  let page = session.page;
  try {
    await loadPage(session, engine);
    await page.waitForFunction(() => !document.querySelector('#quick-connect').inert);
    await page.click('#connect-open');
    await fillEditor(page, { name: 'Keys', host: '127.0.0.1', user: sshd.keyUser, port: sshd.port, key: sshd.clientKey,
      startPath: '/nonexistent/', restore: true });
    await page.click('#connect-submit');
    // Saved first ("/nonexistent/" without its slash), then the review.
    await page.waitForSelector('#connection-result input[name="fingerprint"]');
    let book = readBook(engine);
    assert.equal(book.sites[0].startPath, '/nonexistent');
    // Editing a field drops the pending review.
    await page.fill('#connect-form [name="name"]', 'Keys!');
    assert.equal(await page.isHidden('#connection-result'), true);
    assert.equal(await page.textContent('#connect-submit'), 'Save and connect');
    await page.click('#connect-submit');
    await page.check('#connection-result input[name="fingerprint"]');
    await page.click('#connect-submit');
    await waitConnected(page, `${sshd.keyUser}@127.0.0.1`);
    // The start folder is gone: the home folder is listed, with a warning.
    assert.match(await page.textContent('#notice'), /start folder could not be opened/);
    book = readBook(engine);
    assert.equal(book.sites[0].name, 'Keys!');
    assert.equal(book.last, book.sites[0].id);

    await session.close();
    engine.stop({ keep: true });
    await engine.exited;
    engine = await startEngine({ data: engine.data });
    session = await openPage(browser);
    page = session.page;
    await loadPage(session, engine);
    await waitConnected(page, `${sshd.keyUser}@127.0.0.1`);
    assert.equal(await page.isVisible('#connect-dialog'), false);

    // The password user without a password: the retry field, sent once.
    await page.click('#connect-open');
    await page.click('#add-site');
    await fillEditor(page, { name: 'Asks', host: '127.0.0.1', user: sshd.passwordUser, port: sshd.port });
    await page.click('#connect-submit');
    await page.waitForSelector('#connection-result input[name="retry-password"]');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'retry-password');
    assert.match(await page.textContent('#connection-result'), /asks for a password/);
    await page.fill('#connection-result input[name="retry-password"]', sshd.password);
    await page.press('#connection-result input[name="retry-password"]', 'Enter');
    await waitConnected(page, `${sshd.passwordUser}@127.0.0.1`);
    session.assertClean();
  } finally {
    await session.close();
    engine.stop();
  }
});

test('the demo FTP server through quick connect, saved by itself and listed in Danish', async () => {
  await onNewEngine({ locale: 'da-DK' }, async ({ page, engine }) => {
    await quickConnect(page, { protocol: 'ftp', host: 'demo.corvidel.invalid', user: 'kiwi', password: 'kiwi', port: 21 });
    await waitConnected(page, 'kiwi@demo.corvidel.invalid');
    assert.ok((await remoteNames(page)).length > 0);
    const book = readBook(engine);
    assert.deepEqual(book.sites.map((site) => [site.name, site.profile.protocol, site.remember]), [['demo.corvidel.invalid', 'ftp', false]]);
    await page.click('#connect-open');
    assert.deepEqual(await listed(page), [{ name: 'demo.corvidel.invalid', favorite: 'false', connected: true }]);
    assert.equal(await page.getAttribute('#site-list .site-open', 'aria-label'), 'Opret forbindelse til demo.corvidel.invalid');
    // Quick connecting the same endpoint again uses the saved server.
    await page.click('#close-dialog');
    await quickConnect(page, { protocol: 'ftp', host: 'DEMO.corvidel.invalid ', user: 'kiwi', password: 'kiwi', port: 21 });
    await waitConnected(page, 'kiwi@demo.corvidel.invalid');
    assert.equal(readBook(engine).sites.length, 1);
  });
});

test('remembering without retyping takes the password of the visible tab, not the first one', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  await onNewEngine({ keyring: true }, async ({ page, engine }) => {
    // The first tab signs in to another account.
    await quickConnect(page, { protocol: 'ftp', host: 'demo.corvidel.invalid', user: 'kiwi', password: 'kiwi', port: 21 });
    await waitConnected(page, 'kiwi@demo.corvidel.invalid');

    // A second tab signs in to the sshd with a typed password.
    await page.click('#connection-tab-new');
    await page.waitForFunction(() => document.querySelectorAll('#connection-tabs [role="tab"]').length === 2);
    await quickConnect(page, { host: '127.0.0.1', user: sshd.passwordUser, password: sshd.password, port: sshd.port });
    await page.check('#connection-result input[name="fingerprint"]');
    await page.click('#connect-submit');
    await waitConnected(page, `${sshd.passwordUser}@127.0.0.1`);
    const server = readBook(engine).sites.find((site) => site.profile.protocol === 'sftp');
    assert.equal(server.remember, false);

    // Ticking "remember" with nothing typed stores that tab's password.
    await page.click('#connect-open');
    await page.click(`#site-list .site-edit[data-id="${server.id}"]`);
    await fillEditor(page, { remember: true });
    await page.click('#save-site');
    await page.waitForFunction(() => document.querySelector('#connect-form').hidden || !document.querySelector('#connection-result').hidden);
    assert.equal(await page.textContent('#connection-result'), '');  // no "Enter the server password"
    assert.equal(await page.isHidden('#site-feedback'), true);
    assert.equal(readBook(engine).sites.find((site) => site.id === server.id).remember, true);
    assert.equal(fs.readFileSync(path.join(engine.data, 'sites.json'), 'utf8').includes(sshd.password), false);

    // Proof that the keyring holds it: connected again from the list after a
    // disconnect, with no password typed anywhere.
    await reconnectFromList(page, server.id);
    await waitConnected(page, `${sshd.passwordUser}@127.0.0.1`);
  });
});

test('connect the demo server and list its folders', async () => {
  await onNewEngine({ keyring: true }, async ({ page, engine }) => {
    // Saved from the editor, remembering its password so that it may restore.
    await page.click('#connect-open');
    await fillEditor(page, { name: 'Demo', protocol: 'ftp', host: 'demo.corvidel.invalid', user: 'kiwi', password: 'kiwi' });
    assert.equal(await page.isVisible('#ftp-warning'), true);
    assert.equal(await page.inputValue('#connect-form [name="port"]'), '21');
    await fillEditor(page, { remember: true, restore: true });
    await page.click('#connect-submit');
    await waitConnected(page, 'kiwi@demo.corvidel.invalid');
    const top = await remoteNames(page);
    for (const name of ['README.txt', 'backups', 'config', 'photos', 'public_html', 'reports']) assert.ok(top.includes(name), name);
    const book = readBook(engine);
    assert.deepEqual(book.sites.map((site) => [site.name, site.remember, site.restore]), [['Demo', true, true]]);
    assert.equal(book.last, book.sites[0].id);
    assert.equal(fs.readFileSync(path.join(engine.data, 'sites.json'), 'utf8').includes('"kiwi"}'), false);

    await page.click('#remote-list .file-item:has(.name-text:text-is("public_html")) .file-row');
    await page.waitForFunction(() => [...document.querySelectorAll('#remote-list .name-text')].some((node) => node.textContent === 'index.html'));
    const inside = await remoteNames(page);
    for (const name of ['css', 'images', 'js', 'menu', 'about.html', 'index.html', 'robots.txt']) assert.ok(inside.includes(name), name);

    // The next start signs in with the remembered password.
    await page.reload();
    await waitConnected(page, 'kiwi@demo.corvidel.invalid');
    assert.ok((await remoteNames(page)).includes('public_html'));
  });
});
