// The page's comparison rows, the time tolerance and the panel marks, and
// update plans: what the plan proposes for each row, its summary's bytes,
// and the execute-plan fields it becomes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scriptContext } from './page_sources.mjs';

const run = scriptContext('10-order.js', '70-comparison.js');
const plain = (expression) => JSON.parse(run(`JSON.stringify(${expression})`));
const call = (fn, ...args) => plain(`${fn}(...${JSON.stringify(args)})`);

const file = (name, size, modified, extra = {}) => ({ name, kind: 'file', size, sizeKnown: true, modified, ...extra });
const folder = (name) => ({ name, kind: 'folder', size: 0, sizeKnown: false, modified: 1700000000 });
const hash = (c) => c.repeat(64);

test('each pair of entries gets the first status that applies', () => {
  const cases = [
    ['only here', [file('a', 1, 5)], [], 'local-only'],
    ['only there', [], [file('a', 1, 5)], 'remote-only'],
    ['a link beside a file of the same size', [file('a', 1, 5, { link: true })], [file('a', 1, 5)], 'unsupported'],
    ['a folder and a file', [folder('a')], [file('a', 1, 5)], 'type-conflict'],
    ['two folders', [folder('a')], [folder('a')], 'folder'],
    ['two special items', [{ name: 'a', kind: 'other' }], [{ name: 'a', kind: 'other' }], 'unsupported'],
    ['equal digests beat sizes and times', [file('a', 1, 5, { sha256: hash('a') })], [file('a', 2, 6, { sha256: hash('a') })], 'content-matches'],
    ['other digests', [file('a', 1, 5, { sha256: hash('a') })], [file('a', 1, 5, { sha256: hash('b') })], 'content-differs'],
    ['an upper-case digest is ignored', [file('a', 1, 5, { sha256: hash('A') })], [file('a', 2, 5, { sha256: hash('A') })], 'size-differs'],
    ['size wins over time', [file('a', 1, 5)], [file('a', 2, 6)], 'size-differs'],
    ['a time difference with one size unknown', [file('a', 1, 5)], [file('a', 1, 6, { sizeKnown: false })], 'time-differs'],
    ['equal sizes, one time unknown', [file('a', 1, 5)], [file('a', 1, 0)], 'unknown'],
    ['a size beyond exact numbers', [file('a', 2 ** 53, 5)], [file('a', 1, 5)], 'unknown'],
    ['all equal', [file('a', 1, 5)], [file('a', 1, 5)], 'metadata-matches'],
  ];
  for (const [what, local, remote, status] of cases) {
    assert.equal(call('compareFolderEntries', local, remote)[0].status, status, what);
  }
  assert.equal(call('compareFolderEntries', [folder('a')], [folder('a')], true)[0].status, 'folder-scanned');
});

test('names that differ only in case are two rows, next to each other in code unit order', () => {
  const rows = call('compareFolderEntries', [file('b.txt', 1, 1), file('a.txt', 1, 1)], [file('A.txt', 1, 1), file('file10', 1, 1), file('file9', 1, 1)]);
  assert.deepEqual(rows.map((r) => r.name), ['A.txt', 'a.txt', 'b.txt', 'file9', 'file10']);
});

test('the tolerance counts small and daylight-saving differences as equal, and marks the rest newer and older', () => {
  const cases = [[2, true], [3, false], [3600, true], [3601, false]];
  for (const [gap, same] of cases) {
    const rows = call('compareFolderEntries', [file('a', 5, 1000 + gap)], [file('a', 5, 1000)]);
    const marks = run(`panelComparisonMarks(${JSON.stringify(rows[0])}, true, 2)`);
    assert.deepEqual({ ...marks }, same ? { local: 'same', remote: 'same' } : { local: 'newer', remote: 'older' }, `gap ${gap}`);
    const unticked = run(`panelComparisonMarks(${JSON.stringify(rows[0])}, false, 2)`);
    assert.deepEqual({ ...unticked }, { local: 'newer', remote: 'older' }, `gap ${gap} without the box`);
  }
  const sized = call('compareFolderEntries', [file('a', 5, 1000)], [file('a', 6, 1000)]);
  assert.deepEqual({ ...run(`panelComparisonMarks(${JSON.stringify(sized[0])}, true, 2)`) }, { local: 'size', remote: 'size' });
  assert.equal(run('panelComparisonTimeClose(0, 60, 60)'), true);
});

function planOf(local, remote, direction = 'upload', protocol = 'sftp') {
  return plain(`createUpdatePlan(compareFolderEntries(${JSON.stringify(local)}, ${JSON.stringify(remote)}, true), ${JSON.stringify(direction)}, ${JSON.stringify(protocol)})`)
    .map((r) => `${r.name}:${r.action}:${r.reason}`);
}

