// The text table: both dictionaries hold the same keys, placeholders and
// plural forms; every key the page uses exists; `t`, the formats and the
// Danish engine texts behave as the interface relies on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { builtDocument, builtScript, joined, textContext } from './page_sources.mjs';

const run = textContext();
const dictionaries = run('CorvidelI18n.dictionaries');
const english = dictionaries.en;
const danish = dictionaries.da;

function placeholders(text) {
  return [...String(text).matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();
}

function forms(value) {
  return typeof value === 'string' ? { text: value } : value;
}

test('no feature gives a key twice', () => {
  assert.equal(run("CorvidelI18n.conflicts.join('\\n')"), '');
});

test('both languages hold the same keys with the same placeholders and plural forms', () => {
  assert.deepEqual(Object.keys(danish).sort(), Object.keys(english).sort());
  for (const key of Object.keys(english)) {
    const en = forms(english[key]);
    const da = forms(danish[key]);
    assert.deepEqual(Object.keys(da).sort(), Object.keys(en).sort(), `forms of ${key}`);
    if (typeof english[key] === 'object') assert.deepEqual(Object.keys(en).sort(), ['one', 'other'], `plural ${key}`);
    for (const form of Object.keys(en)) {
      assert.equal(typeof da[form], 'string', `${key}.${form}`);
      assert.notEqual(da[form].trim(), '', `Danish ${key}.${form} is empty`);
      assert.deepEqual(placeholders(da[form]), placeholders(en[form]), `placeholders of ${key}.${form}`);
    }
    assert.match(key, /^[a-zA-Z]+\.[A-Za-z0-9._-]+$/, `key ${key} has a feature prefix`);
  }
});

test('every key the document and the script name exists', () => {
  const html = builtDocument();
  const used = new Set();
  for (const match of html.matchAll(/data-i18n(?:-placeholder|-title|-aria-label)?="([^"]+)"/g)) used.add(match[1]);
  for (const key of used) assert.ok(key.startsWith('html.'), `document key ${key} begins with html.`);
  // Script keys: every quoted text that begins with a dictionary prefix and a point.
  const prefixes = new Set(Object.keys(english).map((key) => key.split('.')[0]));
  const script = joined('src', '.js');
  for (const match of script.matchAll(/'([a-zA-Z]+)\.([A-Za-z0-9.-]+)'/g)) {
    if (prefixes.has(match[1])) used.add(`${match[1]}.${match[2]}`);
  }
  for (const match of script.matchAll(/countText\([^,]+, '([a-z]+)'\)/g)) used.add(`count.${match[1]}`);
  const missing = [...used].filter((key) => !Object.hasOwn(english, key) || !Object.hasOwn(danish, key));
  assert.deepEqual(missing, []);
});

test('t picks plural forms, fills placeholders and falls back', () => {
  assert.equal(run("t('conn.closeUses', { count: 1 })"), '1 waiting transfer uses this connection.');
  assert.equal(run("t('conn.closeUses', { count: 0 })"), '0 waiting transfers use this connection.');
  assert.equal(run("t('conn.closeUses', { count: 2500 })"), '2,500 waiting transfers use this connection.');
  assert.equal(run("t('folder.created', {})"), 'Folder created: {name}');
  assert.equal(run("t('folder.created', { name: null })"), 'Folder created: ');
  assert.equal(run("t('folder.created', { name: '{total} <b>' })"), 'Folder created: {total} <b>');
  assert.equal(run("t('no.such.key')"), 'no.such.key');
  run("CorvidelI18n.define('test', { 'test.onlyEnglish': 'Only {what}' }, {})");
  run("CorvidelI18n.setLanguage('da', { save: false })");
  assert.equal(run("t('conn.closeUses', { count: 2500 })"), '2.500 ventende overførsler bruger denne forbindelse.');
  assert.equal(run("t('test.onlyEnglish', { what: 'this' })"), 'Only this');
  assert.equal(run("formatSize(1536)"), '1,5 KB');
  assert.equal(run("formatDate(Date.UTC(2026, 10, 27, 12))"), '27.11.2026');
  run("CorvidelI18n.setLanguage('en', { save: false })");
  assert.equal(run("formatSize(1536)"), '1.5 KB');
  assert.equal(run("formatSize(1023)"), '1,023 B');
  assert.equal(run("formatSize(5 * 1024 ** 5)"), '5,120.0 TB');
  assert.equal(run("formatDate(Date.UTC(2026, 10, 27, 12))"), '11/27/2026');
});

test('the language follows a saved choice, else the system language', () => {
  const cases = [
    [{}, 'da-DK', 'da'],
    [{}, 'DA', 'da'],
    [{}, 'dan', 'en'],
    [{}, 'en-GB', 'en'],
    [{ 'corvidel-language': 'en' }, 'da-DK', 'en'],
    [{ 'corvidel-language': 'da' }, 'en-US', 'da'],
    [{ 'corvidel-language': 'de' }, 'da-DK', 'da'],
  ];
  for (const [stored, system, expected] of cases) {
    const context = textContext(stored);
    assert.equal(context(`CorvidelI18n.detectLanguage({ language: ${JSON.stringify(system)} })`), expected,
      `${JSON.stringify(stored)} ${system}`);
  }
});

test('engine problems are put into Danish by code, stage and code unchanged', () => {
  const context = textContext();
  context("CorvidelI18n.setLanguage('da', { save: false })");
  const found = context(`localizeIssue({ stage: 'Open local folder', code: 'LOCAL_PATH_NOT_FOUND',
    title: 'The local path was not found', next: 'Refresh the local folder and select the current file or folder.' })`);
  assert.equal(found.stage, 'Open local folder');
  assert.equal(found.code, 'LOCAL_PATH_NOT_FOUND');
  assert.notEqual(found.title, 'The local path was not found');
  const unknownText = context("var issue = { code: 'LOCAL_PATH_NOT_FOUND', title: 'A text the table lacks', next: '' }; issue");
  assert.equal(context('localizeIssue(issue) === issue'), true, 'an unknown text stays as it is');
  assert.equal(unknownText.title, 'A text the table lacks');
  assert.equal(context("var other = { code: 'NO_SUCH_CODE', title: 'x' }; localizeIssue(other) === other"), true);
  context("CorvidelI18n.setLanguage('en', { save: false })");
  assert.equal(context(`var same = { code: 'LOCAL_PATH_NOT_FOUND', title: 'The local path was not found' };
    localizeIssue(same) === same`), true);
});

test('Danish patterns carry numbers and durations over', () => {
  const context = textContext();
  assert.equal(context("danishCapture('12,345 items in 1.5 seconds')"), '12.345 items in 1,5 sekunder');
  assert.equal(context("danishCapture('1 minute')"), '1 minut');
  const entries = context('CorvidelI18n.engineErrorsDa');
  const known = knownCodes();
  for (const [code, pairs] of Object.entries(entries)) {
    assert.ok(known.has(code), `${code} is a known code`);
    assert.ok(Array.isArray(pairs) && pairs.length > 0, code);
    for (const [english, danishText] of pairs) {
      assert.equal(typeof danishText, 'string', code);
      assert.ok(typeof english === 'string' || english instanceof context('RegExp'), code);
      if (typeof english !== 'string') {
        const groups = new RegExp(`${english.source}|`).exec('').length - 1;
        for (const [, n] of danishText.matchAll(/\{=?(\d)\}/g)) assert.ok(Number(n) >= 1 && Number(n) <= groups, `${code}: {${n}}`);
      } else {
        assert.notEqual(english, danishText, `${code} has a Danish text for "${english}"`);
      }
    }
  }
});

test('a folder a pattern caught stays as written while the figures beside it become Danish', () => {
  const context = textContext();
  context("CorvidelI18n.setLanguage('da', { save: false })");
  const cases = [
    ['LOCAL_DISK_FULL',
      'The disk that holds /srv/v1.5/dl is full: 1.5 MB free, 5.0 MB needed. Free some space there or choose a folder on another disk, then try again.',
      'Disken med /srv/v1.5/dl er fuld: 1,5 MB ledigt, 5,0 MB nødvendigt. Frigør plads der, eller vælg en mappe på en anden disk, og prøv så igen.'],
    ['SITE_STORE',
      "The disk that holds Corvidel's settings folder /srv/2.0/data is full: 0 B free, 2.1 KB needed. Free some space on it, then try again.",
      'Disken med Corvidels indstillingsmappe /srv/2.0/data er fuld: 0 B ledigt, 2,1 KB nødvendigt. Frigør plads på den, og prøv så igen.'],
    ['QUEUE_STORE',
      "Corvidel's settings folder is on a disk mounted read-only. Make that disk writable, then try again.",
      'Corvidels indstillingsmappe ligger på en skrivebeskyttet disk. Gør disken skrivbar, og prøv så igen.'],
    ['NAME_TOO_LONG',
      'It has 1,300 bytes. Choose a shorter name: letters such as æ, ø and å take two bytes each, and some characters take four.',
      'Det har 1.300 byte. Vælg et kortere navn: bogstaver som æ, ø og å fylder to byte hver, og nogle tegn fylder fire.'],
  ];
  for (const [code, english, danishText] of cases) {
    const shown = context(`localizeIssue(${JSON.stringify({ stage: 'Transfer', code, title: '', next: english })})`);
    assert.equal(shown.next, danishText, code);
  }
});

test('a coded reason falls back to the engine text when the dictionary cannot say it', () => {
  const context = textContext();
  context("CorvidelI18n.define('test', { 'reason.TEST': 'Skipped {name}' }, { 'reason.TEST': 'Sprang {name} over' })");
  assert.equal(context("localizeReason('TEST', { name: 'a' }, 'fallback')"), 'Skipped a');
  assert.equal(context("localizeReason('TEST', {}, 'fallback')"), 'fallback');
  assert.equal(context("localizeReason('MISSING', { name: 'a' }, 'fallback')"), 'fallback');
  assert.equal(context("localizeReason('', {}, 'fallback')"), 'fallback');
});

// The declaration as the engine's assistant reads it from the served script.
function knownCodes() {
  const script = builtScript('app.js');
  const match = /const knownCodes = new Set\(\[([^\]]*)\]\)/.exec(script);
  assert.ok(match, 'the declaration is present');
  return new Set([...match[1].matchAll(/'([A-Z][A-Z0-9_]{1,47})'/g)].map((m) => m[1]));
}

test('the known-codes declaration keeps the form the engine reads', () => {
  const script = builtScript('app.js');
  const first = script.indexOf('const knownCodes = new Set([');
  assert.ok(first >= 0);
  const line = script.slice(first, script.indexOf('\n', first));
  assert.match(line, /^const knownCodes = new Set\(\[('[A-Z][A-Z0-9_]{1,47}'(, )?)+\]\);$/);
  const codes = knownCodes();
  assert.equal(codes.size, 223);
  for (const code of ['UNKNOWN_ACTION', 'LOCAL_PATH_NOT_FOUND', 'FTP_550', 'ZIP_UNSUPPORTED']) assert.ok(codes.has(code));
});
