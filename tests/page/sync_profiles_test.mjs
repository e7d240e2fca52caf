// Sync profiles in the page against the real engine and the tests' sshd:
// a profile made in the editor from the open folders, run from the button
// beside Compare folders through the plan's steps, with deletions on a step
// of their own: unticked, nothing is deleted; ticked, the extra items go
// deepest first and names that differ only in case stay. And one scheduled
// run under the page's clock, signing in with a password from the keyring.
// And the dialog as it stands on screen: an empty state in words, a form
// whose fields share one width.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  boxOf, connectTestServer, engineRequest, loadPage, openLocal, openPage, openRemote, peerMissing, pinHostKey,
  shareEngineBrowserAndSSHD, startEngine, tempFolder, testServerFolder,
} from './harness.mjs';

const rig = shareEngineBrowserAndSSHD('corvidel-page-sync-');

function writeFile(folder, name, text) {
  const file = path.join(folder, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

function ownServerTree(folder) {
  const uid = execFileSync('id', ['-u', rig.sshd.keyUser], { encoding: 'utf8' }).trim();
  const gid = execFileSync('id', ['-g', rig.sshd.keyUser], { encoding: 'utf8' }).trim();
  execFileSync('chown', ['-R', `${uid}:${gid}`, folder]);
}

const results = (page) => page.$$eval('#plan-results li', (lines) => lines.map((line) => line.dataset.state + ':' + line.textContent.split(' · ')[0]));

// Runs the profile from the button beside Compare folders up to the deletion
// step, ticks its box or not, applies, and closes the dialog.
async function runThroughDeletions(page, tick) {
  await page.waitForSelector('#sync-match:not([hidden]):not([disabled])');
  await page.click('#sync-match');
  await page.waitForFunction(() => !document.querySelector('#plan-panel').hidden, null, { timeout: 60000 });
  assert.match(await page.textContent('#plan-step-text'), /This profile deletes extra items: 2 items are listed for deletion on their own step\./);
  await page.click('#plan-next');
  assert.equal(await page.textContent('#plan-step-title'), 'Delete 2 extra items?');
  assert.deepEqual(await page.$$eval('.sync-delete-list li', (n) => n.map((x) => x.textContent)), ['old/', 'old/deep.txt']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sync-delete-confirm');
  if (tick) await page.check('#sync-delete-confirm');
  assert.equal(await page.textContent('#plan-next'), 'Apply update');
  await page.click('#plan-next');
  await page.waitForFunction(() => document.querySelector('#plan-back').textContent === 'Done', null, { timeout: 60000 });
  const shown = await results(page);
  await page.click('#compare-close');
  return shown;
}

test('a profile saved from the open folders runs through the plan and deletes only after its own confirmation', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'the tests\' sshd needs root');
  const local = tempFolder('corvidel-page-sync-local-');
  const remote = testServerFolder(rig.sshd, true);
  writeFile(local, 'new.txt', 'a new file\n');
  writeFile(remote, 'old/deep.txt', 'only on the server\n');
  writeFile(remote, 'Case.txt', 'one twin\n');
  writeFile(remote, 'case.txt', 'the other twin\n');
  ownServerTree(remote);

  const session = await openPage(rig.browser);
  t.after(() => session.close());
  const { page } = session;
  await loadPage(session, rig.engine);
  await connectTestServer(page, rig.engine, rig.sshd);
  await openLocal(page, local);
  await openRemote(page, remote);

  // The editor, filled from the open folders.
  await page.click('#sync-profiles-open');
  await page.waitForFunction(() => document.querySelector('#sync-dialog').open);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sync-add');
  await page.click('#sync-add');
  assert.equal(await page.textContent('#sync-form-title'), 'New sync profile');
  assert.equal(await page.inputValue('#sync-local'), local);
  assert.equal(await page.inputValue('#sync-remote'), remote);
  assert.ok(await page.isChecked('#sync-filters'));
  assert.ok(!(await page.isChecked('#sync-delete')));
  await page.fill('#sync-name', '  Site  ');
  await page.check('#sync-delete');
  await page.click('#sync-save');
  await page.waitForFunction(() => document.querySelector('#sync-form').hidden);
  assert.equal(await page.textContent('#sync-status'), 'Saved Site.');
  assert.deepEqual(await page.$$eval('#sync-list .sync-name', (n) => n.map((x) => x.textContent)), ['Site']);
  assert.match(await page.textContent('#sync-list .sync-detail'), new RegExp(`^${local} → Test server \\d+: ${remote}$`));
  assert.equal(await page.textContent('#sync-list .sync-last'), 'Not run yet.');
  // A second profile of another case of the name is refused in the form.
  await page.click('#sync-add');
  await page.fill('#sync-name', 'SITE');
  await page.click('#sync-save');
  await page.waitForSelector('#sync-form-error:not([hidden])');
  assert.match(await page.textContent('#sync-form-error'), /A sync profile with this name already exists/);
  await page.click('#sync-cancel');
  await page.click('#sync-close');

  // Unticked: the new file goes, nothing is deleted.
  assert.equal(await page.textContent('#sync-match'), 'Sync: Site');
  assert.deepEqual(await runThroughDeletions(page, false), ['done:new.txt']);
  assert.ok(fs.existsSync(path.join(remote, 'old/deep.txt')));
  let stored = (await engineRequest(rig.engine, 'sync-profiles')).syncProfiles[0];
  assert.equal(stored.name, 'Site');
  assert.deepEqual([stored.lastRun.result, stored.lastRun.done, stored.lastRun.failed], ['done', 1, 0]);

  // Ticked: deepest first, and the case twins stay.
  assert.deepEqual(await runThroughDeletions(page, true), ['done:old/deep.txt', 'done:old']);
  assert.ok(!fs.existsSync(path.join(remote, 'old')));
  assert.deepEqual(fs.readdirSync(remote).sort(), ['Case.txt', 'case.txt', 'new.txt']);
  stored = (await engineRequest(rig.engine, 'sync-profiles')).syncProfiles[0];
  assert.deepEqual([stored.lastRun.result, stored.lastRun.done], ['done', 2]);

  // Closing the comparison without applying records "cancelled".
  writeFile(local, 'later.txt', 'later\n');
  await page.waitForSelector('#sync-match:not([hidden]):not([disabled])');
  await page.click('#sync-match');
  await page.waitForFunction(() => !document.querySelector('#plan-panel').hidden, null, { timeout: 60000 });
  await page.click('#compare-close');
  await page.waitForFunction(() => /closed without applying/.test(document.querySelector('#sync-list .sync-last').textContent));
  stored = (await engineRequest(rig.engine, 'sync-profiles')).syncProfiles[0];
  assert.equal(stored.lastRun.result, 'cancelled');
  assert.ok(!fs.existsSync(path.join(remote, 'later.txt')));
  assert.equal(await page.$eval('#notice', (n) => n.hidden), true, await page.$eval('#notice', (n) => n.innerText));
});

test('a scheduled run signs in with the password kept in the keyring and uploads what is new', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'the tests\' sshd needs root');
  const engine = await startEngine({ keyring: true });
  t.after(() => engine.stop());
  pinHostKey(engine, rig.sshd, rig.sshd.port);
  const local = tempFolder('corvidel-page-sync-local-');
  writeFile(local, 'a.txt', 'scheduled\n');
  writeFile(local, 'sub/b.txt', 'deep\n');
  const remote = testServerFolder(rig.sshd, false);
  writeFile(remote, 'extra.txt', 'only on the server\n');
  execFileSync('chown', ['-R', `${rig.sshd.passwordUser}:`, remote]);

  const site = { id: '', name: 'Password server', remember: true, restore: false,
    profile: { protocol: 'sftp', host: '127.0.0.1', user: rig.sshd.passwordUser, port: rig.sshd.port, key: '' } };
  const saved = await engineRequest(engine, 'save-site', { site, password: rig.sshd.password });
  assert.equal(saved.error, undefined, JSON.stringify(saved.error));
  const made = await engineRequest(engine, 'save-sync-profile', { syncProfile: {
    id: '', name: 'Nightly', siteId: saved.saved.id, localPath: local, remotePath: remote, direction: 'upload',
    compare: 'size-time', useFilters: false, deleteExtra: true, schedule: { every: 15 } } });
  assert.equal(made.error, undefined, JSON.stringify(made.error));

  // The page's clock starts after the profile is due; the run waits for the
  // two minutes after the start, tick by tick (a longer jump reads as sleep).
  const session = await openPage(rig.browser);
  t.after(() => session.close());
  const { page } = session;
  await page.clock.install({ time: Date.now() + 16 * 60 * 1000 });
  await loadPage(session, engine);
  await page.waitForSelector('#sync-list .sync-row', { state: 'attached' });
  for (let i = 0; i < 5; i += 1) await page.clock.fastForward(30 * 1000);

  let profile;
  for (let i = 0; i < 600; i += 1) {
    profile = (await engineRequest(engine, 'sync-profiles')).syncProfiles[0];
    if (profile.scheduled) break;
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
  assert.ok(profile.scheduled, 'the scheduled run was recorded');
  assert.deepEqual([profile.scheduled.result, profile.scheduled.done, profile.scheduled.pendingDelete, profile.scheduled.failures],
    ['waiting', 3, 1, 0]);
  assert.equal(fs.readFileSync(path.join(remote, 'a.txt'), 'utf8'), 'scheduled\n');
  assert.equal(fs.readFileSync(path.join(remote, 'sub/b.txt'), 'utf8'), 'deep\n');
  assert.ok(fs.existsSync(path.join(remote, 'extra.txt')), 'a scheduled run never deletes');
  const history = await engineRequest(engine, 'history');
  const line = history.history.entries.find((entry) => entry.kind === 'scheduled-sync');
  assert.ok(line, JSON.stringify(history));
  assert.deepEqual([line.result, line.source, line.destination, line.user], ['waiting', local, remote, rig.sshd.passwordUser]);
});

