// Zivi AI's page rules: the secret warning, what a question carries, what the
// history keeps, how an answer is split, the panel's width, and the activity
// log with its tips, streaks and summaries, all under a clock the test sets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scriptContext } from './page_sources.mjs';

const run = scriptContext('80-zivi-rules.js');
const plain = (expression) => JSON.parse(run(`JSON.stringify(${expression})`));
const call = (fn, ...args) => plain(`${fn}(...${JSON.stringify(args)})`);

const user = (content, extra = {}) => ({ role: 'user', content, ...extra });
const zivi = (content, extra = {}) => ({ role: 'assistant', content, ...extra });

test('the secret warning asks first for passwords, keys and key-like runs only', () => {
  const cases = [
    ['my password: hunter2', true],
    ['my password is hunter2', false],
    ['PASSWORD=hunter2', true],
    ['api_key = abc', true],
    ['Access-Key:x', true],
    ['kodeord: 1234', true],
    ['-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn', true],
    ['-----BEGIN PGP PRIVATE KEY BLOCK-----', true],
    ['token ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789ab', true],
    ['I forgot my password, what now?', false],
    ['mypassword: x', false],
    ['password:', false],
    ['What does the fingerprint SHA256 mean?', false],
    // A long run needs lower case, upper case and digits, and at most three slashes.
    ['abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz', false],
    ['/home/user/Projects/Site2024/public_html/assets/img/x', false],
    ['see AKIAabcdefghij0123456789ABCDEFGHIJklmnop', true],
  ];
  for (const [text, secret] of cases) assert.equal(run(`aiCloudLooksSecret(${JSON.stringify(text)})`), secret, text);
});

test('cuts count code points and never split a surrogate pair', () => {
  const emoji = '😀'.repeat(2001);
  const cut = run(`aiCut(${JSON.stringify(emoji)}, 2000)`);
  assert.equal(cut, '😀'.repeat(2000));
  assert.equal(run(`aiCut('a😀b', 2)`), 'a😀');
  assert.equal(run(`aiCodePoints(${JSON.stringify('😀'.repeat(2000))})`), 2000);
  // 2000 emoji are one whole message, not a cut one.
  const payload = call('aiCloudPayloadOf', [user('😀'.repeat(2000))]);
  assert.equal(payload.messages[0].content, '😀'.repeat(2000));
});

test('a question carries the last 8 messages within 8000 characters, starting with the user', () => {
  const ten = [];
  for (let i = 0; i < 10; i += 1) ten.push(i % 2 ? user(`q${i}`) : zivi(`a${i}`));
  let payload = call('aiCloudPayloadOf', ten, { lang: 'da', codes: ['A_1', 'B_2', 'C_3', 'D_4', 'E_5', 'F_6'], protocol: 'scp' });
  assert.deepEqual(payload.messages.map((m) => m.content), ['q3', 'a4', 'q5', 'a6', 'q7', 'a8', 'q9']);
  assert.equal(payload.lang, 'da');
  assert.equal(payload.protocol, '');
  assert.equal(payload.codes.length, 5);
  assert.equal('events' in payload, false);

  // Five long messages: only those within 8000 characters, and the first must be the user's.
  const long = [user('x'.repeat(1990)), zivi('y'.repeat(1990)), user('z'.repeat(1990)), zivi('w'.repeat(1990)), user('v'.repeat(2500))];
  payload = call('aiCloudPayloadOf', long, { protocol: 'ftps' });
  assert.deepEqual(payload.messages.map((m) => [m.role, m.content.length]), [['user', 1990], ['assistant', 1990], ['user', 2000]]);
  assert.equal(payload.protocol, 'ftps');

  // Pending and blank messages never leave.
  payload = call('aiCloudPayloadOf', [zivi('Hi'), user('  '), user('q'), zivi('', { pending: true })], { events: [{ type: 'connect-ok' }] });
  assert.deepEqual(payload.messages, [{ role: 'user', content: 'q' }]);
  assert.equal(payload.events.length, 1);
});

