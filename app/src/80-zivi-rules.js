// Zivi AI: the rules behind the panel that need no document. What a question
// carries, what the history keeps, how an answer is split for drawing, and the
// activity log with its tips. Everything here takes the time it works with as
// an argument, so the rules run the same under a test's clock.

const aiCloudLimits = { messages: 8, each: 2000, total: 8000, codes: 5 };
const aiCloudPollMs = 250;
const aiHistoryLimit = 20;
const aiHistoryMessages = 40;
const aiHistoryTitle = 70;
const aiPanelLimits = { min: 320, standard: 380, step: 16, bigStep: 64 };
const aiSecretMask = '••••';
const aiCloudProtocols = new Set(['sftp', 'ftp', 'ftps']);
const aiCodePattern = /^[A-Z][A-Z0-9_]{1,47}$/;

// Texts are cut by code points, the way the engine counts them, and never
// between the two halves of a surrogate pair: a lone half is not UTF-8, and
// the engine would refuse the whole question.
function aiCodePoints(text) {
  let count = 0;
  for (const _ of String(text)) count += 1;
  return count;
}

function aiCut(text, limit) {
  text = String(text);
  if (text.length <= limit) return text;
  let count = 0;
  let at = 0;
  for (const piece of text) {
    if (count === limit) return text.slice(0, at);
    at += piece.length;
    count += 1;
  }
  return text;
}

function aiUsableCode(code) {
  return typeof code === 'string' && aiCodePattern.test(code) && code !== 'OK' && code !== 'UNCLASSIFIED';
}

// Whether a question looks like it holds a password or a key: the opening of
// a PEM block, a secret's name followed by a value, or a long run of
// key-like characters that mixes cases and digits.
const aiSecretPem = /-----BEGIN [A-Z0-9 ]*(?:KEY|KEY BLOCK)-----/;
const aiSecretAssignment = /\b(?:password|passwd|pwd|passphrase|adgangskode|kodeord|secret|token|api[_-]?key|access[_-]?key|private[_-]?key)\b[ \t]*[:=][ \t]*\S/i;
const aiSecretRun = /[A-Za-z0-9+/=_-]{40,}/g;

function aiCloudLooksSecret(text) {
  text = String(text || '');
  if (aiSecretPem.test(text) || aiSecretAssignment.test(text)) return true;
  for (const [run] of text.matchAll(aiSecretRun)) {
    const slashes = run.split('/').length - 1;
    if (slashes <= 3 && /[a-z]/.test(run) && /[A-Z]/.test(run) && /[0-9]/.test(run)) return true;
  }
  return false;
}

function aiMessageKept(message) {
  return !!message && !message.pending && typeof message.content === 'string' && message.content.trim() !== '';
}

function aiRole(message) {
  return message.role === 'user' ? 'user' : 'assistant';
}

// The conversation as the engine receives it: from the newest message back,
// at most 8 messages and 8000 characters, starting with one of the user's.
function aiCloudPayloadOf(messages, { lang = 'en', codes = [], protocol = '', events = null, attachment = null } = {}) {
  const kept = (messages || []).filter(aiMessageKept)
    .map((message) => ({ role: aiRole(message), content: aiCut(message.content, aiCloudLimits.each) }));
  const picked = [];
  let total = 0;
  for (let i = kept.length - 1; i >= 0 && picked.length < aiCloudLimits.messages; i -= 1) {
    const size = aiCodePoints(kept[i].content);
    if (total + size > aiCloudLimits.total) break;
    picked.unshift(kept[i]);
    total += size;
  }
  while (picked.length > 1 && picked[0].role !== 'user') picked.shift();
  const payload = {
    lang: lang === 'da' ? 'da' : 'en',
    codes: (codes || []).slice(0, aiCloudLimits.codes),
    protocol: aiCloudProtocols.has(protocol) ? protocol : '',
    messages: picked,
  };
  if (events && events.length) payload.events = events.slice(0, ziviLimits.share);
  if (attachment) payload.attachment = attachment;
  return payload;
}

// The codes a conversation starts with: the problem's first, then those of
// the recent operations, newest first.
function aiCloudCodesOf(problem, recentCodes = []) {
  const codes = [];
  for (const code of [problem && problem.code, ...recentCodes]) {
    if (codes.length >= aiCloudLimits.codes) break;
    if (aiUsableCode(code) && !codes.includes(code)) codes.push(code);
  }
  return codes;
}

// A conversation as the history keeps it, or null when it holds nothing of
// the user's. A message the user sent despite the secret warning is kept
// only as the mask: the history is stored in the clear.
function aiHistoryEntryOf(messages, { id = '', now = 0, random = Math.random } = {}) {
  const kept = (messages || []).filter(aiMessageKept).map((message) => ({
    role: aiRole(message),
    content: message.secret ? aiSecretMask : aiCut(message.content, aiCloudLimits.each),
  })).slice(-aiHistoryMessages);
  const first = kept.find((message) => message.role === 'user');
  if (!first) return null;
  let tail = '';
  while (tail.length < 4) tail += Math.floor(random() * 36).toString(36);
  return {
    id: id || `c${Math.floor(now).toString(36)}${tail.slice(0, 4)}`,
    time: now,
    title: aiCut(first.content.replace(/\s+/g, ' ').trim(), aiHistoryTitle),
    messages: kept,
  };
}

