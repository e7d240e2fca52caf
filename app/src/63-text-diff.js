// Compare text: a file of this computer against the server file of the same
// name in the server panel's folder, side by side or unified. Only the rows
// on screen are in the document; "p" and "n" step from change to change;
// either file can be queued toward the other panel.

const diffModeKey = 'corvidel-diff-mode';
const diffRowFallback = 20;
const diffRowBuffer = 30;
const diffMinimumRows = 20;
const diffContextAbove = 3;
const diffTooltipLength = 80;
const diffMinus = '\u2212';

const textDiff = {
  target: null,
  result: null,
  rows: [],
  changes: [],
  current: -1,
  mode: 'split',
  controller: null,
  rowHeight: 0,
  drawn: [-1, -1],
  returnFocus: true,
};

// Name maps of listings, built once per listing.
const diffNameMaps = new WeakMap();

function listingByName(listing) {
  let names = diffNameMaps.get(listing);
  if (!names) {
    names = new Map();
    for (const entry of listing.entries) if (!names.has(String(entry.name))) names.set(String(entry.name), entry);
    diffNameMaps.set(listing, names);
  }
  return names;
}

// The entry of the same name in the other panel, when both are plain files
// and the server speaks SFTP.
function textDiffPartner(side, file) {
  if (!file || file.kind !== 'file' || file.link || !state.local || !state.remote || !sftpProfile(state.profile)) return null;
  const other = panelListing(otherSide(side));
  const partner = listingByName(other).get(String(file.name));
  return partner && partner.kind === 'file' && !partner.link ? partner : null;
}

function renderTextDiffAction(target) {
  $('item-diff').hidden = !!itemAction || !textDiffPartner(target.side, target.file);
}

// The "±" button of a comparison row that differs in size or time.
function addTextDiffButton(side, entry, item) {
  if (!textDiffPartner(side, entry)) return;
  const button = element('button', '±', 'diff-open');
  button.type = 'button';
  const label = t('diff.openFor', { name: String(entry.name) });
  button.title = label;
  button.setAttribute('aria-label', label);
  button.dataset.path = entry.path;
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    openTextDiff(side, entry, 'row');
  });
  item.append(button);
}

function eolName(name) {
  if (name === 'None') return t('diff.eol.None');
  if (name === 'Mixed') return t('diff.eol.Mixed');
  return String(name);
}

function setDiffError(problem) {
  const box = $('diff-error');
  box.replaceChildren();
  box.hidden = !problem;
  if (problem) box.append(diagnosis(problem, 'sftp'));
}

async function openTextDiff(side, file, from) {
  if (textDiff.controller) textDiff.controller.abort();
  const local = state.local;
  const remote = state.remote;
  if (!local || !remote || !file) return;
  const name = String(file.name);
  const target = { side, from, name, path: file.path, localPath: local.path, remotePath: remote.path,
    profile: state.profile, connectionId: state.connectionId };
  textDiff.target = target;
  textDiff.result = null;
  textDiff.mode = readStored(diffModeKey) === 'unified' ? 'unified' : 'split';
  textDiff.returnFocus = true;
  ziviChangeOff();
  if ($('item-dialog').open) $('item-dialog').close();
  $('diff-title').textContent = t('diff.title', { name });
  $('diff-location').textContent = t('diff.location', { local: local.path, remote: remote.path });
  $('diff-summary').textContent = t('diff.reading');
  $('diff-notice').hidden = true;
  setDiffError(null);
  setDiffRows([]);
  renderDiffControls();
  const dialog = $('diff-dialog');
  if (!dialog.open) dialog.showModal();
  $('diff-close').focus();

  const controller = new AbortController();
  textDiff.controller = controller;
  const fields = { path: local.path, name, kind: 'file', remotePath: remote.path, profile: target.profile };
  if (target.connectionId) fields.connectionId = target.connectionId;
  const answer = await request('text-diff', fields, { signal: controller.signal });
  if (controller.signal.aborted || textDiff.target !== target || !dialog.open) return;
  textDiff.controller = null;
  if (answer.error || !answer.textDiff) {
    $('diff-summary').textContent = '';
    setDiffError(answer.error || { title: t('err.unreachable.title'), next: t('err.unreachable.next') });
    return;
  }
  showTextDiff(answer.textDiff);
}