test('codes: the problem first, then recent ones; only usable codes, no repeats, at most 5', () => {
  assert.deepEqual(call('aiCloudCodesOf', { code: 'LOGIN_REJECTED' }, ['OK', 'UNCLASSIFIED', 'LOGIN_REJECTED', 'ftp_550', 'FTP_550', 'A', 'B_1', 'C_2', 'D_3', 'E_4']),
    ['LOGIN_REJECTED', 'FTP_550', 'B_1', 'C_2', 'D_3']);
  assert.deepEqual(call('aiCloudCodesOf', null, []), []);
});

test('the history keeps a sent secret only as the mask, and only conversations with a question', () => {
  const random = 'function () { return 0.5; }';
  const entry = plain(`aiHistoryEntryOf(${JSON.stringify([
    zivi('Hi, I am Zivi'),
    user('  my   password:\nhunter2 ', { secret: true }),
    zivi('Please never send passwords.'),
    user('And now?'),
    zivi('', { pending: true }),
  ])}, { now: 1700000000000, random: ${random} })`);
  assert.deepEqual(entry.messages, [zivi('Hi, I am Zivi'), user('••••'), zivi('Please never send passwords.'), user('And now?')]);
  assert.equal(entry.title, '••••');
  assert.match(entry.id, /^c[0-9a-z]+[0-9a-z]{4}$/);
  assert.equal(entry.time, 1700000000000);
  assert.equal(JSON.stringify(entry).includes('hunter2'), false);

  assert.equal(call('aiHistoryEntryOf', [zivi('Only a greeting')], { now: 1 }), null);

  const titled = call('aiHistoryEntryOf', [user(`  ${'word '.repeat(30)}`)], { id: 'c1', now: 5 });
  assert.equal(titled.id, 'c1');
  assert.equal(titled.title.length, 70);
  assert.equal(titled.title.startsWith('word word'), true);

  // Twenty are kept; the newest goes first and replaces its own id.
  let list = [];
  for (let i = 0; i < 21; i += 1) list = plain(`aiHistoryWith(${JSON.stringify(list)}, { id: 'c${i}', time: ${i}, title: 't', messages: [] })`);
  assert.equal(list.length, 20);
  assert.equal(list[0].id, 'c20');
  assert.equal(list.at(-1).id, 'c1');
  list = plain(`aiHistoryWith(${JSON.stringify(list)}, { id: 'c5', time: 99, title: 'again', messages: [] })`);
  assert.deepEqual([list[0].id, list.filter((e) => e.id === 'c5').length, list.length], ['c5', 1, 20]);

  const stored = JSON.stringify([{ id: 'a', time: 1, title: 't', messages: [user('q'), { role: 'system', content: 'x' }] }, { id: '', time: 1 }, 7]);
  assert.deepEqual(call('aiHistoryParse', stored), [{ id: 'a', time: 1, title: 't', messages: [user('q'), zivi('x')] }]);
  assert.deepEqual(call('aiHistoryParse', '{'), []);
});

test('an answer splits into paragraphs and numbered code blocks without their language tag', () => {
  const text = 'First line\nstill first\n\n\n  \n\nSecond <b>bold</b>\n```js\nconst a = 1;\n```\nAfter\n```\nplain\n\n```\n```ls```';
  assert.deepEqual(call('aiCloudFormatPieces', text), [
    { kind: 'text', text: 'First line\nstill first' },
    { kind: 'text', text: 'Second <b>bold</b>\n' },
    { kind: 'code', code: 'const a = 1;', index: 0 },
    { kind: 'text', text: '\nAfter\n' },
    { kind: 'code', code: 'plain\n', index: 1 },
    { kind: 'text', text: '\n' },
    { kind: 'code', code: 'ls', index: 2 },
  ].filter((piece) => piece.kind === 'code' || piece.text.trim() !== ''));
});

