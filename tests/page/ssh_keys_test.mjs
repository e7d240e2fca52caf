// SSH keys on the page, with the engine's HOME in a folder of the test: the
// dialog lists ~/.ssh and creates pairs with the real ssh-keygen (the
// passphrase fields cleared at once, a mismatch sending nothing), copies a
// public key with the clipboard granted and denied; the server editor's key
// list fills the key path; the ssh-config checkbox follows the protocol; and
// against the tests' sshd (its homes kept in its own folder), a key is added
// after its confirmation and the next connection signs in with it, and an
// alias's fingerprints tell where they were read.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { loadPage, openPage, peerMissing, shareEngineAndBrowser, startSSHD, tempFolder, waitConnected } from './harness.mjs';

const home = tempFolder('corvidel-page-home-');
const sshFolder = path.join(home, '.ssh');
const shared = shareEngineAndBrowser({
  engine: { home },
  setUp() {
    fs.mkdirSync(sshFolder, { mode: 0o700 });
    makeKey('id_work', 'work@box');
    fs.copyFileSync(path.join(sshFolder, 'id_work.pub'), path.join(sshFolder, 'orphan.pub'));
    fs.writeFileSync(path.join(sshFolder, 'config'), 'Host corvalias\n  HostName 127.0.0.1\n', { mode: 0o600 });
  },
  tearDown: () => fs.rmSync(home, { recursive: true, force: true }),
});

let sshd;
before(async () => {
  sshd = await startSSHD({ privateHomes: true });
});
after(() => sshd?.stop());

function makeKey(name, comment) {
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', comment, '-f', path.join(sshFolder, name)]);
}

const publicLine = (name) => fs.readFileSync(path.join(sshFolder, `${name}.pub`), 'utf8').trim();