function showTextDiff(result) {
  textDiff.result = result;
  $('diff-summary').textContent = t('diff.summary', {
    added: result.added, removed: result.removed, local: result.localLines, remote: result.remoteLines,
  });
  let note = '';
  if (result.identical) note = t('diff.identical');
  else if (result.onlyLineEndings) note = t('diff.onlyLineEndings', { local: eolName(result.localEol), remote: eolName(result.remoteEol) });
  else if (result.tooDifferent) note = t('diff.tooDifferent');
  else if (result.onlyFinalNewline) note = t('diff.onlyFinalNewline');
  $('diff-notice').textContent = note;
  $('diff-notice').hidden = !note;
  rebuildTextDiff(0);
  if (textDiff.rows.length) $('diff-view').focus();
  else $('diff-close').focus();
}

// Rows: a header per hunk, one per common line, and the changes, each a run
// of removed lines and the added lines right after it, paired side by side
// or removed-then-added in the unified view.
function buildTextDiffRows(result, mode) {
  const rows = [];
  const changes = [];
  for (const hunk of result.hunks || []) {
    rows.push({ type: 'header', text: `@@ ${diffMinus}${hunk.localStart},${hunk.localCount} +${hunk.remoteStart},${hunk.remoteCount} @@` });
    const lines = hunk.lines || [];
    for (let i = 0; i < lines.length;) {
      if (lines[i].op === ' ') {
        rows.push({ type: 'common', left: lines[i], right: lines[i] });
        i += 1;
        continue;
      }
      const removed = [];
      const added = [];
      while (i < lines.length && lines[i].op === '-') removed.push(lines[i++]);
      while (i < lines.length && lines[i].op === '+') added.push(lines[i++]);
      changes.push(rows.length);
      if (mode === 'unified') {
        for (const line of removed) rows.push({ type: 'removed', line });
        for (const line of added) rows.push({ type: 'added', line });
      } else {
        for (let k = 0; k < Math.max(removed.length, added.length); k++) {
          rows.push({ type: 'change', left: removed[k] || null, right: added[k] || null });
        }
      }
    }
  }
  return { rows, changes };
}

function diffBreakMarker(line, fileEol) {
  if (!line.eol) return t('diff.noNewline');
  return line.eol !== fileEol ? line.eol : '';
}

// One side's cells of a line: number, sign, text and, for a changed line, its
// hidden label and a break that differs from the file's own.
function textDiffCells(line, kind, side) {
  const cells = [];
  const number = side === 'remote' ? line.remote : line.local;
  cells.push(element('span', number ? String(number) : '', 'diff-number'));
  cells.push(element('span', kind === 'removed' ? diffMinus : kind === 'added' ? '+' : '', 'diff-sign'));
  const text = element('span', String(line.text), 'diff-text');
  if (String(line.text).length > diffTooltipLength) text.title = String(line.text);
  if (kind !== 'common') {
    text.prepend(element('span', `${t(kind === 'added' ? 'diff.added' : 'diff.removed')}: `, 'sr-only'));
    const result = textDiff.result;
    const marker = diffBreakMarker(line, kind === 'added' ? result.remoteEol : result.localEol);
    if (marker) text.append(element('span', marker, 'diff-eol'));
  }
  cells.push(text);
  return cells;
}

function diffHalf(line, kind, side) {
  const half = element('div', null, `diff-half diff-${line ? kind : 'blank'}`);
  if (line) half.append(...textDiffCells(line, kind, side));
  return half;
}