test('the panel width is clamped to 320 and half the window', () => {
  const cases = [[null, 1200, 380], ['', 1200, 380], ['wide', 1200, 380], ['2000', 1200, 600], ['100', 1200, 320], ['450.4', 1200, 450], [500, 500, 320]];
  for (const [stored, window, width] of cases) assert.equal(call('aiPanelWidthOf', stored, window), width, `${stored} on ${window}`);
});

// The activity log, driven through one state with a clock of its own.
function log(tipsOn = true) {
  const name = `s${Math.random().toString(36).slice(2)}`;
  run(`var ${name} = ziviState()`);
  let now = 1700000000000;
  return {
    record(type, data = {}, advance = 1000) {
      now += advance;
      return plain(`(() => { const r = ziviRecord(${name}, ${JSON.stringify(type)}, ${JSON.stringify(data)}, ${now}, ${tipsOn}); return r && { id: r.event.id, tips: r.tips.map((c) => c.kind) }; })()`);
    },
    state: () => plain(name),
    eval: (expression) => run(expression.replaceAll('STATE', name)),
    now: () => now,
  };
}

test('tips: repeats count up, failures in a row make a streak, a success starts it again', () => {
  const l = log();
  const failed = { problem: { code: 'UNREACHABLE', title: 'The server could not be reached', next: 'Check the address.' }, protocol: 'sftp', server: ' Shop ' };
  assert.deepEqual(l.record('connect-failed', failed).tips, ['connect-failed']);
  l.record('connect-failed', failed);
  assert.deepEqual(l.record('connect-failed', failed).tips, ['connect-failed', 'streak']);
  let s = l.state();
  assert.deepEqual(s.cards.map((c) => [c.kind, c.times, c.streak]), [['streak', 1, 3], ['connect-failed', 3, 3]]);
  assert.equal(s.streak, 3);
  assert.deepEqual(s.events[0].share, { type: 'connect-failed', code: 'UNREACHABLE', count: 0, direction: '', protocol: 'sftp' });
  assert.deepEqual(s.events[0].local, { server: 'Shop', problem: { code: 'UNREACHABLE', title: 'The server could not be reached', next: 'Check the address.' } });

  l.record('connect-ok');
  assert.equal(l.state().streak, 0);
  assert.deepEqual(l.record('connect-failed', failed).tips, ['connect-failed']);
  assert.equal(l.state().cards.find((c) => c.kind === 'connect-failed').times, 4);

  // A repeat more than two minutes after the tip's first event is a new tip.
  l.record('connect-failed', failed, 120000);
  assert.equal(l.state().cards.find((c) => c.kind === 'connect-failed').times, 1);

  // Only a password to type: logged, but no tip.
  const before = l.state().cards.length;
  assert.deepEqual(l.record('connect-failed', { problem: { code: 'PASSWORD_REQUIRED' } }).tips, ['streak']);
  assert.equal(l.state().cards.length, before);
  assert.equal(l.record('made-up', {}), null);
});

test('tips: a fourth pushes the oldest out and folds it; dismissing the last clears the fold', () => {
  const l = log();
  for (const code of ['A_1', 'B_2', 'C_3']) l.record('transfer-failed', { problem: { code } });
  l.record('transfer-done');
  l.record('hostkey-changed', { problem: { code: 'HOST_KEY_REJECTED' } });
  let s = l.state();
  assert.deepEqual(s.cards.map((c) => c.key), ['HOST_KEY_REJECTED', 'streak', 'C_3']);
  assert.equal(s.folded, 2);
  for (const card of s.cards) l.eval(`ziviCardRemove(STATE, ${JSON.stringify(card.id)})`);
  s = l.state();
  assert.deepEqual([s.cards.length, s.folded], [0, 0]);
  assert.equal(s.queueDone, 4);

  const off = log(false);
  off.record('connect-failed', {});
  off.record('connect-failed', {});
  off.record('connect-failed', {});
  assert.deepEqual([off.state().cards.length, off.state().events.length], [0, 3]);
});

