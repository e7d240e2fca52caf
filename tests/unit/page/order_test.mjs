// The panels' name order: the fast byte-key path gives exactly the collator's
// order, in locales with letter pairs of their own, and the sort modes keep
// folders first and missing values last.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scriptContext } from './page_sources.mjs';

const run = scriptContext('10-order.js');

// A table of hard names: Danish letters, long and zero-padded digit runs,
// case pairs, letter pairs that some locales sort as one letter, punctuation.
const hardNames = [
  'file2', 'file10', 'File10', 'file010', 'file1', 'file', 'File', 'FILE', 'a', 'A', 'aa', 'Aa', 'AA', 'ab', 'ac',
  'æble', 'Æble', 'øl', 'Øl', 'ål', 'Ål', 'zebra', 'Zebra', 'chata', 'cesta', 'hrad', 'ch', 'c', 'h', 'dzs', 'cs',
  'x0000000000000000000000000000001', 'x1', 'x00', 'x0', 'x', `n${'9'.repeat(101)}`, `n${'9'.repeat(100)}`,
  `n0000${'1'.repeat(99)}`, '2024-01-05 report.pdf', '2024-1-5 report.pdf', 'report (1).txt', 'report (10).txt',
  'report_1.txt', 'report-1.txt', 'report.1.txt', 'report 1.txt', '.hidden', '_under', '~tilde', '#hash', '$dollar',
  'Ærø', 'aaron', 'Aarhus', 'Århus', 'naïve', 'naive', 'Ñandú', 'straße', 'strasse', 'ελληνικά', '日本語', 'e\u0301', 'é',
  'tab\tname', 'v1.2.10', 'v1.2.9', 'V1.2.9', 'l'.repeat(1001), `${'m'.repeat(999)}1`,
];

// At least panelFastSortMin names, so that the byte keys are used.
function table(extra = 0) {
  const names = [];
  for (let round = 0; names.length < 3000 + extra; round++) {
    for (const name of hardNames) names.push(round % 3 === 0 ? name : `${name}${round}`);
  }
  return names;
}

function collatorOnly(names, collator) {
  return names.map((_, i) => i).sort((a, b) => collator.compare(names[a], names[b]) || a - b);
}

test('the fast order equals the collator for a table of names in several locales', () => {
  for (const locale of ['en-US', 'da-DK', 'cs-CZ', 'sv-SE', 'hu-HU', 'de-DE']) {
    const names = table();
    run(`var collator = new Intl.Collator(${JSON.stringify(locale)}, { numeric: true, sensitivity: 'base' })`);
    run(`var names = ${JSON.stringify(names)}`);
    assert.ok(run('nameWeights(collator) !== null'), `${locale} uses the byte keys`);
    const order = Array.from(run('nameOrder(names, collator).order'));
    const expected = collatorOnly(names, new Intl.Collator(locale, { numeric: true, sensitivity: 'base' }));
    assert.deepEqual(order, expected, locale);
  }
});

test('the byte keys alone give the collator order, equal names in listing order', () => {
  // The keyed order must pass the collator's check itself rather than fall
  // back to the collator. Long names with a long shared start outgrow the
  // first key buffer and make the radix sort go deep; names repeated many
  // times, or a few times each, are its runs of equal keys, long and short.
  const long = [];
  const repeated = [];
  for (let i = 0; i < 2500; i++) {
    long.push(`${'Shared start '.repeat(8)}${(i * 7919) % 100} ${i % 3 ? 'b' : 'B'}.txt`);
    repeated.push(`${['a', 'B', 'c'][i % 3]}${(i * 31) % 700}`);
  }
  run("var english = new Intl.Collator('en-US', { numeric: true, sensitivity: 'base' })");
  for (const [label, names] of [['hard names', table()], ['long shared start', long], ['repeated names', repeated]]) {
    run(`var names = ${JSON.stringify(names)}`);
    const keyed = run('keyedOrder(names, english, nameWeights(english))');
    assert.ok(keyed, `${label}: the keyed order passes the check`);
    assert.deepEqual(Array.from(keyed.order), collatorOnly(names, new Intl.Collator('en-US', { numeric: true, sensitivity: 'base' })), label);
  }
});

test("the page's first large folder is in the collator's order at once; the paths are measured once idle", () => {
  // A page of its own: the choice between the paths is made once per page.
  const page = scriptContext('10-order.js');
  page('var performance = { now: () => Date.now() }; var idle = []; var requestIdleCallback = (work) => idle.push(work)');
  const names = table();
  page(`var names = ${JSON.stringify(names)}`);
  const expected = collatorOnly(names, new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }));
  assert.deepEqual(Array.from(page('nameOrder(names).order')), expected);
  assert.equal(page('typeof byteKeysFaster'), 'undefined', 'nothing measured before the rows');
  assert.deepEqual(Array.from(page('nameOrder(names.slice()).order')), expected);
  assert.equal(page('idle.length'), 1, 'measured once');
  page('idle[0]()');
  assert.equal(page('typeof byteKeysFaster'), 'boolean');
  for (const faster of [true, false]) {
    page(`byteKeysFaster = ${faster}`);
    assert.deepEqual(Array.from(page('nameOrder(names.slice()).order')), expected, `byte keys ${faster}`);
  }
});