function textDiffRow(row, index) {
  const node = element('div', null, `diff-row diff-row-${row.type}`);
  node.dataset.index = String(index);
  if (index === textDiff.changes[textDiff.current]) node.classList.add('current');
  if (row.type === 'header') {
    node.append(element('span', row.text, 'diff-header'));
  } else if (textDiff.mode === 'unified') {
    const line = row.line || row.left;
    const kind = row.type === 'common' ? 'common' : row.type;
    node.classList.add(`diff-${kind}`);
    node.append(element('span', line.local ? String(line.local) : '', 'diff-number'),
      element('span', line.remote ? String(line.remote) : '', 'diff-number'));
    node.append(...textDiffCells(line, kind, kind === 'added' ? 'remote' : 'local').slice(1));
  } else {
    const common = row.type === 'common';
    node.append(diffHalf(row.left, common ? 'common' : 'removed', 'local'),
      diffHalf(row.right, common ? 'common' : 'added', 'remote'));
  }
  return node;
}

function setDiffRows(rows, changes = []) {
  textDiff.rows = rows;
  textDiff.changes = changes;
  textDiff.drawn = [-1, -1];
  const view = $('diff-view');
  view.replaceChildren();
  view.hidden = !rows.length;
  if (!rows.length) return;
  const top = element('div', null, 'diff-spacer');
  const body = element('div', null, 'diff-rows');
  const bottom = element('div', null, 'diff-spacer');
  view.append(top, body, bottom);
  view.scrollTop = 0;
  renderTextDiffWindow();
}

function diffRowHeight() {
  if (!textDiff.rowHeight) {
    const first = $('diff-view').querySelector('.diff-row');
    const measured = first ? first.getBoundingClientRect().height : 0;
    if (measured > 0) textDiff.rowHeight = measured;
  }
  return textDiff.rowHeight || diffRowFallback;
}

function renderTextDiffWindow() {
  const view = $('diff-view');
  const rows = textDiff.rows;
  if (!rows.length || view.children.length < 3) return;
  const height = diffRowHeight();
  const onScreen = Math.max(diffMinimumRows, Math.ceil(view.clientHeight / height));
  const firstShown = Math.floor(view.scrollTop / height);
  const first = Math.max(0, firstShown - diffRowBuffer);
  const last = Math.min(rows.length, firstShown + onScreen + diffRowBuffer);
  if (first === textDiff.drawn[0] && last === textDiff.drawn[1]) return;
  textDiff.drawn = [first, last];
  const [top, body, bottom] = view.children;
  const drawn = [];
  for (let i = first; i < last; i++) drawn.push(textDiffRow(rows[i], i));
  body.replaceChildren(...drawn);
  top.style.height = `${first * height}px`;
  bottom.style.height = `${(rows.length - last) * height}px`;
  if (!textDiff.rowHeight && drawn.length) {
    // Measured once, from the first row laid out.
    const measured = drawn[0].getBoundingClientRect().height;
    if (measured > 0 && measured !== height) {
      textDiff.rowHeight = measured;
      textDiff.drawn = [-1, -1];
      renderTextDiffWindow();
    }
  }
}

function rebuildTextDiff(current) {
  const result = textDiff.result;
  const { rows, changes } = result ? buildTextDiffRows(result, textDiff.mode) : { rows: [], changes: [] };
  textDiff.current = changes.length ? Math.min(Math.max(current, 0), changes.length - 1) : -1;
  setDiffRows(rows, changes);
  renderDiffControls();
  if (textDiff.current >= 0) scrollToTextDiffChange();
}

function renderDiffControls() {
  const count = textDiff.changes.length;
  $('diff-position').textContent = count ? t('diff.position', { current: textDiff.current + 1, count }) : t('diff.noChanges');
  for (const id of ['diff-prev', 'diff-next']) $(id).disabled = !count;
  $('diff-split').setAttribute('aria-pressed', String(textDiff.mode === 'split'));
  $('diff-unified').setAttribute('aria-pressed', String(textDiff.mode === 'unified'));
  const result = textDiff.result;
  const usable = !!result && !result.identical;
  for (const id of ['diff-upload', 'diff-download']) $(id).disabled = !usable;
}