test('a summary sends the last day only, with ages rounded and clamped, at most 30 events and 5 codes', () => {
  const now = 1700000000000;
  const event = (age, type = 'transfer-failed', code = '') => ({ id: 1, at: now - age * 1000, share: { type, code, count: 1, direction: 'upload', protocol: 'sftp' }, local: { server: 'Shop', bytes: 10 } });
  const events = [event(-3.2), event(0.4), event(1.5, 'transfer-failed', 'A_1'), event(86399.6, 'transfer-failed', 'B_2'), event(86400.4), event(90000)];
  const summary = call('ziviSummaryEvents', events, now);
  assert.deepEqual(summary.events.map((e) => e.at), [0, 0, 2, 86400]);
  assert.deepEqual(summary.codes, ['A_1', 'B_2']);
  assert.deepEqual(Object.keys(summary.events[0]).sort(), ['at', 'code', 'count', 'direction', 'protocol', 'type']);
  for (const e of summary.events) assert.equal(Number.isInteger(e.at), true);

  const many = [];
  for (let i = 0; i < 40; i += 1) many.push(event(i + 0.5, 'connect-failed', `C_${i}`));
  const big = call('ziviSummaryEvents', many, now);
  assert.deepEqual([big.events.length, big.codes], [30, ['C_0', 'C_1', 'C_2', 'C_3', 'C_4']]);
  assert.equal(run(`ziviAge({ at: ${now} - 1234.5 }, ${now})`), 1);
});

test('the stored log drops unknown types and bad times, keeps 200, and builds each part again', () => {
  const entry = (type, at = 5) => ({ at, share: { type, code: 'ok', count: -2, direction: 'sideways', protocol: 'SFTP' }, local: { server: 'x'.repeat(100), bytes: -1, password: 'no' } });
  const list = [entry('connect-ok'), entry('hack'), entry('connect-ok', 'soon'), { share: null }];
  for (let i = 0; i < 210; i += 1) list.push(entry('transfer-done'));
  const loaded = call('ziviLoadEvents', JSON.stringify(list));
  assert.equal(loaded.length, 200);
  assert.deepEqual(loaded[0], { at: 5, share: { type: 'connect-ok', code: '', count: 0, direction: '', protocol: '' }, local: { server: 'x'.repeat(80) } });
  assert.deepEqual(call('ziviLoadEvents', '"text"'), []);
});

test('a failed connect names its event type', () => {
  const cases = [
    [{ code: 'HOST_KEY_REJECTED' }, 'hostkey-changed'],
    [{ code: 'FTPS_CERT_CHANGED' }, 'cert-changed'],
    [{ code: 'FTPS_CERT_UNTRUSTED' }, 'cert-new'],
    [{ code: 'FTPS_TLS', certificate: { sha256: 'x' } }, 'cert-new'],
    [{ code: 'VERIFY_HOST' }, 'hostkey-new'],
    [{ code: 'UNREACHABLE' }, 'connect-failed'],
    [null, 'connect-failed'],
  ];
  for (const [problem, type] of cases) assert.equal(call('ziviConnectType', problem), type, JSON.stringify(problem));
  assert.equal(call('ziviDifferences', [{ status: 'local-only' }, { status: 'folder' }, { status: 'content-differs' }, null]), 2);
});

// Suggested changes: where a code block belongs in the file Zivi saw.
const change = scriptContext('80-zivi-rules.js', '84-zivi-change.js');
const changeCall = (fn, ...args) => JSON.parse(change(`JSON.stringify(${fn}(...${JSON.stringify(args)}))`));
const numbered = (count) => Array.from({ length: count }, (_, i) => `line ${i + 1}`).join('\n') + '\n';

