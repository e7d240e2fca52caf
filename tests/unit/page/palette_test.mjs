// The palette's matching and ranking: the subsequence score, the keyword
// bonus that puts "dl", "hent" and "ny mappe" first, the limit of 50 and the
// order of the groups.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scriptContext } from './page_sources.mjs';

const run = scriptContext('32-palette.js');

function entry(group, label, keywords = '') {
  return { group, label, keywords, detail: '', shortcut: '', reason: '', run: null };
}

// The palette's own actions, as the page collects them.
const actions = [
  entry('Actions', 'Saved servers…', 'sites connect open servers gemte servere åbn'),
  entry('Actions', 'Connect…', 'quick connect host sftp ftp ftps forbind opret forbindelse hurtig'),
  entry('Actions', 'Disconnect', 'close server disconnect afbryd luk forbindelse'),
  entry('Actions', 'Refresh', 'reload folder opdater genindlæs mappe'),
  entry('Actions', 'New folder', 'create mkdir directory new folder ny mappe opret'),
  entry('Actions', 'Upload selected', 'transfer copy kopier upload ul put send overfør'),
  entry('Actions', 'Download selected', 'transfer copy kopier download dl get hent modtag'),
  entry('Actions', 'Rename', 'rename name item omdøb navn'),
  entry('Actions', 'Settings…', 'settings preferences options export import indstillinger præferencer eksporter importer'),
];

function ranked(query, entries) {
  run(`var entries = ${JSON.stringify(entries)}`);
  return Array.from(run(`paletteResults(${JSON.stringify(query)}, entries).map((e) => e.group + '/' + e.label)`));
}

test('fuzzyScore: subsequences, word starts, runs and the costs of skipping', () => {
  const score = (query, text) => run(`fuzzyScore(${JSON.stringify(query)}, ${JSON.stringify(text)})`);
  assert.equal(score('', 'anything'), 0);
  assert.equal(score('   ', 'anything'), 0);
  assert.equal(score('zx', 'New folder'), null);
  assert.equal(score('fn', 'New folder'), null, 'letters out of order do not match');
  // "nf": n at 0 (start, +1+8), f at 4 after a blank (+1+8, 3 skipped: -0.6), 10 characters: -0.1.
  assert.ok(Math.abs(score('nf', 'New folder') - 17.3) < 1e-9);
  // White space in the query is removed, case is ignored.
  assert.equal(score('N F', 'new FOLDER'), score('nf', 'New folder'));
  // A run of adjacent letters beats the same letters spread out.
  assert.ok(score('fol', 'folder') > score('fol', 'fxoxlx'));
  // Letters before the first match cost up to 20 × 0.1.
  assert.ok(Math.abs(score('z', `${'a'.repeat(30)}z`) - (1 - 2 - 0.31)) < 1e-9);
});

test('paletteResults: the keyword words rank their entry first', () => {
  const rows = [
    ['dl', 'Actions/Download selected'],
    ['hent', 'Actions/Download selected'],
    ['ny mappe', 'Actions/New folder'],
    ['upload', 'Actions/Upload selected'],
    ['indstillinger', 'Actions/Settings…'],
  ];
  for (const [query, first] of rows) assert.equal(ranked(query, actions)[0], first, query);
});

test('paletteResults: no match, the limit of 50 and collection order without a query', () => {
  assert.deepEqual(ranked('qqqq', actions), []);
  const many = Array.from({ length: 80 }, (_, i) => entry('Recent folders', `Open folder ${i}`, '/srv'));
  const shown = ranked('', many);
  assert.equal(shown.length, 50);
  assert.deepEqual(shown.slice(0, 3), ['Recent folders/Open folder 0', 'Recent folders/Open folder 1', 'Recent folders/Open folder 2']);
  assert.equal(ranked('folder', many).length, 50);
});

test('paletteResults: groups follow the fixed order when nothing is typed and the best score while searching', () => {
  const mixed = [
    entry('Connection tabs', 'Switch to tab web', 'tab 1'),
    entry('Recent folders', 'Open logs', '/var/logs This computer'),
    entry('Sync profiles', 'Run sync web', 'sync'),
    entry('Saved servers', 'Connect to web', 'deploy web.example.com sftp'),
    entry('Actions', 'Refresh', 'reload folder'),
    entry('Bookmarks', 'Go to web root', '/srv/web Server'),
    entry('Recent servers', 'Connect to logs', 'recent seneste'),
  ];
  // A group outside the fixed list comes first, then the fixed order.
  assert.deepEqual(ranked('', mixed).map((name) => name.split('/')[0]), [
    'Sync profiles', 'Actions', 'Saved servers', 'Recent servers', 'Bookmarks', 'Recent folders', 'Connection tabs']);
  // "logs": the recent folder's label starts the word; both of its group's
  // entries stay together, ordered by score.
  const found = ranked('logs', mixed);
  assert.equal(found[0], 'Recent folders/Open logs');
  assert.ok(found.includes('Recent servers/Connect to logs'));
  // Within one group: by score, ties in collection order.
  const ties = [entry('Bookmarks', 'Go to b'), entry('Bookmarks', 'Go to a'), entry('Actions', 'Zzz go to')];
  assert.deepEqual(ranked('go', ties).slice(0, 2), ['Bookmarks/Go to b', 'Bookmarks/Go to a']);
});
