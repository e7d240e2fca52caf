// Saved servers beyond the plain list, in headless Chromium against the real
// engine: groups (folding kept across a reload and opened by a search,
// renaming, the editor's suggestion), folder bookmarks of both panels
// against the tests' private sshd, the import of other programs' site lists
// through the preview, and the server backup's export.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, loadPage, openPage, startEngine, tempFolder } from './harness.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const readBook = (engine) => JSON.parse(fs.readFileSync(path.join(engine.data, 'sites.json'), 'utf8'));

function savedServer(index, name, group, protocol = 'sftp') {
  const server = {
    id: index.toString(16).padStart(48, '0'),
    name,
    profile: { protocol, host: `h${index}.example`, user: 'u', port: protocol === 'sftp' ? 22 : 21, key: '' },
    remember: false,
    restore: false,
  };
  if (group) server.group = group;
  return server;
}

// An engine on a data folder that already holds this book.
async function engineWithBook(sites) {
  const data = tempFolder('corvidel-page-data-');
  fs.writeFileSync(path.join(data, 'sites.json'), JSON.stringify({ sites, last: '' }), { mode: 0o600 });
  return startEngine({ data });
}

// A page on the engine; it ends with the test and must have stayed clean.
async function onPage(engine, body) {
  const session = await openPage(browser);
  try {
    await loadPage(session, engine);
    await body({ page: session.page, session });
    session.assertClean();
  } finally {
    await session.close();
  }
}

const sectionOf = (page, groupPath) => page.locator(`#site-list li.site-group[data-path="${groupPath}"]`);
const toggleOf = (page, groupPath) => sectionOf(page, groupPath).locator(':scope > .site-group-head > .site-group-toggle');
const expanded = async (page, groupPath) => (await toggleOf(page, groupPath).getAttribute('aria-expanded')) === 'true';
const visibleServers = (page) => page.$$eval('#site-list .site-open', (buttons) => buttons
  .filter((button) => !button.closest('[hidden]')).map((button) => button.querySelector('.site-name').textContent));

test('groups fold across a reload, open for a search, rename with their subgroups and are suggested in the editor', async () => {
  const engine = await engineWithBook([
    savedServer(1, 'Billing', 'Clients'), savedServer(2, 'Acme web', 'Clients/Acme'),
    savedServer(3, 'Old box', 'ClientsOld', 'ftp'), savedServer(4, 'Clients / Client A', ''),
  ]);
  try {
    await onPage(engine, async ({ page }) => {
      await page.click('#connect-open');
      assert.deepEqual(await visibleServers(page), ['Clients / Client A', 'Billing', 'Acme web', 'Old box']);
      assert.equal(await toggleOf(page, 'Clients').textContent(), '▸Clients2 servers');
      assert.equal(await toggleOf(page, 'Clients/Acme').textContent(), '▸Acme1 server');
      assert.equal(await sectionOf(page, 'Clients').locator('.site-group-rename').first().getAttribute('aria-label'),
        'Rename group Clients');

      // Folded, and still folded after a reload.
      await toggleOf(page, 'Clients').click();
      assert.equal(await expanded(page, 'Clients'), false);
      assert.deepEqual(await visibleServers(page), ['Clients / Client A', 'Old box']);
      await page.reload();
      await page.waitForFunction(() => document.querySelector('#local-input').value !== '');
      await page.click('#connect-open');
      assert.equal(await expanded(page, 'Clients'), false);
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('corvidel-collapsed-groups'))), ['Clients']);

      // A search opens every group it finds servers in, for the moment only.
      await page.fill('#site-search', 'acme sftp');
      assert.deepEqual(await visibleServers(page), ['Acme web']);
      assert.equal(await expanded(page, 'Clients'), true);
      await page.fill('#site-search', '');
      assert.equal(await expanded(page, 'Clients'), false);

      // Rename: Escape stops without closing Saved servers; Enter applies.
      await sectionOf(page, 'Clients').locator(':scope > .site-group-head > .site-group-rename').click();
      assert.equal(await page.evaluate(() => document.activeElement.value), 'Clients');
      await page.keyboard.press('Escape');
      assert.equal(await page.isVisible('#connect-dialog'), true);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-controls') !== null), true);
      await sectionOf(page, 'Clients').locator(':scope > .site-group-head > .site-group-rename').click();
      await page.fill('.site-group-input', ' Customers / ');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#site-list li.site-group[data-path="Customers"]');
      assert.deepEqual(readBook(engine).sites.map((site) => site.group || ''), ['Customers', 'Customers/Acme', 'ClientsOld', '']);
      assert.equal(await expanded(page, 'Customers'), false, 'the folded state moved with the group');
      assert.equal(await page.evaluate(() => document.activeElement.closest('li.site-group').dataset.path), 'Customers');

      // A rename the engine refuses shows its problem and keeps the input.
      await sectionOf(page, 'ClientsOld').locator('.site-group-rename').click();
      await page.fill('.site-group-input', 'a/b/c/d/e');
      await page.click('.site-group-save');
      await page.waitForSelector('#site-feedback:not([hidden])');
      assert.match(await page.textContent('#site-feedback'), /Check the group name/);
      assert.equal(await page.evaluate(() => document.activeElement.className), 'site-group-input');

      // The editor: suggestions of every group and parent, and the offer to
      // move "Clients / Client A" into the group Clients.
      await page.click('#site-list .site-edit[data-id="000000000000000000000000000000000000000000000004"]');
      assert.deepEqual(await page.$$eval('#site-group-options option', (options) => options.map((o) => o.value)),
        ['ClientsOld', 'Customers', 'Customers/Acme']);
      assert.equal(await page.isVisible('#group-suggestion'), true);
      assert.equal(await page.textContent('#group-suggestion-text'),
        'This name looks like it includes a folder. Move the server to the group “Clients” and name it “Client A”?');
      await page.fill('#connect-form [name="group"]', 'x');
      assert.equal(await page.isVisible('#group-suggestion'), false);
      await page.fill('#connect-form [name="group"]', '');
      await page.click('#group-suggestion-apply');
      assert.equal(await page.inputValue('#connect-form [name="group"]'), 'Clients');
      assert.equal(await page.inputValue('#connect-form [name="name"]'), 'Client A');
      assert.equal(await page.evaluate(() => document.activeElement.name), 'group');
      await page.click('#save-site');
      await page.waitForSelector('#connect-form', { state: 'hidden' });
      const moved = readBook(engine).sites[3];
      assert.deepEqual([moved.name, moved.group], ['Client A', 'Clients']);
    });
  } finally {
    engine.stop();
  }
});