test('a code block replaces the one place its first and last lines are found, or the whole file', () => {
  const file = numbered(30);
  const cases = [
    ['first and last line once each, 5 apart', 'line 10\nchanged\n  line 15  ', true, { from: 10, to: 15 }],
    ['one line', 'line 7', true, { from: 7, to: 7 }],
    ['the file\'s own first and last lines', 'line 1\nnew\nline 30', true, { whole: true }],
    ['a shortened file is never replaced whole', 'line 1\nnew\nline 20', false, { from: 1, to: 20 }],
    ['a last line 26 lines on is out of reach', 'line 1\nnew\nline 30', false, { error: 'notFound' }],
    ['blank lines around the block', '\n  \nline 3\nx\nline 4\n\n', true, { from: 3, to: 4 }],
    ['a first line that is nowhere', 'nothing\nline 4', true, { error: 'notFound' }],
    ['a last line just beyond the search window', `line 2\n${'x\n'.repeat(2)}line 30`, true, { error: 'notFound' }],
    ['only blank lines', '\n \n', true, { error: 'empty' }],
  ];
  for (const [what, code, whole, expected] of cases) assert.deepEqual(changeCall('ziviChangeMatch', file, code, whole), expected, what);

  // The same first line twice with equal scores: no guess.
  const twice = 'a\nb\nend\nc\na\nd\nend\n';
  assert.deepEqual(changeCall('ziviChangeMatch', twice, 'a\nX\nend', false), { error: 'ambiguous' });
  // More matching lines decide between the two places.
  assert.deepEqual(changeCall('ziviChangeMatch', twice, 'a\nd\nend', false), { from: 5, to: 7 });
  // Most of a whole file that matches nowhere replaces it.
  assert.deepEqual(changeCall('ziviChangeMatch', 'one\ntwo\nthree\nfour\nfive\n', 'uno\ntwo\nthree\nfour\nfive', true), { whole: true });
  assert.deepEqual(changeCall('ziviChangeMatch', 'one\ntwo\nthree\nfour\nfive\n', 'uno\ntwo\nthree\nfour\nfive', false), { error: 'notFound' });
});

test('the proposal keeps the file around the range and its final line break; the mask is never written', () => {
  assert.equal(changeCall('ziviChangePropose', 'a\nb\nc\nd\n', 'B1\r\nB2', { from: 2, to: 3 }), 'a\nB1\nB2\nd\n');
  assert.equal(changeCall('ziviChangePropose', 'a\nb', 'x\ny', { whole: true }), 'x\ny');
  assert.equal(changeCall('ziviChangePropose', '', 'x', { whole: true }), 'x\n');
  assert.equal(changeCall('ziviChangePropose', 'a\n', '\n', { whole: true }), '');
  assert.equal(changeCall('ziviChangeTouchesSecret', 'pass = "••••"', { from: 1, to: 1 }, []), true);
  assert.equal(changeCall('ziviChangeTouchesSecret', 'x', { from: 2, to: 4 }, [4]), true);
  assert.equal(changeCall('ziviChangeTouchesSecret', 'x', { from: 2, to: 4 }, [1, 5]), false);
  assert.equal(changeCall('ziviChangeTouchesSecret', 'x', { whole: true }, [1]), false);
});

// Plans: the page's own check of a proposal and what its patterns pick.
const planRun = scriptContext('80-zivi-rules.js', '85-zivi-plan.js');
const planCall = (fn, ...args) => JSON.parse(planRun(`JSON.stringify(${fn}(...${JSON.stringify(args)}))`));
const proposal = (extra = {}) => ({
  kind: 'queue', action: 'upload', direction: 'upload', from: 'dist', to: 'public_html', localFolder: '/home/u/site/dist',
  remoteFolder: '/var/www/public_html', include: [], exclude: ['*.map'], deleteExtra: false, explanation: 'Uploads dist.', ...extra,
});