const unlocks = (name, passphrase) => {
  try {
    execFileSync('ssh-keygen', ['-y', '-P', passphrase, '-f', path.join(sshFolder, name)], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};

// Opens the dialog through its command word and waits for its list.
async function openKeys(page) {
  await page.evaluate(() => window.corvidelCommand('ssh-keys'));
  await keysShown(page);
}

async function keysShown(page) {
  await page.waitForFunction(() => {
    const status = document.querySelector('#ssh-keys-status').textContent;
    return document.querySelector('#ssh-keys-dialog').open && status !== '' && !status.startsWith('Reading');
  });
}

const shownKeys = (page) => page.$$eval('#ssh-keys-list li', (items) => items.map((item) => ({
  name: item.querySelector('strong').textContent,
  text: item.textContent,
  install: item.querySelector('[data-action="install"]').disabled,
  why: item.querySelector('[data-action="install"]').title,
})));

// The bodies of the API requests of one action the page sends.
function watchRequests(page, action) {
  const sent = [];
  page.on('request', (rq) => {
    if (new URL(rq.url()).pathname !== '/api') return;
    const body = JSON.parse(rq.postData() || '{}');
    if (body.action === action) sent.push(body);
  });
  return sent;
}

test('the dialog lists ~/.ssh and creates pairs; passphrase fields are cleared and a mismatch sends nothing', async () => {
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  const sent = watchRequests(page, 'ssh-key-create');
  await openKeys(page);
  assert.equal(await page.textContent('#ssh-keys-status'), `2 keys in ${sshFolder}.`);
  let keys = await shownKeys(page);
  assert.deepEqual(keys.map((k) => k.name), ['id_work', 'orphan']);
  assert.match(keys[0].text, /ssh-ed25519 · work@box/);
  assert.match(keys[0].text, /Fingerprint: SHA256:/);
  assert.doesNotMatch(keys[0].text, /No private key/);
  assert.match(keys[1].text, /No private key next to it/);
  assert.deepEqual(keys.map((k) => [k.install, k.why]), [[true, 'Connect to an SFTP server first.'], [true, 'Connect to an SFTP server first.']]);

  await page.click('#ssh-key-new summary');
  assert.equal(await page.inputValue('#ssh-key-name'), 'id_ed25519');
  await page.fill('#ssh-key-name', 'id_new');
  await page.fill('#ssh-key-passphrase', 'secret one');
  await page.fill('#ssh-key-passphrase-again', 'secret two');
  await page.click('#ssh-key-create');
  assert.match(await page.textContent('#ssh-keys-error'), /The passphrases do not match\./);
  assert.deepEqual([await page.inputValue('#ssh-key-passphrase'), await page.inputValue('#ssh-key-passphrase-again')], ['', '']);
  assert.equal(sent.length, 0);

  // Enter inside the new-key section creates the key.
  await page.fill('#ssh-key-comment', '  me@laptop ');
  await page.fill('#ssh-key-passphrase', 'secret one');
  await page.fill('#ssh-key-passphrase-again', 'secret one');
  await page.press('#ssh-key-passphrase-again', 'Enter');
  await page.waitForFunction(() => document.querySelector('#ssh-keys-status').textContent === 'id_new was created.');
  assert.deepEqual([await page.inputValue('#ssh-key-passphrase'), await page.inputValue('#ssh-key-passphrase-again')], ['', '']);
  assert.equal(await page.evaluate(() => document.querySelector('#ssh-key-new').open), false);
  assert.deepEqual((await shownKeys(page)).map((k) => k.name), ['id_new', 'id_work', 'orphan']);
  assert.deepEqual(sent, [{ action: 'ssh-key-create', name: 'id_new', comment: 'me@laptop', passphrase: 'secret one' }]);
  assert.ok(unlocks('id_new', 'secret one'));
  assert.ok(!unlocks('id_new', ''));

  // Without a passphrase none is sent; a taken name shows the engine's problem.
  await page.click('#ssh-key-new summary');
  await page.fill('#ssh-key-name', 'id_plain');
  await page.fill('#ssh-key-comment', '');
  await page.click('#ssh-key-create');
  await page.waitForFunction(() => document.querySelector('#ssh-keys-status').textContent === 'id_plain was created.');
  assert.deepEqual(sent[1], { action: 'ssh-key-create', name: 'id_plain', comment: '' });
  await page.click('#ssh-key-new summary');
  await page.click('#ssh-key-create');
  await page.waitForFunction(() => !document.querySelector('#ssh-keys-error').hidden);
  assert.match(await page.textContent('#ssh-keys-error'), /A key with this name already exists/);

  // Closing forgets a typed passphrase. Opened again at once, the dialog
  // starts clean, and the closing's event, which comes later, does not drop
  // the new opening's list (its answer is held until that event came).
  await page.fill('#ssh-key-passphrase', 'typed');
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api', async (route) => {
    if (JSON.parse(route.request().postData() || '{}').action === 'ssh-keys') await held;
    await route.continue();
  });
  const left = await page.evaluate(() => {
    const dialog = document.querySelector('#ssh-keys-dialog');
    window.sshKeysCloseEvent = new Promise((resolve) => dialog.addEventListener('close', resolve, { once: true }));
    document.querySelector('#ssh-keys-done').click();
    const value = document.querySelector('#ssh-key-passphrase').value;
    window.corvidelCommand('ssh-keys');
    return value;
  });
  assert.equal(left, '');
  await page.evaluate(() => window.sshKeysCloseEvent);
  release();
  await keysShown(page);
  await page.unroute('**/api');
  assert.equal(await page.isHidden('#ssh-keys-error'), true);
  assert.equal(await page.textContent('#ssh-keys-status'), `4 keys in ${sshFolder}.`);
  session.assertClean();
  await session.close();
});

