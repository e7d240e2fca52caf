// Saved servers beyond the plain list, in headless Chromium against the real
// engine: groups (folding kept across a reload and opened by a search,
// renaming, the editor's suggestion), folder bookmarks of both panels
// against the tests' private sshd, the import of other programs' site lists
// through the preview, and the server backup's export.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { engineVersion, launchBrowser, loadPage, openLocal, openPage, peerMissing, quickConnect, startEngine, startSSHD, tempFolder,
  waitConnected } from './harness.mjs';

let browser;
let sshd;

before(async () => {
  sshd = await startSSHD();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  sshd?.stop();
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
  // Seen before: neither the welcome guide nor What's new covers the book.
  const pageRecords = { welcomeDone: true, whatsNewSeen: engineVersion };
  fs.writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ pageRecords }), { mode: 0o600 });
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

// The focused element's text, to follow the keys through a menu.
const focused = (page) => page.evaluate(() => {
  const node = document.activeElement;
  return node.dataset.path || node.id || node.textContent;
});
const star = (page, side) => page.evaluate((id) => {
  const button = document.getElementById(id);
  return { text: button.textContent, pressed: button.getAttribute('aria-pressed'), disabled: button.disabled,
    title: button.title, name: button.getAttribute('aria-label') };
}, `${side}-bookmark`);

async function openRemote(page, folder) {
  await page.fill('#remote-input', folder);
  await page.press('#remote-input', 'Enter');
  await page.waitForFunction((wanted) => document.querySelector('#remote-input').value === wanted
    && !document.querySelector('#remote-list').hasAttribute('aria-busy'), folder);
}