function aiHistoryWith(list, entry) {
  return [entry, ...(list || []).filter((old) => old.id !== entry.id)].slice(0, aiHistoryLimit);
}

// A stored JSON list, or an empty one for anything else.
function aiStoredList(raw) {
  try {
    const list = JSON.parse(raw);
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

// The stored history, read defensively: anything that is not an entry goes.
function aiHistoryParse(raw) {
  const list = aiStoredList(raw);
  return list.filter((entry) => entry && typeof entry.id === 'string' && entry.id !== '' && Number.isFinite(entry.time)
    && typeof entry.title === 'string' && Array.isArray(entry.messages))
    .map((entry) => ({
      id: entry.id,
      time: entry.time,
      title: entry.title,
      messages: entry.messages.filter(aiMessageKept).map((m) => ({ role: aiRole(m), content: m.content })),
    }))
    .slice(0, aiHistoryLimit);
}

// An answer's text cut at its ``` marks: code blocks (numbered in order, the
// language tag of their first line dropped) and paragraphs between them.
function aiCloudFormatPieces(text) {
  const pieces = [];
  let block = 0;
  String(text || '').split('```').forEach((part, i) => {
    if (i % 2 === 1) {
      let code = part;
      const end = code.indexOf('\n');
      if (end >= 0 && /^[A-Za-z0-9_+.-]*$/.test(code.slice(0, end).replace(/\r$/, ''))) code = code.slice(end + 1);
      code = code.replace(/\r?\n$/, '');
      pieces.push({ kind: 'code', code, index: block });
      block += 1;
      return;
    }
    for (const paragraph of part.split(/(?:\r?\n){2,}/)) {
      if (paragraph.trim() !== '') pieces.push({ kind: 'text', text: paragraph });
    }
  });
  return pieces;
}

// The panel's width from the stored value and the window's width.
function aiPanelWidthOf(stored, windowWidth) {
  const given = typeof stored === 'number' ? stored : (typeof stored === 'string' && stored.trim() !== '' ? Number(stored) : NaN);
  const width = Number.isFinite(given) ? Math.round(given) : aiPanelLimits.standard;
  return Math.min(Math.max(width, aiPanelLimits.min), aiPanelMaxWidth(windowWidth));
}

function aiPanelMaxWidth(windowWidth) {
  return Math.max(aiPanelLimits.min, Math.floor(windowWidth / 2));
}

// The activity log ----------------------------------------------------------

const ziviEventTypes = [
  'connect-ok', 'connect-failed', 'disconnected', 'transfer-done', 'transfer-failed', 'transfer-stopped',
  'queue-empty', 'compare-done', 'sync-done', 'sync-failed', 'schedule-done', 'schedule-waiting',
  'schedule-failed', 'hostkey-new', 'hostkey-changed', 'cert-new', 'cert-changed', 'replace-asked', 'filtered',
];
const ziviLimits = { events: 200, share: 30, cards: 3, repeatMs: 120000, streak: 3, ageSeconds: 86400, codes: 5 };
const ziviCardTypes = new Set(['connect-failed', 'transfer-failed', 'hostkey-changed', 'cert-changed', 'schedule-waiting', 'schedule-failed']);
const ziviFailureTypes = new Set(['connect-failed', 'transfer-failed', 'sync-failed', 'schedule-failed']);
const ziviSuccessTypes = new Set(['connect-ok', 'transfer-done', 'sync-done', 'schedule-done']);
const ziviDirections = new Set(['upload', 'download', 'relay']);

function ziviState() {
  return { events: [], cards: [], folded: 0, unseen: 0, streak: 0, queueDone: 0, view: 'chat', sequence: 0, pending: null, nextId: 1 };
}

// The part of an event that may ever leave this computer.
function ziviShareOf(type, data = {}) {
  const code = data.code !== undefined ? data.code : data.problem && data.problem.code;
  const count = Number(data.count);
  return {
    type,
    code: aiUsableCode(code) ? code : '',
    count: Number.isFinite(count) && count > 0 ? Math.min(Math.floor(count), 1000000000) : 0,
    direction: ziviDirections.has(data.direction) ? data.direction : '',
    protocol: aiCloudProtocols.has(data.protocol) ? data.protocol : '',
  };
}

// The part shown only here.
function ziviLocalOf(data = {}) {
  const local = {};
  const server = typeof data.server === 'string' ? aiCut(data.server.trim(), 80) : '';
  if (server) local.server = server;
  const bytes = Number(data.bytes);
  if (Number.isFinite(bytes) && bytes > 0) local.bytes = bytes;
  const problem = data.problem;
  if (problem && (problem.title || problem.next)) {
    local.problem = {
      code: typeof problem.code === 'string' ? problem.code : '',
      title: aiCut(String(problem.title || ''), 300),
      next: aiCut(String(problem.next || ''), 600),
    };
    if (typeof problem.stage === 'string') local.problem.stage = problem.stage;
  }
  return local;
}

function ziviCardKey(event, kind) {
  return kind === 'streak' ? 'streak' : event.share.code || event.share.type;
}

// Puts one tip first: a repeat of a recent one counts up, anything else is a
// new tip, and tips beyond three fold into the Activity view.
function ziviCardAdd(state, event, kind) {
  const key = ziviCardKey(event, kind);
  const same = state.cards.find((card) => card.key === key);
  if (same && event.at - same.first < ziviLimits.repeatMs) {
    same.times += 1;
    same.event = event;
    same.streak = state.streak;
    state.cards = [same, ...state.cards.filter((card) => card !== same)];
    return same;
  }
  const card = { id: `zivi-card-${event.id}-${kind}`, key, kind, event, times: 1, first: event.at, streak: state.streak };
  state.cards = [card, ...state.cards.filter((card) => card.key !== key)];
  while (state.cards.length > ziviLimits.cards) {
    state.cards.pop();
    state.folded += 1;
  }
  return card;
}

// Records one event in the log; returns it with the tips it made, or null for
// a type the log does not know.
function ziviRecord(state, type, data, now, tipsOn) {
  if (!ziviEventTypes.includes(type)) return null;
  data = data || {};
  const event = { id: state.nextId, at: now, share: ziviShareOf(type, data), local: ziviLocalOf(data) };
  state.nextId += 1;
  state.events = [event, ...state.events].slice(0, ziviLimits.events);
  if (type.startsWith('transfer-')) state.queueDone += 1;
  if (ziviSuccessTypes.has(type)) state.streak = 0;
  if (ziviFailureTypes.has(type)) state.streak += 1;
  const tips = [];
  if (tipsOn) {
    if (ziviCardTypes.has(type) && !(type === 'connect-failed' && event.share.code === 'PASSWORD_REQUIRED')) {
      tips.push(ziviCardAdd(state, event, type));
    }
    if (ziviFailureTypes.has(type) && state.streak >= ziviLimits.streak) tips.push(ziviCardAdd(state, event, 'streak'));
  }
  return { event, tips };
}

// Dismissing a tip; the folded count goes once no tip is left.
function ziviCardRemove(state, id) {
  state.cards = state.cards.filter((card) => card.id !== id);
  if (!state.cards.length) state.folded = 0;
}

// An event's age in whole seconds, as the engine takes it: 0 to 86,400.
function ziviAge(event, now) {
  const age = Math.round((now - event.at) / 1000);
  if (!Number.isFinite(age)) return 0;
  return Math.min(Math.max(age, 0), ziviLimits.ageSeconds);
}

function ziviShareEvent(event, now) {
  const { type, code, count, direction, protocol } = event.share;
  return { type, code, count, direction, protocol, at: ziviAge(event, now) };
}

// What Summarize sends: the last day's events, newest first, at most 30, and
// their distinct codes, at most 5.
function ziviSummaryEvents(events, now) {
  const recent = (events || []).filter((event) => (now - event.at) / 1000 <= ziviLimits.ageSeconds)
    .slice(0, ziviLimits.share)
    .map((event) => ziviShareEvent(event, now));
  const codes = [];
  for (const event of recent) {
    if (event.code && !codes.includes(event.code) && codes.length < ziviLimits.codes) codes.push(event.code);
  }
  return { events: recent, codes };
}

// The stored log of this window, read defensively.
function ziviLoadEvents(raw) {
  const list = aiStoredList(raw);
  const events = [];
  for (const entry of list) {
    if (events.length >= ziviLimits.events) break;
    if (!entry || !entry.share || !ziviEventTypes.includes(entry.share.type) || !Number.isFinite(entry.at)) continue;
    events.push({ at: entry.at, share: ziviShareOf(entry.share.type, entry.share), local: ziviLocalOf(entry.local || {}) });
  }
  return events;
}

// The event type of a failed connect.
function ziviConnectType(problem) {
  const code = problem && problem.code;
  if (code === 'HOST_KEY_REJECTED') return 'hostkey-changed';
  if (code === 'FTPS_CERT_CHANGED') return 'cert-changed';
  if (code === 'FTPS_CERT_UNTRUSTED' || (problem && problem.certificate)) return 'cert-new';
  if (code === 'VERIFY_HOST' || code === 'NOT_TRUSTED' || (problem && Array.isArray(problem.hostKeys) && problem.hostKeys.length)) return 'hostkey-new';
  return 'connect-failed';
}

const ziviDifferenceStatuses = new Set(['local-only', 'remote-only', 'type-conflict', 'size-differs', 'time-differs', 'content-differs']);

function ziviDifferences(rows) {
  return (rows || []).filter((row) => row && ziviDifferenceStatuses.has(row.status)).length;
}