test('the dialog on screen: an empty state in words, fields of one width, a path shown whole, boxes on their words\' line', async (t) => {
  // An engine of its own: no profile of the other tests.
  const engine = await startEngine();
  t.after(() => engine.stop());
  for (const [width, height] of [[1440, 900], [1024, 700]]) {
    const session = await openPage(rig.browser, { width, height });
    const { page } = session;
    await loadPage(session, engine);
    await page.click('#sync-profiles-open');
    await page.waitForFunction(() => document.querySelector('#sync-dialog').open);
    const empty = await page.$eval('#sync-list', (list) => ({
      text: list.innerText.trim(), marker: getComputedStyle(list.firstElementChild).listStyleType,
    }));
    assert.deepEqual(empty, { text: 'No sync profiles yet. Choose New profile… to save a folder pair.', marker: 'none' }, `at ${width}`);

    await page.click('#sync-add');
    const longPath = `/home/someone/Projects/clients/northwind-traders/website-${'x'.repeat(12)}/public_html`;
    await page.fill('#sync-local', longPath);
    const fields = ['#sync-name', '#sync-server', '#sync-local', '#sync-remote', '#sync-direction', '#sync-compare', '#sync-schedule'];
    const widths = [];
    for (const field of fields) widths.push(Math.round((await boxOf(page, field)).width));
    const hint = await boxOf(page, '#sync-form > p.dialog-text');
    assert.ok(widths.slice(0, 6).every((w) => Math.abs(w - hint.width) <= 2), `at ${width}: fields ${widths} for a form ${hint.width} wide`);
    assert.equal(await page.$eval('#sync-local', (input) => input.scrollWidth <= input.clientWidth), true, `the path is cut at ${width}`);
    const use = await boxOf(page, '#sync-use-open');
    const words = await boxOf(page, '#sync-use-open', { text: true });
    assert.ok(use.width <= words.width + 40, `Use the open folders at ${width}: ${use.width} px for ${words.width} px of words`);
    for (const box of ['#sync-filters', '#sync-delete', '#sync-auto-replace']) {
      await page.$eval(box, (node) => node.scrollIntoView({ block: 'center' }));
      const control = await boxOf(page, box);
      const text = await boxOf(page, `${box} + span`);
      assert.ok(Math.abs(control.middle - text.middle) <= 3, `${box} at ${width}: its middle ${control.middle}, its words' ${text.middle}`);
    }
    // The schedule's frame is drawn in the dialog's own line colour.
    const frame = await page.evaluate(() => [document.querySelector('#sync-schedule-box'), document.querySelector('#sync-dialog')]
      .map((node) => getComputedStyle(node).borderTopColor));
    assert.equal(frame[0], frame[1], `at ${width}`);
    session.assertClean();
    await session.close();
  }
});
