// The trusted server keys on the saved-servers screen: listed from the
// engine's pin files, removed with two clicks on the same entry, reloaded on
// each opening of their section without showing an earlier opening's list,
// in English and Danish.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { loadPage, openPage, shareEngineAndBrowser } from './harness.mjs';

const shared = shareEngineAndBrowser();

const sha256Hex = (text) => crypto.createHash('sha256').update(text).digest('hex');
const blob = Buffer.alloc(51, 7);
const fingerprint = `SHA256:${crypto.createHash('sha256').update(blob).digest('base64').replace(/=+$/, '')}`;

function writePins() {
  for (const name of fs.readdirSync(shared.engine.data)) if (name.startsWith('host-')) fs.rmSync(path.join(shared.engine.data, name));
  const endpoint = '[sftp.example.com]:2222';
  fs.writeFileSync(path.join(shared.engine.data, `host-${sha256Hex(endpoint)}`), `${endpoint} ssh-ed25519 ${blob.toString('base64')}\n`, { mode: 0o600 });
  // A pin whose line names another server than its file.
  const strange = 'f'.repeat(64);
  fs.writeFileSync(path.join(shared.engine.data, `host-${strange}`), `${endpoint} ssh-ed25519 ${blob.toString('base64')}\n`, { mode: 0o600 });
  const garbled = 'e'.repeat(64);
  fs.writeFileSync(path.join(shared.engine.data, `host-${garbled}`), 'nonsense\n', { mode: 0o600 });
  return { known: sha256Hex(endpoint), strange, garbled };
}

async function openTrustedKeys(page) {
  await page.click('#connect-open');
  await page.click('#trusted-keys summary');
  await page.waitForSelector('#trusted-keys-list li');
}

const entries = (page) => page.$$eval('#trusted-keys-list li', (items) =>
  items.map((item) => ({
    id: item.dataset.id || '',
    label: item.querySelector('strong')?.textContent || item.textContent,
    detail: item.querySelector('code')?.textContent || '',
    button: item.querySelector('button')?.textContent || '',
    name: item.querySelector('button')?.getAttribute('aria-label') || '',
  })));

test('trusted keys are listed, and removed only by a second click on the same entry', async () => {
  const ids = writePins();
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  await openTrustedKeys(page);
  let shown = await entries(page);
  assert.deepEqual(shown.map((e) => e.id), [ids.known, ids.garbled, ids.strange]);
  assert.deepEqual(shown.map((e) => e.label), ['[sftp.example.com]:2222', 'Unknown server', 'Unknown server']);
  assert.deepEqual(shown.map((e) => e.detail), [`ssh-ed25519 ${fingerprint}`, 'Unreadable key', `ssh-ed25519 ${fingerprint}`]);
  assert.equal(shown[0].name, 'Remove key for [sftp.example.com]:2222');

  // The first click arms the button and moves the focus to it.
  await page.click(`#trusted-keys-list button[data-id="${ids.known}"]`);
  shown = await entries(page);
  assert.equal(shown[0].button, 'Confirm remove');
  assert.equal(shown[0].name, 'Confirm removal of key for [sftp.example.com]:2222');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), ids.known);
  // Closing and reopening the section forgets it.
  await page.click('#trusted-keys summary');
  await page.click('#trusted-keys summary');
  await page.waitForSelector('#trusted-keys-list li');
  assert.equal((await entries(page))[0].button, 'Remove');
  assert.ok(fs.existsSync(path.join(shared.engine.data, `host-${ids.known}`)));

  // Arming one entry and clicking another only moves the confirmation.
  await page.click(`#trusted-keys-list button[data-id="${ids.known}"]`);
  await page.click(`#trusted-keys-list button[data-id="${ids.garbled}"]`);
  shown = await entries(page);
  assert.deepEqual(shown.map((e) => e.button), ['Remove', 'Confirm remove', 'Remove']);
  await page.click(`#trusted-keys-list button[data-id="${ids.garbled}"]`);
  await page.waitForFunction(() => document.querySelectorAll('#trusted-keys-list li').length === 2);
  assert.equal(fs.existsSync(path.join(shared.engine.data, `host-${ids.garbled}`)), false);
  assert.match(await page.textContent('#site-feedback'), /Server key removed/);

  for (const id of [ids.known, ids.strange]) {
    await page.click(`#trusted-keys-list button[data-id="${id}"]`);
    await page.click(`#trusted-keys-list button[data-id="${id}"]`);
    await page.waitForFunction((gone) => !document.querySelector(`#trusted-keys-list li[data-id="${gone}"]`), id);
  }
  assert.deepEqual((await entries(page)).map((e) => e.label), ['No server keys are saved yet.']);
  assert.deepEqual(fs.readdirSync(shared.engine.data).filter((n) => n.startsWith('host-')), []);
  session.assertClean();
  await session.close();
});