test('the star and the bookmark menu of both panels, and a server that is not saved has neither', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const folders = tempFolder('corvidel-page-marks-');
  fs.mkdirSync(path.join(folders, 'alpha'));
  fs.mkdirSync(path.join(folders, 'beta'));
  const data = tempFolder('corvidel-page-data-');
  // A book that cannot be read: the quick connection connects but is not saved.
  fs.writeFileSync(path.join(data, 'sites.json'), '{', { mode: 0o600 });
  const engine = await startEngine({ data });
  try {
    await onPage(engine, async ({ page }) => {
      const alpha = path.join(folders, 'alpha');
      const beta = path.join(folders, 'beta');
      await page.waitForFunction(() => !document.querySelector('#notice').hidden);  // the unreadable book
      await page.waitForFunction(() => !document.querySelector('#quick-connect').inert);
      await quickConnect(page, { host: '127.0.0.1', user: sshd.passwordUser, password: sshd.password, port: sshd.port });
      await page.waitForSelector('#connection-result input[name="fingerprint"]');
      await page.check('#connection-result input[name="fingerprint"]');
      await page.click('#connect-submit');
      await waitConnected(page, `${sshd.passwordUser}@127.0.0.1`);
      await page.waitForFunction(() => !document.querySelector('#notice').hidden);  // "not saved"
      for (const id of ['#remote-bookmark', '#remote-bookmarks']) {
        assert.equal(await page.isDisabled(id), true, id);
        assert.equal(await page.getAttribute(id, 'title'), 'Save this server in Saved servers to bookmark its folders.');
      }

      // This computer: the star bookmarks the open folder.
      fs.rmSync(path.join(data, 'sites.json'));
      await openLocal(page, alpha);
      assert.deepEqual(await star(page, 'local'), { text: '☆', pressed: 'false', disabled: false,
        title: 'Bookmark this folder (Ctrl+D)', name: 'Bookmark this folder' });
      await page.click('#local-bookmark');
      await page.waitForFunction(() => document.querySelector('#local-bookmark').textContent === '★');
      assert.equal(await page.textContent('#folder-status'), 'Bookmarked alpha.');
      assert.equal((await star(page, 'local')).name, 'Remove the bookmark for this folder');
      assert.deepEqual(readBook(engine).localBookmarks, [{ path: alpha, name: 'alpha' }]);
      await openLocal(page, beta);
      assert.equal((await star(page, 'local')).text, '☆');
      await page.click('#local-bookmark');
      await page.waitForFunction(() => document.querySelector('#local-bookmark').textContent === '★');

      // The menu by keys: wrap-around, Home and End, Escape, opening by arrows.
      await page.focus('#local-bookmarks');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.isVisible('#local-bookmark-menu'), true);
      assert.equal(await page.getAttribute('#local-bookmarks', 'aria-expanded'), 'true');
      assert.equal(await focused(page), alpha);
      assert.equal(await page.getAttribute(`#local-bookmark-menu [data-path="${beta}"]`, 'aria-current'), 'true');
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(page), beta, 'up from the first wraps to the last');
      await page.keyboard.press('ArrowDown');
      assert.equal(await focused(page), alpha);
      await page.keyboard.press('End');
      assert.equal(await focused(page), beta);
      await page.keyboard.press('Home');
      assert.equal(await focused(page), alpha);
      await page.keyboard.press('Escape');
      assert.equal(await page.isVisible('#local-bookmark-menu'), false);
      assert.equal(await focused(page), 'local-bookmarks');
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(page), beta, 'ArrowUp opens on the last');
      // Delete removes and keeps the menu open; Enter opens the folder.
      await page.keyboard.press('Delete');
      await page.waitForFunction(() => document.querySelectorAll('#local-bookmark-menu [data-path]').length === 1);
      assert.equal(await page.isVisible('#local-bookmark-menu'), true);
      assert.equal(await focused(page), alpha);
      assert.equal(await page.textContent('#folder-status'), 'Removed the bookmark for beta.');
      assert.equal((await star(page, 'local')).text, '☆', 'the open folder is no longer bookmarked');
      await page.keyboard.press('Enter');
      await page.waitForFunction((wanted) => document.querySelector('#local-input').value === wanted, alpha);
      assert.equal(await page.isVisible('#local-bookmark-menu'), false);
      // A press outside closes it.
      await page.click('#local-bookmarks');
      assert.equal(await page.isVisible('#local-bookmark-menu'), true);
      await page.mouse.click(5, 5);
      assert.equal(await page.isVisible('#local-bookmark-menu'), false);

      // The server panel once the server is saved: its own list.
      await page.click('#disconnect');
      await page.waitForFunction(() => document.querySelector('#status').dataset.active === 'false');
      await quickConnect(page, { host: '127.0.0.1', user: sshd.passwordUser, password: sshd.password, port: sshd.port });
      await waitConnected(page, `${sshd.passwordUser}@127.0.0.1`);
      await page.waitForFunction(() => !document.querySelector('#remote-bookmark').disabled);
      const saved = readBook(engine).sites[0];
      await page.click('#remote-bookmarks');
      assert.equal(await page.textContent('#remote-bookmark-menu [role="menuitem"]'), 'No bookmarks for this server yet');
      await page.keyboard.press('Escape');
      await openRemote(page, '/tmp');
      // The command the shell's menu, the palette and Ctrl+D send: the active panel's star.
      await page.focus('#remote-input');
      assert.equal(await page.evaluate(() => window.corvidelCommand('bookmark')), true);
      await page.waitForFunction(() => document.querySelector('#remote-bookmark').textContent === '★');
      assert.deepEqual(readBook(engine).sites[0].bookmarks, [{ path: '/tmp', name: 'tmp' }]);
      assert.deepEqual(readBook(engine).localBookmarks, [{ path: alpha, name: 'alpha' }], 'the local list stays');
      await openRemote(page, '/');
      await page.focus('#remote-bookmarks');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.isVisible('#local-bookmark-menu'), false);
      assert.equal(await focused(page), '/tmp');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('#remote-input').value === '/tmp'
        && !document.querySelector('#remote-list').hasAttribute('aria-busy'));

      // Removing the saved server leaves the tab connected without bookmarks.
      await page.click('#connect-open');
      await page.click(`#site-list .site-remove[data-id="${saved.id}"]`);
      await page.click(`#site-list .site-remove[data-id="${saved.id}"]`);
      await page.waitForFunction((id) => !document.querySelector(`#site-list li[data-id="${id}"]`), saved.id);
      await page.click('#close-dialog');
      assert.equal((await star(page, 'remote')).disabled, true);
      assert.equal((await star(page, 'remote')).title, 'Save this server in Saved servers to bookmark its folders.');
      assert.equal(await page.isDisabled('#remote-bookmarks'), true);
    });
  } finally {
    engine.stop();
    fs.rmSync(folders, { recursive: true, force: true });
  }
});