test('letter pairs a locale sorts as one letter keep their names off the fast path', () => {
  run("var danishCollator = new Intl.Collator('da-DK', { numeric: true, sensitivity: 'base' })");
  assert.equal(run("nameWeights(danishCollator).special.has('aa')"), true);
  // A length of -1: only the collator can order the name.
  assert.deepEqual(Array.from(run("nameKeys(['Aarhus', 'Arhus'], nameWeights(danishCollator)).length")).map((n) => n >= 0), [false, true]);
  run("var czechCollator = new Intl.Collator('cs-CZ', { numeric: true, sensitivity: 'base' })");
  assert.equal(run("nameWeights(czechCollator).special.has('ch')"), true);
});

test('numbers compare by value and case pairs share a rank in listing order', () => {
  const names = ['file10', 'File', 'file2', 'file', 'FILE'];
  run(`var small = ${JSON.stringify(names)}`);
  const { order, rank } = run("var r = nameOrder(small, new Intl.Collator('en-US', { numeric: true, sensitivity: 'base' })); r");
  assert.deepEqual(Array.from(order).map((i) => names[i]), ['File', 'file', 'FILE', 'file2', 'file10']);
  assert.equal(rank[1], rank[3]);
  assert.equal(rank[3], rank[4]);
  assert.ok(rank[2] > rank[4]);
});

function listing(entries) {
  return { path: '/t', parent: '/', entries: entries.map((e) => ({ path: `/t/${e.name}`, size: 0, modified: 0, ...e })) };
}

test('sort modes keep folders first, folders in name order, missing values last', () => {
  const entries = [
    { name: 'b.txt', kind: 'file', size: 10, modified: 200 },
    { name: 'zdir', kind: 'folder', size: 4096, modified: 0 },
    { name: 'a.txt', kind: 'file', size: 30, modified: 0 },
    { name: 'adir', kind: 'folder', size: 8192, modified: 100 },
    { name: 'pipe', kind: 'other', size: 0, modified: 50 },
    { name: 'c.txt', kind: 'file', size: 20, modified: 300, mode: 0o644 },
  ];
  run(`var sample = ${JSON.stringify(listing(entries))}`);
  const names = (sort) => run(`sortEntries(sample, '${sort}').map((e) => e.name).join(' ')`);
  assert.equal(names('name'), 'adir zdir a.txt b.txt c.txt pipe');
  assert.equal(names('name-desc'), 'zdir adir c.txt b.txt a.txt pipe');
  assert.equal(names('size'), 'adir zdir a.txt c.txt b.txt pipe');
  assert.equal(names('size-asc'), 'adir zdir b.txt c.txt a.txt pipe');
  assert.equal(names('modified'), 'adir zdir c.txt b.txt a.txt pipe');
  assert.equal(names('modified-asc'), 'adir zdir b.txt c.txt a.txt pipe');
  assert.equal(names('perms'), 'adir zdir c.txt a.txt b.txt pipe');
});

test('name-desc keeps names of one rank in listing order', () => {
  run(`var cased = ${JSON.stringify(listing([
    { name: 'file', kind: 'file' }, { name: 'b', kind: 'file' }, { name: 'File', kind: 'file' }, { name: 'FILE', kind: 'file' },
  ]))}`);
  assert.equal(run("sortEntries(cased, 'name-desc').map((e) => e.name).join(' ')"), 'file File FILE b');
});

test('the filter form folds case and composes accents', () => {
  assert.equal(run("filterQuery('  REPORT ')"), 'report');
  assert.equal(run("filterQuery('Cafe\\u0301')"), 'café');
  run(`var folded = ${JSON.stringify(listing([{ name: 'CAFÉ.txt', kind: 'file' }]))}`);
  assert.equal(run("foldedName(folded, folded.entries[0]).includes(filterQuery('cafe\\u0301'))"), true);
});

test('links: files through a resolved target are selectable, linked folders are not', () => {
  const cases = [
    [{ kind: 'file' }, true, true],
    [{ kind: 'file', link: true, target: '/x/y' }, true, true],
    [{ kind: 'file', link: true }, false, false],
    [{ kind: 'folder' }, true, true],
    [{ kind: 'folder', link: true }, false, true],
    [{ kind: 'other', link: true, linkIssue: 'broken' }, false, false],
  ];
  for (const [entry, selectable, enabled] of cases) {
    assert.equal(run(`selectableEntry(${JSON.stringify(entry)})`), selectable, JSON.stringify(entry));
    assert.equal(run(`panelRowEnabled(${JSON.stringify(entry)})`), enabled, JSON.stringify(entry));
  }
});
