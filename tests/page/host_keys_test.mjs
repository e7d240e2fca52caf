// The trusted server keys on the saved-servers screen: listed from the
// engine's pin files, removed with two clicks on the same entry, in English
// and Danish.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, loadPage, openPage, startEngine } from './harness.mjs';

let engine;
let browser;

const sha256Hex = (text) => crypto.createHash('sha256').update(text).digest('hex');
const blob = Buffer.alloc(51, 7);
const fingerprint = `SHA256:${crypto.createHash('sha256').update(blob).digest('base64').replace(/=+$/, '')}`;

function writePins() {
  for (const name of fs.readdirSync(engine.data)) if (name.startsWith('host-')) fs.rmSync(path.join(engine.data, name));
  const endpoint = '[sftp.example.com]:2222';
  fs.writeFileSync(path.join(engine.data, `host-${sha256Hex(endpoint)}`), `${endpoint} ssh-ed25519 ${blob.toString('base64')}\n`, { mode: 0o600 });
  // A pin whose line names another server than its file.
  const strange = 'f'.repeat(64);
  fs.writeFileSync(path.join(engine.data, `host-${strange}`), `${endpoint} ssh-ed25519 ${blob.toString('base64')}\n`, { mode: 0o600 });
  const garbled = 'e'.repeat(64);
  fs.writeFileSync(path.join(engine.data, `host-${garbled}`), 'nonsense\n', { mode: 0o600 });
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

before(async () => {
  engine = await startEngine();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  engine?.stop();
});

test('trusted keys are listed, and removed only by a second click on the same entry', async () => {
  const ids = writePins();
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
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
  assert.ok(fs.existsSync(path.join(engine.data, `host-${ids.known}`)));

  // Arming one entry and clicking another only moves the confirmation.
  await page.click(`#trusted-keys-list button[data-id="${ids.known}"]`);
  await page.click(`#trusted-keys-list button[data-id="${ids.garbled}"]`);
  shown = await entries(page);
  assert.deepEqual(shown.map((e) => e.button), ['Remove', 'Confirm remove', 'Remove']);
  await page.click(`#trusted-keys-list button[data-id="${ids.garbled}"]`);
  await page.waitForFunction(() => document.querySelectorAll('#trusted-keys-list li').length === 2);
  assert.equal(fs.existsSync(path.join(engine.data, `host-${ids.garbled}`)), false);
  assert.match(await page.textContent('#servers-feedback'), /Server key removed/);

  for (const id of [ids.known, ids.strange]) {
    await page.click(`#trusted-keys-list button[data-id="${id}"]`);
    await page.click(`#trusted-keys-list button[data-id="${id}"]`);
    await page.waitForFunction((gone) => !document.querySelector(`#trusted-keys-list li[data-id="${gone}"]`), id);
  }
  assert.deepEqual((await entries(page)).map((e) => e.label), ['No server keys are saved yet.']);
  assert.deepEqual(fs.readdirSync(engine.data).filter((n) => n.startsWith('host-')), []);
  session.assertClean();
  await session.close();
});

test('the trusted keys speak Danish', async () => {
  writePins();
  const session = await openPage(browser, { locale: 'da-DK' });
  const { page } = session;
  await loadPage(session, engine);
  await openTrustedKeys(page);
  assert.equal(await page.textContent('#trusted-keys summary'), 'Betroede servernøgler');
  const shown = await entries(page);
  assert.equal(shown[1].label, 'Ukendt server');
  assert.equal(shown[1].detail, 'Nøglen kan ikke læses');
  assert.equal(shown[0].name, 'Fjern nøglen for [sftp.example.com]:2222');
  session.assertClean();
  await session.close();
});