test('a plan replaces only a file whose size differs and whose destination is not newer', () => {
  assert.deepEqual(planOf(
    [folder('docs'), file('docs/new', 1, 5), file('bigger', 9, 10), file('older', 9, 4), file('same-size', 5, 10),
      file('same', 5, 5), file('unknown', 5, 0), file('sha', 5, 5, { sha256: hash('a') })],
    [folder('docs'), file('extra', 1, 1), file('bigger', 5, 9), file('older', 5, 9), file('same-size', 5, 9),
      file('same', 5, 5), file('unknown', 6, 5), file('sha', 5, 5, { sha256: hash('b') })],
  ), [
    'bigger:replace:plan.reason.sizeDiffers',
    'docs:keep:plan.reason.folderExists',
    'docs/new:create-file:plan.reason.missing',
    'extra:keep:plan.reason.destOnly',
    'older:review:plan.reason.destNewer',
    'same:keep:plan.reason.noChange',
    'same-size:review:plan.reason.timeOnly',
    'sha:review:plan.reason.shaDiffers',
    'unknown:review:plan.reason.incomplete',
  ]);
  // The same rows the other way: the server's newer files.
  assert.deepEqual(planOf([file('a', 5, 10)], [file('a', 9, 20), folder('new')], 'download'), [
    'a:replace:plan.reason.sizeDiffers', 'new:create-folder:plan.reason.missing']);
});

test('aliases, conflicts and FTP uploads are left for review', () => {
  assert.deepEqual(planOf(
    [file('Readme.md', 1, 1), file('README.md', 1, 1), folder('Dir'), file('Dir/x', 1, 1), folder('dir'), folder('café'),
      file('café/y', 1, 1), file('link', 1, 1, { link: true }), folder('clash'), file('clash/z', 1, 1)],
    [folder('cafe\u0301'), file('clash', 1, 1)],
  ), [
    'cafe\u0301:keep:plan.reason.destOnly', 'café:review:plan.reason.alias', 'café/y:review:plan.reason.alias',
    'clash:review:plan.reason.conflict', 'clash/z:review:plan.reason.parentConflict',
    'Dir:review:plan.reason.alias', 'dir:review:plan.reason.alias', 'Dir/x:review:plan.reason.alias',
    'link:review:plan.reason.conflict', 'README.md:review:plan.reason.alias', 'Readme.md:review:plan.reason.alias',
  ]);
  assert.deepEqual(planOf([file('a', 1, 1), file('b', 2, 2)], [file('b', 1, 1)], 'upload', 'ftps'), [
    'a:review:plan.reason.ftpCopies', 'b:review:plan.reason.ftpCopies']);
});

test('a plan becomes the execute-plan fields: creates, ticked replacements, folders first', () => {
  const rows = run(`createUpdatePlan(compareFolderEntries(${JSON.stringify([
    file('z', 5, 10), folder('a'), folder('a/b'), file('a/b/c', 3, 7, { sha256: hash('c') }), file('m', 8, 10), file('n', 8, 10)])},
    ${JSON.stringify([file('m', 1, 1), file('n', 1, 1)])}, true), 'upload', 'sftp')`);
  const scan = { id: '17-1', profile: { host: 'h', user: 'u', port: 22 }, localRoot: '/l', remoteRoot: '/r', connectionId: '' };
  const fields = run(`serializePlan(${JSON.stringify(rows)}, 'upload', ${JSON.stringify(scan)}, ['n'])`);
  assert.deepEqual(JSON.parse(JSON.stringify(fields)), {
    profile: { host: 'h', user: 'u', port: 22 },
    planId: '17-1',
    plan: {
      direction: 'upload', localRoot: '/l', remoteRoot: '/r',
      items: [
        { name: 'a', action: 'create-folder', source: { kind: 'folder', size: 0, sizeKnown: false, modified: 1700000000 }, target: null },
        { name: 'n', action: 'replace', source: { kind: 'file', size: 8, sizeKnown: true, modified: 10 }, target: { kind: 'file', size: 1, sizeKnown: true, modified: 1 } },
        { name: 'z', action: 'create-file', source: { kind: 'file', size: 5, sizeKnown: true, modified: 10 }, target: null },
        { name: 'a/b', action: 'create-folder', source: { kind: 'folder', size: 0, sizeKnown: false, modified: 1700000000 }, target: null },
        { name: 'a/b/c', action: 'create-file', source: { kind: 'file', size: 3, sizeKnown: true, modified: 7, sha256: hash('c') }, target: null },
      ],
    },
    confirmedReplace: ['n'],
  });
  const none = run(`serializePlan(${JSON.stringify(rows)}, 'upload', ${JSON.stringify({ ...scan, connectionId: 'tab-2' })})`);
  assert.deepEqual([...none.confirmedReplace], []);
  assert.equal(none.connectionId, 'tab-2');
});

test('the summary counts bytes only while every size is known and exact', () => {
  const rows = [
    { action: 'create-file', local: file('a', 3, 1) }, { action: 'replace', local: file('b', 4, 1) }, { action: 'keep', local: file('c', 100, 1) },
  ];
  assert.equal(run(`updatePlanBytes(${JSON.stringify(rows)}, 'upload')`), 7);
  rows.push({ action: 'create-file', local: file('d', 2 ** 53 - 1, 1) });
  assert.equal(run(`updatePlanBytes(${JSON.stringify(rows)}, 'upload')`), null);
});

test('a plan too large for one request is told apart before sending', () => {
  const items = Array.from({ length: 10000 }, (_, i) => ({ name: `${'n'.repeat(400)}${i}`, action: 'create-file',
    source: { kind: 'file', size: 1, sizeKnown: true, modified: 1, sha256: hash('a') }, target: null }));
  assert.equal(run(`planTooLarge(${JSON.stringify({ plan: { items } })})`), true);
  assert.equal(run(`planTooLarge(${JSON.stringify({ plan: { items: items.slice(0, 100) } })})`), false);
});