test('a public key is copied when the clipboard is granted, and named for copying by hand when it is denied', async () => {
  for (const granted of [true, false]) {
    const session = await openPage(shared.browser);
    const { page, context } = session;
    const origin = shared.engine.origin;
    if (granted) {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    } else {
      const cdp = await context.newCDPSession(page);
      const { targetInfo } = await cdp.send('Target.getTargetInfo');
      await cdp.send('Browser.setPermission', {
        permission: { name: 'clipboard-write' }, setting: 'denied', origin, browserContextId: targetInfo.browserContextId,
      });
    }
    await loadPage(session, shared.engine);
    await openKeys(page);
    await page.click('#ssh-keys-list li[data-name="id_work"] [data-action="copy"]');
    await page.waitForFunction(() => document.querySelector('#ssh-keys-status').textContent.includes('id_work'));
    if (granted) {
      assert.equal(await page.textContent('#ssh-keys-status'), 'The public key id_work was copied.');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), publicLine('id_work'));
    } else {
      assert.equal(await page.textContent('#ssh-keys-status'), 'The clipboard is unavailable. Open id_work.pub and copy it yourself.');
    }
    session.assertClean();
    await session.close();
  }
});

test("the server editor offers the private keys of ~/.ssh and the ssh-config checkbox for SFTP only", async () => {
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  await page.click('#connect-open');
  await page.click('#add-site');
  await page.click('#server-advanced summary');
  await page.waitForFunction(() => document.querySelectorAll('#sftp-key-choice option').length > 1);
  const options = await page.$$eval('#sftp-key-choice option', (items) => items.map((o) => [o.textContent, o.value]));
  const at = (name) => path.join(sshFolder, name);
  assert.deepEqual(options, [
    ['Choose a key in ~/.ssh…', ''],
    ['id_new · ssh-ed25519 · me@laptop', at('id_new')],
    ['id_plain · ssh-ed25519', at('id_plain')],
    ['id_work · ssh-ed25519 · work@box', at('id_work')],
  ]);
  assert.equal(await page.getAttribute('#sftp-key-choice', 'aria-label'), 'Choose a key in ~/.ssh');
  await page.selectOption('#sftp-key-choice', at('id_work'));
  assert.equal(await page.inputValue('input[name="key"]'), at('id_work'));
  await page.fill('input[name="key"]', '/somewhere/else');
  assert.equal(await page.inputValue('#sftp-key-choice'), '');
  await page.fill('input[name="key"]', at('id_plain'));
  assert.equal(await page.inputValue('#sftp-key-choice'), at('id_plain'));

  // The ssh-config checkbox: SFTP only, with its note and the alias label.
  const form = () => page.evaluate(() => ({
    row: !document.querySelector('#ssh-config-row').hidden,
    note: !document.querySelector('#ssh-config-note').hidden,
    label: document.querySelector('#host-label').textContent,
    placeholder: document.querySelector('input[name="host"]').placeholder,
    keys: !document.querySelector('#sftp-key-choice').hidden,
  }));
  assert.deepEqual(await form(), { row: true, note: false, label: 'Server address', placeholder: 'sftp.example.com', keys: true });
  await page.check('input[name="useSSHConfig"]');
  assert.deepEqual(await form(), { row: true, note: true, label: 'Host or alias', placeholder: 'sftp.example.com or an alias from ~/.ssh/config', keys: true });
  await page.check('input[name="protocol"][value="ftp"]');
  assert.deepEqual(await form(), { row: false, note: false, label: 'Server address', placeholder: 'sftp.example.com', keys: false });

  // Saved over FTP with the box still ticked, the profile leaves it out.
  await page.fill('input[name="host"]', 'ftp.example.com');
  await page.fill('input[name="user"]', 'me');
  const saved = watchRequests(page, 'save-site');
  await page.click('#save-site');
  await page.waitForFunction(() => document.querySelector('#connect-form').hidden);
  assert.equal(saved.length, 1);
  assert.equal('useSSHConfig' in saved[0].site.profile, false);
  session.assertClean();
  await session.close();
});

async function openAdvanced(page) {
  if (!(await page.evaluate(() => document.querySelector('#server-advanced').open))) await page.click('#server-advanced summary');
}

async function fillEditor(page, fields) {
  await openAdvanced(page);
  for (const [name, value] of Object.entries(fields)) {
    const selector = `#connect-form [name="${name}"]`;
    if (name === 'protocol') await page.check(`#connect-form input[name="protocol"][value="${value}"]`);
    else if (typeof value === 'boolean') await page.setChecked(selector, value);
    else await page.fill(selector, String(value));
  }
}

