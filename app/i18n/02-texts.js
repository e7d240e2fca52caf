// The text machinery: a classic script that runs before the page's module, so
// that `t` and the formatters exist before anything is drawn. The engine always
// speaks English; everything the user reads is chosen here.
'use strict';

const CorvidelI18n = (() => {
  const languages = ['en', 'da'];
  const locales = { en: 'en-US', da: 'da-DK' };
  const storageKey = 'corvidel-language';
  const dictionaries = { en: {}, da: {} };
  const engineErrorsDa = {};
  // Keys given twice by the feature files; the text tests read it.
  const conflicts = [];
  const listeners = [];
  let current = 'en';
  // The Mac's key symbols only where the engine says it runs on a Mac;
  // everywhere else, and until it has said, Ctrl, Shift and Alt.
  let macKeys = false;

  // "⌘D / Ctrl+D", "(⌘J or Ctrl+J)", "Cmd+C or Ctrl+C" and "⌘ / Ctrl D" keep their Ctrl half;
  // a lone symbol becomes its name.
  function keyNames(text) {
    if (macKeys || !/[⌘⇧⌥]|Cmd\+/.test(text)) return text;
    return text
      .replace(/⌘ \/ Ctrl (\S)/g, 'Ctrl+$1')
      .replace(/(?:[⌘⇧⌥]|Cmd\+)\S*\s*(?:\/|or|eller)\s*(Ctrl\S*)/g, '$1')
      .replace(/⌘\s?/g, 'Ctrl+')
      .replace(/⇧\s?/g, 'Shift+')
      .replace(/⌥\s?/g, 'Alt+');
  }

  function readSaved() {
    try {
      return window.localStorage.getItem(storageKey);
    } catch {
      return null;
    }
  }

  function detectLanguage(nav) {
    const saved = readSaved();
    if (languages.includes(saved)) return saved;
    const system = String((nav && (nav.language || (nav.languages && nav.languages[0]))) || '');
    return /^da(?![a-z0-9])/i.test(system) ? 'da' : 'en';
  }

  function translateDocument(doc) {
    for (const node of doc.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
    for (const node of doc.querySelectorAll('[data-i18n-placeholder]')) {
      node.setAttribute('placeholder', t(node.dataset.i18nPlaceholder));
    }
    for (const node of doc.querySelectorAll('[data-i18n-title]')) node.title = t(node.dataset.i18nTitle);
    for (const node of doc.querySelectorAll('[data-i18n-aria-label]')) {
      node.setAttribute('aria-label', t(node.dataset.i18nAriaLabel));
    }
    // The keys of the footer carry no text key: their written names are kept.
    for (const node of doc.querySelectorAll('.shortcuts kbd')) {
      node.dataset.keys ??= node.textContent;
      node.textContent = keyNames(node.dataset.keys);
    }
  }

  // Draws every text again when the platform's key names differ.
  function setPlatform(platform) {
    const mac = platform === 'darwin';
    if (mac === macKeys) return;
    macKeys = mac;
    setLanguage(current, { save: false });
  }

  function setLanguage(next, { save = true } = {}) {
    current = next === 'da' ? 'da' : 'en';
    if (save) {
      try {
        window.localStorage.setItem(storageKey, current);
      } catch {
        // A storage that cannot be written keeps the choice for this page only.
      }
    }
    document.documentElement.lang = current;
    translateDocument(document);
    for (const listener of listeners) listener(current);
    return current;
  }

  // Adds one feature's texts to both dictionaries. A key given twice is kept
  // the first time and reported, so two features can never fight over a text.
  function define(feature, english, danish) {
    for (const [language, texts] of [['en', english], ['da', danish]]) {
      const target = dictionaries[language];
      for (const key of Object.keys(texts)) {
        if (Object.hasOwn(target, key)) conflicts.push(`${feature}: ${language} ${key}`);
        else target[key] = texts[key];
      }
    }
  }

  // Adds Danish wordings of engine problems, by problem code.
  function defineEngine(feature, table) {
    for (const code of Object.keys(table)) {
      if (Object.hasOwn(engineErrorsDa, code)) conflicts.push(`${feature}: engine ${code}`);
      else engineErrorsDa[code] = table[code];
    }
  }

  return {
    dictionaries,
    engineErrorsDa,
    languages,
    storageKey,
    conflicts,
    locales,
    detectLanguage,
    setLanguage,
    translateDocument,
    define,
    defineEngine,
    keyNames,
    setPlatform,
    language: () => current,
    onChange: (listener) => listeners.push(listener),
  };
})();

function defineTexts(feature, english, danish) {
  CorvidelI18n.define(feature, english, danish);
}

function defineEngineTexts(feature, table) {
  CorvidelI18n.defineEngine(feature, table);
}

function locale() {
  return CorvidelI18n.locales[CorvidelI18n.language()];
}

const textPlurals = {};
function pluralForm(count) {
  const tag = locale();
  textPlurals[tag] ||= new Intl.PluralRules(tag);
  return textPlurals[tag].select(count);
}

function t(key, params = {}) {
  const language = CorvidelI18n.language();
  const own = CorvidelI18n.dictionaries[language];
  const english = CorvidelI18n.dictionaries.en;
  let value = Object.hasOwn(own, key) ? own[key] : Object.hasOwn(english, key) ? english[key] : undefined;
  if (value === undefined) return key;
  params = params || {};
  if (typeof value === 'object') {
    const count = Number(params.count);
    const form = Number.isFinite(count) ? pluralForm(count) : 'other';
    value = Object.hasOwn(value, form) ? value[form] : value.other;
  }
  return CorvidelI18n.keyNames(String(value)).replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => {
    if (!Object.hasOwn(params, name)) return whole;
    const given = params[name];
    if (given === null || given === undefined) return '';
    if (typeof given === 'number') return formatNumber(given);
    return String(given);
  });
}

