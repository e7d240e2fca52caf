// Folders and resumed downloads in the queue: the page, the real engine and
// the tests' private sshd. A folder goes up and comes back down whole; a
// stopped folder and a stopped download finish with Resume folder and
// Resume download; a folder that exists is merged through Merge folders….
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openLocal, peerMissing, tempFolder } from './harness.mjs';
import * as q from './queue_helpers.mjs';

const rig = q.queueRig();

// Every item below the folder: its relative path and its bytes (or "folder").
function treeOf(root) {
  const out = {};
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(root, rel)).sort()) {
      const r = rel ? `${rel}/${name}` : name;
      const st = fs.lstatSync(path.join(root, r));
      if (st.isDirectory()) {
        out[r] = 'folder';
        walk(r);
      } else {
        out[r] = fs.readFileSync(path.join(root, r)).toString('base64');
      }
    }
  };
  walk('');
  return out;
}

function sampleTree(root) {
  fs.mkdirSync(path.join(root, 'sub dir/nested'), { recursive: true });
  fs.mkdirSync(path.join(root, 'empty folder'));
  fs.writeFileSync(path.join(root, 'empty.txt'), '');
  fs.writeFileSync(path.join(root, 'a.txt'), crypto.randomBytes(3000));
  fs.writeFileSync(path.join(root, 'æøå ü.txt'), crypto.randomBytes(50000));
  fs.writeFileSync(path.join(root, 'sub dir/nested/deep.bin'), crypto.randomBytes(200000));
}

test('a folder goes up and comes back down whole', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'needs root and sshd');
  const here = tempFolder('corvidel-folder-local-');
  sampleTree(path.join(here, 'tree'));
  const there = q.serverFolder(rig, true);
  const session = await q.pageWithConnection(rig);
  const { page } = session;
  await openLocal(page, here);
  await q.openRemote(page, there);
  await q.sendLocal(page, 'tree');
  await q.waitStatus(page, 1, 'Complete');
  assert.deepEqual(treeOf(path.join(there, 'tree')), treeOf(path.join(here, 'tree')));
  assert.equal(await page.textContent('#history .job[data-id="1"] .job-line'), `Upload · ${there}/tree`);

  const back = tempFolder('corvidel-folder-back-');
  await openLocal(page, back);
  await q.openRemote(page, there);
  await q.send(page, 'remote', 'tree');
  await q.waitStatus(page, 2, 'Complete');
  assert.deepEqual(treeOf(path.join(back, 'tree')), treeOf(path.join(here, 'tree')));
  session.assertClean();
  await session.close();
});

test('a stopped folder finishes with Resume folder, keeping what arrived', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'needs root and sshd');
  const here = tempFolder('corvidel-folder-local-');
  fs.mkdirSync(path.join(here, 'many'));
  for (let i = 0; i < 24; i += 1) fs.writeFileSync(path.join(here, 'many', `f${i}.bin`), crypto.randomBytes(512 * 1024));
  const there = q.serverFolder(rig, true);
  const session = await q.pageWithConnection(rig, rig.sshd.relayPort);
  const { page } = session;
  await openLocal(page, here);
  await q.openRemote(page, there);

  await rig.sshd.relay('pause-after 3000000');
  await q.sendLocal(page, 'many');
  await q.stopHeldJob(rig, page, 1);
  assert.deepEqual(await q.jobButtons(page, 1), ['Resume folder']);

  await page.click('#history .job[data-id="1"] button[data-role="resume-folder"]');
  await q.waitStatus(page, 1, 'Complete');
  const copied = treeOf(path.join(there, 'many'));
  assert.deepEqual(copied, treeOf(path.join(here, 'many')), 'every file, and no temporary one');
  session.assertClean();
  await session.close();
});

test('a stopped download finishes with Resume download', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'needs root and sshd');
  const there = q.serverFolder(rig, true);
  const body = crypto.randomBytes(8 * 1024 * 1024);
  fs.writeFileSync(path.join(there, 'big.bin'), body);
  const here = tempFolder('corvidel-folder-local-');
  const session = await q.pageWithConnection(rig, rig.sshd.relayPort);
  const { page } = session;
  await openLocal(page, here);
  await q.openRemote(page, there);

  await rig.sshd.relay('pause-after 2000000');
  await q.send(page, 'remote', 'big.bin');
  await q.stopHeldJob(rig, page, 1);
  assert.deepEqual(await q.jobButtons(page, 1), ['Resume download']);
  const kept = fs.readdirSync(here);
  assert.equal(kept.length, 2, 'the part and its record');

  await page.click('#history .job[data-id="1"] button[data-role="resume-download"]');
  await q.waitStatus(page, 1, 'Complete');
  assert.deepEqual(fs.readFileSync(path.join(here, 'big.bin')), body);
  assert.deepEqual(fs.readdirSync(here), ['big.bin']);
  session.assertClean();
  await session.close();
});

test('a folder that exists is merged through Merge folders…', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'needs root and sshd');
  const here = tempFolder('corvidel-folder-local-');
  sampleTree(path.join(here, 'site'));
  const there = q.serverFolder(rig, true);
  fs.mkdirSync(path.join(there, 'site'));
  fs.writeFileSync(path.join(there, 'site', 'a.txt'), 'an older version');
  fs.writeFileSync(path.join(there, 'site', 'only-there.txt'), 'kept');
  for (const item of ['site', 'site/a.txt', 'site/only-there.txt']) q.giveToKeyUser(rig, path.join(there, item));
  const session = await q.pageWithConnection(rig);
  const { page } = session;
  await openLocal(page, here);
  await q.openRemote(page, there);

  await q.sendLocal(page, 'site');
  await q.waitStatus(page, 1, 'Failed');
  assert.deepEqual(await q.jobButtons(page, 1), ['Merge folders…', 'Back to files', 'Remove from list']);
  assert.equal(fs.readFileSync(path.join(there, 'site', 'a.txt'), 'utf8'), 'an older version');

  await page.click('#history .job[data-id="1"] button[data-role="replace"]');
  assert.equal(await page.textContent('#replace-title'), 'Merge folders and replace matching files?');
  await page.click('#replace-confirm');
  await q.waitStatus(page, 1, 'Complete');
  const expected = { ...treeOf(path.join(here, 'site')), 'only-there.txt': Buffer.from('kept').toString('base64') };
  assert.deepEqual(treeOf(path.join(there, 'site')), expected);
  session.assertClean();
  await session.close();
});