test('Export servers… offers the book as a dated JSON download', async () => {
  const engine = await engineWithBook([savedServer(1, 'Billing', 'Clients'), savedServer(2, 'Old box', '', 'ftp')]);
  try {
    await onPage(engine, async ({ page }) => {
      await page.click('#connect-open');
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-sites')]);
      const today = new Date().toISOString().slice(0, 10);
      assert.equal(download.suggestedFilename(), `corvidel-servers-${today}.json`);
      const saved = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
      assert.equal(saved.format, 'corvidel-servers');
      assert.deepEqual(saved.servers.map((server) => [server.name, server.group || '']), [['Billing', 'Clients'], ['Old box', '']]);
      assert.equal(await page.textContent('#import-status'),
        'Exported 2 servers with their groups and bookmarks. Passwords and SSH keys are not in the file.');
      assert.equal(await page.isVisible('#site-feedback'), false);
    });
  } finally {
    engine.stop();
  }
});

const siteManager = `<?xml version="1.0" encoding="UTF-8"?>
<FileZilla3><Servers>
  <Server><Host>top.example</Host><Protocol>1</Protocol><User>root</User><Name>Top</Name><RemoteDir>1 0 4 home 4 site</RemoteDir></Server>
  <Folder>Work<Server><Host>ftps.example</Host><Protocol>4</Protocol><User>u</User><Name>Files</Name></Server></Folder>
  <Server><Host>h3.example</Host><Protocol>0</Protocol><User>u</User><Name>Old box again</Name></Server>
  <Server><Host>s3.example</Host><Protocol>5</Protocol><User>u</User><Name>Bucket</Name></Server>
</Servers></FileZilla3>
`;

const duck = (name, host) => `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Protocol</key><string>sftp</string><key>Nickname</key><string>${name}</string>
<key>Hostname</key><string>${host}</string><key>Username</key><string>u</string></dict></plist>
`;

const previewRows = (page) => page.$$eval('#import-list li', (items) => items.map((item) => ({
  chosen: item.querySelector('input')?.checked ?? null,
  text: item.querySelector('.import-text')?.innerText.replace(/\n+/g, ' | ') ?? item.textContent,
})));