test('the page refuses a proposal that breaks any rule of a plan', () => {
  assert.equal(planCall('ziviPlanProposalValid', proposal()), true);
  assert.equal(planCall('ziviPlanProposalValid', proposal({ from: '.', to: '.' })), true);
  const bad = [
    ['deleting', { deleteExtra: true }], ['a missing deleteExtra', { deleteExtra: undefined }],
    ['an unknown action', { action: 'delete' }], ['a sync action as a queue', { action: 'sync-upload' }],
    ['a download going up', { action: 'download' }], ['a climb out', { from: '../etc' }], ['an absolute path', { to: '/etc' }],
    ['a home path', { from: '~/x' }], ['a colon', { to: 'c:x' }], ['an empty part', { from: 'a//b' }],
    ['a server folder without its root', { remoteFolder: 'www' }], ['include null', { include: null }],
    ['21 patterns', { include: Array.from({ length: 21 }, (_, i) => `p${i}`) }], ['a blank at an end', { exclude: ['*.map '] }],
    ['a slash inside a pattern', { exclude: ['a/b'] }], ['an empty class', { exclude: ['[]x'] }],
    ['a blank explanation', { explanation: '  ' }], ['a long explanation', { explanation: 'x'.repeat(301) }],
  ];
  for (const [what, extra] of bad) assert.equal(planCall('ziviPlanProposalValid', proposal(extra)), false, what);
});

test('globs match whole names; a trailing slash matches folders only', () => {
  const cases = [
    [['*.html'], 'index.html', false, true], [['*.html'], 'index.htm', false, false], [['*.html'], 'a.html.bak', false, false],
    [['?.txt'], 'a.txt', false, true], [['?.txt'], 'ab.txt', false, false], [['[^a]x'], 'bx', false, true], [['[!a]x'], 'bx', false, false],
    [['[^a]x'], 'ax', false, false], [['node_modules/'], 'node_modules', true, true], [['node_modules/'], 'node_modules', false, false],
    [['a.b'], 'aXb', false, false], [['(x)+'], '(x)+', false, true],
  ];
  for (const [patterns, name, folder, matched] of cases) {
    assert.equal(planCall('ziviPlanMatch', patterns, name, folder), matched, `${patterns} ${name}`);
  }
});

test('a queue plan picks what its patterns allow, and folders carry the include patterns', () => {
  const entries = [
    { name: 'index.html', kind: 'file' }, { name: 'app.js.map', kind: 'file' }, { name: 'app.js', kind: 'file' },
    { name: 'pages', kind: 'folder' }, { name: 'partials', kind: 'folder' },
  ];
  const picks = planCall('ziviPlanPicks', entries, proposal({ include: ['*.html', 'partials/'], exclude: ['*.map'] }));
  assert.deepEqual(picks.map((p) => [p.entry.name, p.jobInclude || null, p.jobExclude]), [
    ['index.html', null, ['*.map']],
    ['pages', ['*.html', 'partials/'], ['*.map']],
    ['partials', null, ['*.map']],
  ]);
});

test('an update plan keeps the rows its patterns leave out, and empty new folders', () => {
  const row = (name, action, kind = 'file') => ({ name, action, local: { kind }, remote: null });
  const rows = [
    row('a.map', 'create-file'), row('b.html', 'create-file'), row('c.js', 'replace'), row('maps', 'create-folder', 'folder'),
    row('maps/x.html', 'create-file'), row('docs', 'create-folder', 'folder'), row('docs/y.txt', 'create-file'),
    row('site', 'create-folder', 'folder'), row('site/z.html', 'create-file'), row('old.txt', 'keep'),
  ];
  const out = planCall('ziviPlanRowsFor', rows, proposal({ include: ['*.html'], exclude: ['*.map', 'maps/'] }), 'upload', 'left out');
  assert.deepEqual(out.map((r) => `${r.name}:${r.action}`), [
    'a.map:keep', 'b.html:create-file', 'c.js:keep', 'maps:keep', 'maps/x.html:keep', 'docs:keep', 'docs/y.txt:keep',
    'site:create-folder', 'site/z.html:create-file', 'old.txt:keep',
  ]);
  assert.equal(out[0].reason, 'left out');
  assert.equal(out[9].reason, undefined);
});