test('a reopened section shows only the list its own opening loaded', async () => {
  const ids = writePins();
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  await openTrustedKeys(page);
  await page.click(`#trusted-keys-list button[data-id="${ids.known}"]`);  // armed

  // From here each load of the list is answered by the engine at once but
  // reaches the page only when the test lets it.
  const held = [];
  let arrived = () => {};
  await page.route((url) => url.pathname === '/api', async (route) => {
    if (JSON.parse(route.request().postData() || '{}').action !== 'host-keys') return route.continue();
    const response = await route.fetch();
    held.push(() => route.fulfill({ response }));
    arrived();
  });
  const heldLoads = async (count) => {
    while (held.length < count) await new Promise((resolve) => { arrived = resolve; });
  };

  // Closed and reopened: the load of this opening reads all three keys.
  await page.click('#trusted-keys summary');
  await page.click('#trusted-keys summary');
  await heldLoads(1);
  // Closed and reopened again once one key is gone.
  fs.rmSync(path.join(shared.engine.data, `host-${ids.garbled}`));
  await page.click('#trusted-keys summary');
  await page.click('#trusted-keys summary');
  await heldLoads(2);
  await page.evaluate(() => {
    window.shownCounts = [];
    const list = document.querySelector('#trusted-keys-list');
    new MutationObserver(() => window.shownCounts.push(list.querySelectorAll('li').length)).observe(list, { childList: true });
  });
  // Nothing is shown while the load is on its way: neither the armed list
  // of the first opening nor "no keys saved".
  assert.equal(await page.getAttribute('#trusted-keys-list', 'aria-busy'), 'true');
  assert.equal(await page.$$eval('#trusted-keys-list li', (items) => items.length), 0);

  // The earlier opening's answer arrives late and is dropped; the current one's is shown.
  const late = page.waitForEvent('requestfinished', (req) => JSON.parse(req.postData() || '{}').action === 'host-keys');
  await held[0]();
  await late;
  await held[1]();
  await page.waitForSelector('#trusted-keys-list:not([aria-busy]) li');
  const shown = await entries(page);
  assert.deepEqual(shown.map((e) => e.id), [ids.known, ids.strange]);
  assert.deepEqual(shown.map((e) => e.button), ['Remove', 'Remove']);
  assert.deepEqual([...new Set(await page.evaluate(() => window.shownCounts))], [2]);
  session.assertClean();
  await session.close();
});

test('the trusted keys speak Danish', async () => {
  writePins();
  const session = await openPage(shared.browser, { locale: 'da-DK' });
  const { page } = session;
  await loadPage(session, shared.engine);
  await openTrustedKeys(page);
  assert.equal(await page.textContent('#trusted-keys summary'), 'Betroede servernøgler');
  const shown = await entries(page);
  assert.equal(shown[1].label, 'Ukendt server');
  assert.equal(shown[1].detail, 'Nøglen kan ikke læses');
  assert.equal(shown[0].name, 'Fjern nøglen for [sftp.example.com]:2222');
  session.assertClean();
  await session.close();
});