// "{count} file" / "{count} files" and the other counted nouns.
function countText(count, word) {
  return t(`count.${word}`, { count });
}

const textFormats = new Map();
function cachedFormat(kind, options, make) {
  const id = `${locale()}|${kind}|${JSON.stringify(options || {})}`;
  if (!textFormats.has(id)) textFormats.set(id, make());
  return textFormats.get(id);
}

function formatNumber(value, options) {
  return cachedFormat('n', options, () => new Intl.NumberFormat(locale(), options)).format(value);
}

function formatDate(value) {
  const style = { year: 'numeric', month: '2-digit', day: '2-digit' };
  return cachedFormat('d', style, () => new Intl.DateTimeFormat(locale(), style)).format(value);
}

function formatDateTime(value) {
  const style = { dateStyle: 'short', timeStyle: 'short' };
  return cachedFormat('dt', style, () => new Intl.DateTimeFormat(locale(), style)).format(value);
}

function formatTime(value) {
  const style = { timeStyle: 'medium' };
  return cachedFormat('t', style, () => new Intl.DateTimeFormat(locale(), style)).format(value);
}

const sizeUnits = ['KB', 'MB', 'GB', 'TB'];
function formatSize(bytes) {
  let value = Number(bytes) || 0;
  if (value < 1024) return `${formatNumber(value)} B`;
  let unit = -1;
  while (value >= 1024 && unit < sizeUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = formatNumber(value, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  return `${shown} ${sizeUnits[unit]}`;
}

// Danish form of a text the engine built around a number or a duration:
// thousands commas become points, a decimal point a comma, and English time
// units their Danish words.
const danishUnits = {
  hour: 'time', hours: 'timer', minute: 'minut', minutes: 'minutter', second: 'sekund', seconds: 'sekunder',
};
function danishCapture(text) {
  return String(text)
    .replace(/\d{1,3}(?:,\d{3})+(?:\.\d+)?|\d+\.\d+/g, (number) =>
      number.replace(/[.,]/g, (mark) => (mark === ',' ? '.' : ',')))
    .replace(/\b(\d[\d.,]*)\s+(hours?|minutes?|seconds?)\b/g, (whole, amount, unit) => `${amount} ${danishUnits[unit]}`);
}

function danishEngineText(code, text) {
  const pairs = CorvidelI18n.engineErrorsDa[code];
  if (!pairs || typeof text !== 'string' || !text) return text;
  for (const [english, danish] of pairs) {
    if (typeof english === 'string') {
      if (english === text) return danish;
      continue;
    }
    const match = english.exec(text);
    if (match) {
      return danish.replace(/\{(=?)(\d)\}/g, (whole, asCaught, n) =>
        asCaught ? match[Number(n)] ?? '' : danishCapture(match[Number(n)] ?? ''));
    }
  }
  return text;
}

function localizeIssue(issue) {
  if (!issue || CorvidelI18n.language() !== 'da' || !issue.code) return issue;
  if (!Object.hasOwn(CorvidelI18n.engineErrorsDa, issue.code)) return issue;
  const title = danishEngineText(issue.code, issue.title);
  const next = danishEngineText(issue.code, issue.next);
  if (title === issue.title && next === issue.next) return issue;
  return { ...issue, title, next };
}

function localizeReason(code, detail, fallback = '') {
  if (typeof code !== 'string' || !code) return fallback;
  const key = `reason.${code}`;
  if (!Object.hasOwn(CorvidelI18n.dictionaries.en, key)) return fallback;
  const params = detail && typeof detail === 'object' ? detail : {};
  const raw = t(key, {});
  for (const [, name] of raw.matchAll(/\{([A-Za-z0-9_]+)\}/g)) {
    if (!Object.hasOwn(params, name)) return fallback;
  }
  return t(key, params);
}