test("an alias's fingerprints say which address they were read from", async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  await page.click('#connect-open');
  await page.click('#add-site');
  await fillEditor(page, { name: 'Alias', protocol: 'sftp', useSSHConfig: true, host: 'corvalias', user: sshd.keyUser, port: sshd.port });
  await page.click('#connect-submit');
  await page.waitForSelector('#connection-result input[name="fingerprint"]');
  assert.equal(await page.textContent('#connection-result .fingerprints-hint'),
    `Read from [127.0.0.1]:${sshd.port}, the address your SSH config gives for this alias.`);
  session.assertClean();
  await session.close();
});

test('a key is added to the connected server after its confirmation, and the next connection signs in with it', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  const sent = watchRequests(page, 'ssh-key-install');
  await page.waitForFunction(() => !document.querySelector('#quick-connect').inert);
  await page.fill('#quick-host', '127.0.0.1');
  await page.fill('#quick-user', sshd.passwordUser);
  await page.fill('#quick-password', sshd.password);
  await page.fill('#quick-port', String(sshd.port));
  await page.click('#quick-submit');
  await page.check('#connection-result input[name="fingerprint"]');
  await page.click('#connect-submit');
  const where = `${sshd.passwordUser}@127.0.0.1`;
  await waitConnected(page, where);

  await openKeys(page);
  const work = '#ssh-keys-list li[data-name="id_work"] [data-action="install"]';
  assert.equal(await page.isDisabled(work), false);
  await page.click(work);
  const confirmation = await page.textContent('#ssh-keys-confirm');
  assert.match(confirmation, new RegExp(`Add id_work to ${where}\\?`));
  assert.match(confirmation, /Fingerprint: SHA256:/);
  assert.match(confirmation, new RegExp(`keeps every existing line\\. Anyone with the private key can then sign in as ${sshd.passwordUser}\\.`));
  assert.equal(await page.evaluate(() => document.activeElement.dataset.action), 'cancel-install');
  await page.click('#ssh-keys-confirm [data-action="cancel-install"]');
  assert.equal(await page.isHidden('#ssh-keys-confirm'), true);
  assert.equal(sent.length, 0, 'nothing is sent before the confirmation');

  const authorized = path.join(sshd.passwordHome, '.ssh', 'authorized_keys');
  await page.click(work);
  await page.click('#ssh-keys-confirm [data-action="confirm-install"]');
  await page.waitForFunction((text) => document.querySelector('#ssh-keys-status').textContent === text, `id_work was added to ${where}.`);
  assert.equal(fs.readFileSync(authorized, 'utf8'), `${publicLine('id_work')}\n`);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].name, 'id_work');
  assert.match(sent[0].fingerprint, /^SHA256:/);
  assert.equal(sent[0].profile.user, sshd.passwordUser);
  assert.equal('password' in sent[0].profile, false);
  await page.click(work);
  await page.click('#ssh-keys-confirm [data-action="confirm-install"]');
  await page.waitForFunction((text) => document.querySelector('#ssh-keys-status').textContent === text, `${where} already has id_work. Nothing was changed.`);
  await page.click('#ssh-keys-done');

  // Disconnected, the saved server gets the key from the editor's list and
  // connects with no password.
  await page.click('#disconnect');
  await page.waitForFunction(() => document.querySelector('#status').dataset.active === 'false');
  await page.click('#connect-open');
  await page.click('#site-list .site-edit');
  await openAdvanced(page);
  await page.waitForFunction(() => document.querySelectorAll('#sftp-key-choice option').length > 1);
  await page.selectOption('#sftp-key-choice', path.join(sshFolder, 'id_work'));
  assert.equal(await page.inputValue('#connect-form [name="password"]'), '');
  await page.click('#connect-submit');
  await waitConnected(page, where);
  session.assertClean();
  await session.close();
});