function scrollToTextDiffChange() {
  const view = $('diff-view');
  const row = textDiff.changes[textDiff.current];
  view.scrollTop = Math.max(0, row - diffContextAbove) * diffRowHeight();
  textDiff.drawn = [-1, -1];
  renderTextDiffWindow();
}

function goTextDiffChange(step) {
  const count = textDiff.changes.length;
  if (!count) return;
  textDiff.current = (textDiff.current + step + count) % count;
  scrollToTextDiffChange();
  renderDiffControls();
}

function setTextDiffMode(mode) {
  if (mode === textDiff.mode) return;
  textDiff.mode = mode;
  writeStored(diffModeKey, mode);
  rebuildTextDiff(textDiff.current);
  if (textDiff.current < 0) $('diff-view').scrollTop = 0;
}

// Queues the compared file toward the other panel, while both panels still
// show the compared folders and the source still lists it as a plain file.
function textDiffTransfer(direction) {
  const target = textDiff.target;
  const result = textDiff.result;
  if (!target || !result || result.identical) return;
  const from = direction === 'upload' ? 'local' : 'remote';
  const source = panelListing(from);
  const entry = source && listingByName(source).get(target.name);
  const same = state.local && state.remote && state.local.path === target.localPath
    && state.remote.path === target.remotePath && state.connectionId === target.connectionId;
  if (!same || !entry || entry.kind !== 'file' || entry.link || transferBlocked()) {
    setDiffError({ title: t('diff.moved.title'), next: t('diff.moved.next') });
    return;
  }
  textDiff.returnFocus = false;
  $('diff-dialog').close();
  transferItems(from, [entry], panelListing(otherSide(from)).path);
}

function closeTextDiff() {
  const dialog = $('diff-dialog');
  if (dialog.open) return;
  if (textDiff.controller) textDiff.controller.abort();
  textDiff.controller = null;
  setDiffRows([]);
  const target = textDiff.target;
  if (!target || !textDiff.returnFocus) return;
  const active = document.activeElement;
  if (active && active.closest && active.closest('dialog[open]')) return;
  const row = panelViews[target.side].rows.find((item) => item.dataset.path === target.path);
  const button = row && (row.querySelector(`.diff-open`) || row.querySelector('.file-actions'));
  if (button && !button.disabled) button.focus();
  else $(`${target.side}-filter`).focus();
}

function textDiffKey(event) {
  if (event.isComposing || event.ctrlKey || event.metaKey) return;
  const field = event.target && event.target.closest && event.target.closest('input, textarea, select, [contenteditable="true"]');
  if (event.altKey && !event.shiftKey && (event.key === 'ArrowUp' || event.key === 'ArrowDown')) {
    event.preventDefault();
    goTextDiffChange(event.key === 'ArrowUp' ? -1 : 1);
  } else if (!event.altKey && !event.shiftKey && !field && (event.key === 'p' || event.key === 'n')) {
    event.preventDefault();
    goTextDiffChange(event.key === 'p' ? -1 : 1);
  }
}

function wireTextDiff() {
  const dialog = $('diff-dialog');
  $('diff-close').addEventListener('click', () => dialog.close());
  $('diff-prev').addEventListener('click', () => goTextDiffChange(-1));
  $('diff-next').addEventListener('click', () => goTextDiffChange(1));
  $('diff-split').addEventListener('click', () => setTextDiffMode('split'));
  $('diff-unified').addEventListener('click', () => setTextDiffMode('unified'));
  $('diff-upload').addEventListener('click', () => textDiffTransfer('upload'));
  $('diff-download').addEventListener('click', () => textDiffTransfer('download'));
  $('diff-view').addEventListener('scroll', renderTextDiffWindow, { passive: true });
  $('item-diff').addEventListener('click', () => {
    if (itemTarget) openTextDiff(itemTarget.side, itemTarget.file, 'item');
  });
  dialog.addEventListener('keydown', textDiffKey);
  dialog.addEventListener('close', closeTextDiff);
}

registerFeature('text-diff', {
  wire: wireTextDiff,
});