test('importing other programs\' site lists and a backup through the preview', async () => {
  const files = tempFolder('corvidel-page-import-');
  const write = (name, text) => {
    fs.writeFileSync(path.join(files, name), text);
    return path.join(files, name);
  };
  const manager = write('sitemanager.xml', siteManager);
  const one = write('one.duck', duck('Pond', 'pond.example'));
  const two = write('Two.DUCK', duck('Lake', 'lake.example'));
  const engine = await engineWithBook([savedServer(3, 'Old box', '', 'ftp')]);
  try {
    await onPage(engine, async ({ page }) => {
      // The import's requests only: the page's start (its About request) may
      // still be on its way on a busy machine.
      const sent = [];
      page.on('request', (req) => {
        const action = req.url().endsWith('/api') ? JSON.parse(req.postData()).action : '';
        if (action.startsWith('import-')) sent.push(action);
      });
      await page.click('#connect-open');

      // A .duck file with another kind of file is refused before anything is sent.
      await page.setInputFiles('#import-file', [one, manager]);
      await page.waitForSelector('#site-feedback:not([hidden])');
      assert.match(await page.textContent('#site-feedback'), /Choose one file at a time/);
      assert.equal(await page.isVisible('#import-panel'), false);
      assert.deepEqual(sent, []);

      // FileZilla: two servers to choose, two skipped with their reasons.
      await page.setInputFiles('#import-file', manager);
      await page.waitForSelector('#import-panel:not([hidden])');
      assert.equal(await page.isVisible('#site-feedback'), false);
      assert.deepEqual(await previewRows(page), [
        { chosen: true, text: 'Top | SFTP · root @ top.example:22 · /home/site' },
        { chosen: true, text: 'Work / Files | FTPS (explicit) · u @ ftps.example:21' },
      ]);
      assert.equal(await page.textContent('#import-skipped-title'), 'Skipped (2)');
      await page.click('#import-skipped-title');
      assert.deepEqual(await page.$$eval('#import-skipped li', (items) => items.map((item) => item.textContent)), [
        'Old box again: Already in Saved servers as “Old box”',
        'Bucket: Corvidel supports SFTP, FTP and FTPS; this server uses another protocol',
      ]);
      await page.uncheck('#import-list li:nth-child(2) input');
      assert.equal(await page.isDisabled('#import-apply'), false);
      await page.uncheck('#import-list li:nth-child(1) input');
      assert.equal(await page.isDisabled('#import-apply'), true, 'nothing chosen');
      await page.check('#import-list li:nth-child(1) input');
      await page.click('#import-apply');
      await page.waitForSelector('#import-panel', { state: 'hidden' });
      assert.equal(await page.textContent('#import-status'),
        '1 server imported, 2 skipped. Passwords are never imported — enter them when you connect.');
      assert.deepEqual(readBook(engine).sites.map((site) => [site.name, site.startPath || '']), [['Old box', ''], ['Top', '/home/site']]);
      assert.deepEqual(await visibleServers(page), ['Old box', 'Top']);

      // Several Cyberduck bookmarks together, in any case of their suffix.
      await page.setInputFiles('#import-file', [one, two]);
      await page.waitForSelector('#import-panel:not([hidden])');
      assert.deepEqual((await previewRows(page)).map((row) => row.text.split(' | ')[0]), ['Pond', 'Lake']);
      await page.click('#import-cancel');
      assert.equal(await page.isVisible('#import-panel'), false);

      // Beyond the 1000 listed skips, the rest are counted in one row and in the title.
      const bad = Array.from({ length: 1002 }, (_, i) => `<Server><Host>b${i}.example</Host><Protocol>9</Protocol></Server>`);
      await page.setInputFiles('#import-file', write('many.xml', `<FileZilla3><Servers>${bad.join('')}</Servers></FileZilla3>`));
      await page.waitForSelector('#import-panel:not([hidden])');
      assert.equal(await page.textContent('#import-list'), 'No servers in this file can be imported.');
      assert.equal(await page.textContent('#import-skipped-title'), 'Skipped (1,002)');
      assert.equal(await page.$eval('#import-skipped', (list) => list.lastElementChild.textContent), '…: 2 more servers were skipped');
      assert.equal(await page.isDisabled('#import-apply'), true);
      await page.click('#import-cancel');

      // A backup: its bookmarks of this computer come along even with no row chosen.
      const backup = write('backup.json', JSON.stringify({
        format: 'corvidel-servers', version: 1,
        servers: [{ name: 'Pond', protocol: 'sftp', host: 'pond.example', port: 22, user: 'u', bookmarks: [{ path: '/srv' }] }],
        localBookmarks: [{ path: '/tmp', name: 'Temp' }],
      }));
      await page.setInputFiles('#backup-file', backup);
      await page.waitForSelector('#import-panel:not([hidden])');
      assert.deepEqual(await previewRows(page), [{ chosen: true, text: 'Pond | SFTP · u @ pond.example:22 | 1 bookmark' }]);
      assert.equal(await page.textContent('#import-local'), 'Also adds 1 bookmark on this computer.');
      await page.uncheck('#import-list li:nth-child(1) input');
      assert.equal(await page.isDisabled('#import-apply'), false);
      await page.click('#import-apply');
      await page.waitForSelector('#import-panel', { state: 'hidden' });
      const book = readBook(engine);
      assert.equal(book.sites.length, 2);
      assert.deepEqual(book.localBookmarks, [{ path: '/tmp', name: 'Temp' }]);
      assert.equal(await page.textContent('#import-status'),
        '0 servers imported, 0 skipped. Passwords are never imported — enter them when you connect.');
    });
  } finally {
    engine.stop();
    fs.rmSync(files, { recursive: true, force: true });
  }
});
