// The built-in editor: small UTF-8 text files of this computer edited in
// place, and server files through the local copy of their edit session,
// uploaded after each save. A file changed on disk or on the server since it
// was opened is never replaced without the user's answer.

const textEditLimit = 1048576;
const textScrollLines = 3;
const textLineHeight = 18;
const textOutdentSpaces = 4;

const textEditableNames = new Set(['dockerfile', 'makefile', 'gemfile', 'rakefile', 'procfile', 'vagrantfile',
  'jenkinsfile', 'readme', 'license', 'licence', 'changelog', 'authors', 'contributing', 'copying', 'notice', 'todo',
  'robots.txt']);
const textEditableExtensions = new Set(('txt text md markdown rst adoc html htm xhtml shtml css scss sass less js mjs '
  + 'cjs jsx ts tsx json jsonc json5 map xml xsl xslt svg rss atom yml yaml toml ini cfg conf config properties env '
  + 'htaccess htpasswd gitignore gitattributes editorconfig npmrc nvmrc babelrc eslintrc prettierrc browserslist php '
  + 'phtml inc py pyw rb erb pl pm sh bash zsh fish ps1 bat cmd go mod sum rs java kt kts groovy gradle scala c h cc '
  + 'cpp cxx hpp hh m mm cs vb swift dart lua r sql csv tsv log diff patch tex bib vue svelte astro twig tpl hbs '
  + 'mustache liquid njk ejs pug haml lock tf hcl graphql gql proto srt vtt ics vcf nginx service desktop example '
  + 'sample dist').split(' '));

// The editor's state. `target`: side, name, folder path, profile and
// connection id of the file; `doc`: the document as last read or saved;
// `session`: the edit session of a server file; `saved`: the text as last
// saved; `pending`: a server copy saved but not uploaded; `saving`: the state
// text while a save or an upload runs.
const textEditor = {
  target: null, doc: null, session: null, startedHere: false, saved: '', pending: false, saving: '', lineCount: 0,
  findOpen: false, asking: false,
};

function textEditable(target) {
  const file = target.file;
  if (file.kind !== 'file' || file.link) return false;
  if (target.side === 'remote' && !target.profile) return false;
  if (file.sizeKnown !== false && Number(file.size) > textEditLimit) return false;
  const name = String(file.name).toLowerCase();
  if (textEditableNames.has(name)) return true;
  const dot = name.lastIndexOf('.');
  return dot >= 0 && dot < name.length - 1 && textEditableExtensions.has(name.slice(dot + 1));
}

function renderEditAction(target) {
  const button = $('item-text-edit');
  button.hidden = !!itemAction || !textEditable(target);
  button.textContent = t('common.edit');
}

function textTargetOf(item) {
  return { side: item.side, name: String(item.file.name), path: item.path, profile: item.profile, connectionId: item.connectionId };
}

async function textEditItem() {
  const item = itemTarget;
  const button = $('item-text-edit');
  if (!item || button.hidden || button.disabled || textEditor.target) return;
  const target = textTargetOf(item);
  button.disabled = true;
  button.textContent = t(target.side === 'remote' ? 'edit.downloading' : 'text.opening');
  clearItemError();
  const opened = await readTextTarget(target);
  button.disabled = false;
  button.textContent = t('common.edit');
  if (opened.notice) notice(opened.notice);
  if (opened.error) {
    if ($('item-dialog').open && itemTarget === item) showItemError(opened.error);
    else notice(opened.error);
    return;
  }
  $('item-dialog').close();
  showTextEditor(target, opened);
}

// Reads a file for the editor: a local file in place, a server file through
// an edit session (an existing one for the same file is reused). A session
// started here is closed again when its copy cannot be read.
async function readTextTarget(target) {
  if (target.side === 'local') {
    const read = await request('local-text-read', { path: target.path, name: target.name });
    if (read.error) return { error: read.error };
    return { doc: read.textDoc, session: null, startedHere: false };
  }
  const fields = { profile: target.profile, path: target.path, name: target.name, kind: 'file' };
  if (target.connectionId) fields.connectionId = target.connectionId;
  const started = await request('edit-start', fields);
  if (started.error) return { error: started.error };
  const id = started.edit.id;
  const known = edits.list.some((session) => session.id === id);
  mergeEdit(started.edit);
  renderEdits();
  scheduleEditPoll();
  const read = await request('edit-read', { id });
  if (read.error) {
    if (!known) await endEditSession(id);
    return { error: read.error, notice: started.notice };
  }
  mergeEdit(read.edit);
  renderEdits();
  return { doc: read.textDoc, session: read.edit, startedHere: !known, notice: started.notice };
}

function showTextEditor(target, opened) {
  Object.assign(textEditor, {
    target, doc: opened.doc, session: opened.session, startedHere: opened.startedHere, saved: opened.doc.text,
    pending: !!(opened.session && opened.session.changed), saving: '', lineCount: -1,
  });
  $('text-editor-title').textContent = target.name;
  $('text-editor-location').textContent = opened.session
    ? t('text.locServer', { host: opened.session.host, path: opened.session.path })
    : t('preview.locLocal', { path: target.path });
  const area = $('text-area');
  area.value = opened.doc.text;
  area.readOnly = !!opened.doc.readOnly;
  setTextError(null);
  closeTextFind(false);
  const dialog = $('text-editor-dialog');
  if (!dialog.open) dialog.showModal();
  area.focus();
  area.setSelectionRange(0, 0);
  area.scrollTop = 0;
  area.scrollLeft = 0;
  renderTextEditor();
}

// After a failed reload the editor keeps the text but no longer belongs to
// a file: nothing can be saved from it.
function detachTextEditor(problem) {
  Object.assign(textEditor, { target: null, doc: null, session: null, startedHere: false, pending: false });
  $('text-area').readOnly = true;
  setTextError(problem);
  renderTextEditor();
}

function setTextError(problem) {
  const remote = textEditor.session || (textEditor.target && textEditor.target.side === 'remote');
  fillProblemBox($('text-editor-error'), problem, remote ? visibleProtocol() : 'local');
}

function textDirty() {
  return !!textEditor.doc && ($('text-area').value !== textEditor.saved || textEditor.pending);
}

function countLines(text) {
  let count = 1;
  for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) count += 1;
  return count;
}

function drawGutter(lines) {
  const numbers = new Array(lines);
  for (let i = 0; i < lines; i += 1) numbers[i] = i + 1;
  const gutter = $('text-gutter');
  gutter.textContent = numbers.join('\n');
  gutter.scrollTop = $('text-area').scrollTop;
}

function renderTextEditor() {
  const area = $('text-area');
  const text = area.value;
  const lines = countLines(text);
  if (lines !== textEditor.lineCount) {
    textEditor.lineCount = lines;
    drawGutter(lines);
  }
  const caret = area.selectionDirection === 'backward' ? area.selectionStart : area.selectionEnd;
  const lineStart = text.lastIndexOf('\n', caret - 1) + 1;
  const line = countLines(text.slice(0, lineStart));
  const column = [...text.slice(lineStart, caret)].length + 1;
  $('text-position').textContent = t('text.position', { line, column });
  const doc = textEditor.doc;
  $('text-encoding').textContent = doc && doc.bom ? t('text.bom') : t('text.utf8');
  $('text-eol').textContent = !doc ? '' : doc.mixed ? t('text.mixed', { eol: doc.lineEnding }) : doc.lineEnding;
  let stateText = textEditor.saving;
  if (!stateText && doc && doc.readOnly) stateText = t('text.readOnly');
  else if (!stateText && textEditor.pending) stateText = t('text.savedLocally');
  $('text-state').textContent = stateText;
  $('text-unsaved').hidden = !textDirty();
  const save = $('text-editor-save');
  save.disabled = !doc || !!textEditor.saving || !!doc.readOnly;
  save.textContent = textEditor.session ? t('text.saveUpload') : t('common.save');
  $('text-editor-close').disabled = !!textEditor.saving;
}

function setTextSaving(text) {
  textEditor.saving = text;
  renderTextEditor();
}

// Saving ----------------------------------------------------------------------

async function saveTextEditor() {
  const ed = textEditor;
  if (!ed.doc || ed.saving || ed.asking || ed.doc.readOnly) return;
  await writeTextCopy(false);
}

async function writeTextCopy(force) {
  const ed = textEditor;
  const doc = ed.doc;
  const session = ed.session;
  const text = $('text-area').value;
  const fields = {
    text, bom: !!doc.bom, lineEnding: doc.lineEnding, expectModified: doc.modified, expectSize: doc.size,
    expectSha256: doc.sha256, force,
  };
  let action = 'local-text-write';
  if (session) {
    action = 'edit-write';
    fields.id = session.id;
    // Marked before the write: the Editing panel's automatic upload must
    // not start on the copy this save is about to upload itself.
    edits.marks.set(session.id, { kind: 'uploading' });
    renderEdits();
  } else {
    fields.path = ed.target.path;
    fields.name = ed.target.name;
  }
  setTextError(null);
  setTextSaving(t('text.saving'));
  const result = await request(action, fields);
  setTextSaving('');
  if (result.error) {
    if (session) {
      edits.marks.delete(session.id);
      renderEdits();
    }
    if (result.error.code === 'LOCAL_CHANGED') await resolveTextConflict('disk', result.error);
    else setTextError(result.error);
    return;
  }
  Object.assign(doc, { size: result.textDoc.size, modified: result.textDoc.modified, sha256: result.textDoc.sha256 });
  ed.saved = text;
  if (!session) {
    renderTextEditor();
    return;
  }
  mergeEdit(result.edit);
  ed.session = result.edit;
  ed.pending = true;
  renderTextEditor();
  await uploadTextCopy(false);
}

async function uploadTextCopy(force) {
  const ed = textEditor;
  const session = ed.session;
  if (!session) return;
  edits.marks.set(session.id, { kind: 'uploading' });
  renderEdits();
  setTextError(null);
  setTextSaving(t('edit.uploading'));
  const fields = { id: session.id, force };
  if (session.connectionId) fields.connectionId = session.connectionId;
  const result = await request('edit-upload', fields);
  setTextSaving('');
  if (result.error && result.error.code === 'EDIT_CONFLICT') {
    // The panel shows the conflict too, and its automatic upload leaves it.
    edits.marks.set(session.id, { kind: 'conflict', conflict: result.error.conflict || {} });
    renderEdits();
    await resolveTextConflict('server', result.error);
    return;
  }
  if (result.error) {
    edits.marks.set(session.id, { kind: 'failed' });
    renderEdits();
    setTextError(result.error);
    return;
  }
  edits.marks.delete(session.id);
  mergeEdit(result.edit);
  renderEdits();
  ed.session = result.edit;
  ed.pending = false;
  renderTextEditor();
}

// Conflicts ----------------------------------------------------------------------

// Times on disk come in Unix microseconds, on the server in Unix seconds.
function conflictTime(value, micro) {
  if (!value) return t('edit.unknownTime');
  return new Date(micro ? value / 1000 : value * 1000).toLocaleString(locale());
}

function textConflictWording(where, problem) {
  const disk = where === 'disk';
  const c = (disk ? problem.changed : problem.conflict) || {};
  const title = t(disk ? 'text.changedDisk' : 'text.changedServer');
  const text = t(c.missing ? 'text.deletedSince' : 'text.overwriteHint');
  const detail = c.missing ? '' : t('text.conflictDetail', {
    opened: conflictTime(c.openedModified, disk), openedSize: formatSize(c.openedSize || 0),
    current: conflictTime(c.currentModified, disk), currentSize: formatSize(c.currentSize || 0),
  });
  return { title, text, detail };
}

async function resolveTextConflict(where, problem) {
  const ed = textEditor;
  const wording = textConflictWording(where, problem);
  $('text-conflict-title').textContent = wording.title;
  $('text-conflict-text').textContent = wording.text;
  $('text-conflict-detail').textContent = wording.detail;
  $('text-conflict-detail').hidden = !wording.detail;
  ed.asking = true;
  const answer = await waitForDialog('text-conflict-dialog');
  ed.asking = false;
  if (answer === 'overwrite') {
    if (where === 'disk') await writeTextCopy(true);
    else await uploadTextCopy(true);
  } else if (answer === 'reload') {
    await reloadTextEditor(where);
  } else {
    $('text-area').focus();
  }
}

async function reloadTextEditor(where) {
  const ed = textEditor;
  const target = ed.target;
  if (!target) return;
  if (ed.session && where === 'server') {
    const id = ed.session.id;
    const error = await endEditSession(id);
    if (error) {
      setTextError(error);
      return;
    }
    ed.session = null;
    const opened = await readTextTarget(target);
    if (opened.notice) notice(opened.notice);
    if (opened.error) detachTextEditor(opened.error);
    else showTextEditor(target, opened);
    return;
  }
  if (ed.session) {
    const read = await request('edit-read', { id: ed.session.id });
    if (read.error) {
      setTextError(read.error);
      return;
    }
    mergeEdit(read.edit);
    renderEdits();
    showTextEditor(target, { doc: read.textDoc, session: read.edit, startedHere: ed.startedHere });
    return;
  }
  const opened = await readTextTarget(target);
  if (opened.error) setTextError(opened.error);
  else showTextEditor(target, opened);
}

// Closing ------------------------------------------------------------------------

async function closeTextEditor() {
  const ed = textEditor;
  if (ed.saving || ed.asking) return;
  if (textDirty()) {
    const key = ed.session ? 'text.closeRemote' : 'text.closeLocal';
    $('text-close-text').textContent = t(key, { name: ed.target.name });
    ed.asking = true;
    const answer = await waitForDialog('text-close-dialog');
    ed.asking = false;
    if (answer !== 'discard') {
      $('text-area').focus();
      return;
    }
  }
  const session = ed.session;
  const started = ed.startedHere;
  Object.assign(textEditor, { target: null, doc: null, session: null, startedHere: false, saved: '', pending: false });
  $('text-area').value = '';
  $('text-editor-dialog').close();
  if (session && started) {
    const error = await endEditSession(session.id);
    if (error) notice(error);
  }
}

// Find and replace ---------------------------------------------------------------

// Lower case of the same length, so that positions in it are positions in
// the text (a letter whose lower case is longer stays as it is).
function foldText(text) {
  const lower = text.toLowerCase();
  if (lower.length === text.length) return lower;
  return text.replace(/[^]/gu, (c) => {
    const folded = c.toLowerCase();
    return folded.length === c.length ? folded : c;
  });
}

function textMatches(text, query) {
  if (!query) return [];
  const haystack = foldText(text);
  const needle = foldText(query);
  const found = [];
  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + needle.length)) found.push(at);
  return found;
}

function openTextFind(replace) {
  const ed = textEditor;
  ed.findOpen = true;
  $('text-find').hidden = false;
  if (replace) $('text-replace-row').hidden = false;
  const area = $('text-area');
  const selected = area.value.slice(area.selectionStart, area.selectionEnd);
  const query = $('text-find-query');
  if (selected && !selected.includes('\n')) query.value = selected;
  query.focus();
  query.select();
  showFindStatus();
}

function closeTextFind(focusText = true) {
  textEditor.findOpen = false;
  $('text-find').hidden = true;
  $('text-replace-row').hidden = true;
  $('text-find-status').textContent = '';
  if (focusText) $('text-area').focus();
  renderFindMark();
}

// The status for the current selection: its place among the matches, or how
// many there are.
function showFindStatus() {
  const area = $('text-area');
  const query = $('text-find-query').value;
  const matches = textMatches(area.value, query);
  const status = $('text-find-status');
  if (!query) status.textContent = '';
  else if (!matches.length) status.textContent = t('palette.noResults');
  else {
    const at = matches.indexOf(area.selectionStart);
    const exact = at >= 0 && area.selectionEnd - area.selectionStart === query.length;
    status.textContent = exact ? t('text.findPosition', { current: at + 1, total: matches.length })
      : t('text.found', { count: matches.length });
  }
  renderFindMark();
}

// Finds the next (1) or previous (-1) match from the selection, or (0) the
// first one from the selection's start; the search wraps around.
function findText(direction) {
  const area = $('text-area');
  const query = $('text-find-query').value;
  const matches = textMatches(area.value, query);
  if (!matches.length) {
    showFindStatus();
    return;
  }
  let index;
  if (direction < 0) {
    index = matches.findLastIndex((at) => at < area.selectionStart);
    if (index < 0) index = matches.length - 1;
  } else {
    const from = direction === 0 ? area.selectionStart : area.selectionEnd;
    index = matches.findIndex((at) => at >= from);
    if (index < 0) index = 0;
  }
  const at = matches[index];
  area.setSelectionRange(at, at + query.length);
  scrollTextTo(at, query.length);
  renderTextEditor();
  renderFindMark();
  $('text-find-status').textContent = t('text.findPosition', { current: index + 1, total: matches.length });
}

// The width of a piece of one line as the text area draws it.
let textMeasure = null;
function textRunWidth(area, text) {
  const style = getComputedStyle(area);
  textMeasure ||= document.createElement('canvas').getContext('2d');
  textMeasure.font = style.font;
  return textMeasure.measureText(text.replaceAll('\t', ' '.repeat(Number(style.tabSize) || 8))).width;
}

// Where the text from `offset` lies in the area's scrolled content, in pixels.
function textPlace(area, offset, length) {
  const style = getComputedStyle(area);
  const height = parseFloat(style.lineHeight) || textLineHeight;
  const before = area.value.slice(0, offset);
  const top = (parseFloat(style.paddingTop) || 0) + (countLines(before) - 1) * height;
  const left = (parseFloat(style.paddingLeft) || 0) + textRunWidth(area, before.slice(before.lastIndexOf('\n') + 1));
  return { top, left, height, width: textRunWidth(area, area.value.slice(offset, offset + length)) };
}

// The browser paints no selection in a text area without the focus: while
// the user types in the find box, a mark of our own shows the match.
function renderFindMark() {
  const area = $('text-area');
  let mark = document.getElementById('text-find-mark');
  if (!mark) {
    mark = element('span', null, 'text-find-mark');
    mark.id = 'text-find-mark';
    mark.setAttribute('aria-hidden', 'true');
    area.after(mark);
  }
  const length = area.selectionEnd - area.selectionStart;
  const query = $('text-find-query').value;
  const matched = textEditor.findOpen && length > 0 && length === query.length && document.activeElement !== area
    && textMatches(area.value, query).includes(area.selectionStart);
  const place = matched ? textPlace(area, area.selectionStart, length) : null;
  const x = place && place.left - area.scrollLeft;
  const y = place && place.top - area.scrollTop;
  mark.hidden = !place || x + place.width < 0 || x > area.clientWidth || y + place.height < 0 || y > area.clientHeight;
  if (mark.hidden) return;
  mark.style.left = `${area.offsetLeft + x}px`;
  mark.style.top = `${area.offsetTop + y}px`;
  mark.style.width = `${place.width}px`;
  mark.style.height = `${place.height}px`;
}

// Brings the text from `offset` (`length` characters) into the area's view.
// The area never wraps, so a match far along its line moves the view
// sideways too. The browser does neither while the focus is in the find box.
function scrollTextTo(offset, length = 0) {
  const area = $('text-area');
  const { top, left, height, width } = textPlace(area, offset, length);
  if (top < area.scrollTop || top + height > area.scrollTop + area.clientHeight) {
    area.scrollTop = Math.max(0, top - textScrollLines * height);
  }
  if (left < area.scrollLeft || left + width > area.scrollLeft + area.clientWidth) {
    area.scrollLeft = Math.max(0, left - area.clientWidth / 3);
  }
}

function replaceText() {
  const area = $('text-area');
  if (area.readOnly) return;
  const query = $('text-find-query').value;
  const matches = textMatches(area.value, query);
  const start = area.selectionStart;
  if (matches.includes(start) && area.selectionEnd - start === query.length) {
    applyTextEdit(start, area.selectionEnd, $('text-replace-query').value);
  }
  findText(1);
}

function replaceAllText() {
  const area = $('text-area');
  if (area.readOnly) return;
  const query = $('text-find-query').value;
  const text = area.value;
  const matches = textMatches(text, query);
  if (!matches.length) {
    showFindStatus();
    return;
  }
  const replacement = $('text-replace-query').value;
  const first = matches[0];
  const end = matches[matches.length - 1] + query.length;
  let joined = '';
  let at = first;
  for (const match of matches) {
    joined += text.slice(at, match) + replacement;
    at = match + query.length;
  }
  // One edit from the first match to the end of the last: one undo step.
  applyTextEdit(first, end, joined);
  $('text-find-status').textContent = t('text.replaced', { count: matches.length });
}

// Replaces a range through the browser's undoable editing, else directly.
function applyTextEdit(start, end, text, select = null) {
  const area = $('text-area');
  const focused = document.activeElement;
  area.focus();
  area.setSelectionRange(start, end);
  let done = false;
  try {
    done = document.execCommand(text ? 'insertText' : 'delete', false, text);
  } catch {
    done = false;
  }
  if (!done) area.setRangeText(text, start, end, 'end');
  if (select) area.setSelectionRange(select[0], select[1]);
  if (focused && focused !== area && textEditor.findOpen) focused.focus();
  renderTextEditor();
}

// Tab and Shift+Tab: a tab for a selection inside one line; a tab at the
// start of every line of a selection across lines; Shift+Tab takes one tab,
// else up to four spaces, off every line touched.
function textIndent(outdent) {
  const area = $('text-area');
  if (area.readOnly) return;
  const text = area.value;
  const start = area.selectionStart;
  const end = area.selectionEnd;
  const across = text.slice(start, end).includes('\n');
  if (!outdent && !across) {
    applyTextEdit(start, end, '\t');
    return;
  }
  const first = text.lastIndexOf('\n', start - 1) + 1;
  // A selection that ends at the start of a line leaves that line alone.
  const last = end > start && text[end - 1] === '\n' ? end - 1 : end;
  let blockEnd = text.indexOf('\n', last);
  if (blockEnd < 0) blockEnd = text.length;
  const spaces = new RegExp(`^ {1,${textOutdentSpaces}}`);
  const lines = text.slice(first, blockEnd).split('\n')
    .map((line) => (outdent ? (line.startsWith('\t') ? line.slice(1) : line.replace(spaces, '')) : '\t' + line));
  const block = lines.join('\n');
  if (block === text.slice(first, blockEnd)) return;
  applyTextEdit(first, blockEnd, block, across ? [first, first + block.length] : null);
}

// Keys --------------------------------------------------------------------------

function textEditorKey(event) {
  if (event.isComposing || textEditor.asking) return;
  const command = event.metaKey || event.ctrlKey;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  if (key === 'Escape') {
    // Handled here, not left to the dialog's cancel, which the browser may
    // skip after a refused one.
    event.preventDefault();
    if (textEditor.findOpen && $('text-find').contains(event.target)) closeTextFind();
    else closeTextEditor();
  } else if (command && key === 's' && !event.altKey) {
    event.preventDefault();
    saveTextEditor();
  } else if (command && (key === 'f' || event.code === 'KeyF')) {
    event.preventDefault();
    openTextFind(event.altKey);
  } else if (command && key === 'g' && !event.altKey) {
    event.preventDefault();
    if (!textEditor.findOpen) openTextFind(false);
    findText(event.shiftKey ? -1 : 1);
  } else if (key === 'Tab' && !command && !event.altKey && event.target === $('text-area')) {
    event.preventDefault();
    textIndent(event.shiftKey);
  }
}

function findQueryKey(event) {
  if (event.key !== 'Enter') return;
  event.preventDefault();
  findText(event.shiftKey ? -1 : 1);
}

function replaceQueryKey(event) {
  if (event.key !== 'Enter') return;
  event.preventDefault();
  replaceText();
}

function wireTextEditor() {
  const dialog = $('text-editor-dialog');
  const area = $('text-area');
  $('item-text-edit').addEventListener('click', textEditItem);
  $('text-editor-save').addEventListener('click', saveTextEditor);
  $('text-editor-close').addEventListener('click', closeTextEditor);
  dialog.addEventListener('keydown', textEditorKey);
  // Escape asks as Close does (textEditorKey); inside the find bar it only
  // closes the bar.
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    closeTextEditor();
  });
  area.addEventListener('input', renderTextEditor);
  for (const name of ['keyup', 'click', 'select']) area.addEventListener(name, renderTextEditor);
  area.addEventListener('scroll', () => {
    $('text-gutter').scrollTop = area.scrollTop;
    renderFindMark();
  });
  for (const name of ['focus', 'blur', 'input']) area.addEventListener(name, renderFindMark);
  const query = $('text-find-query');
  query.addEventListener('keydown', findQueryKey);
  query.addEventListener('input', () => findText(0));
  $('text-replace-query').addEventListener('keydown', replaceQueryKey);
  $('text-find-next').addEventListener('click', () => findText(1));
  $('text-find-prev').addEventListener('click', () => findText(-1));
  $('text-replace').addEventListener('click', replaceText);
  $('text-replace-all').addEventListener('click', replaceAllText);
  $('text-find-done').addEventListener('click', () => closeTextFind());
  window.addEventListener('beforeunload', (event) => {
    if (!dialog.open || !textDirty()) return;
    event.preventDefault();
    event.returnValue = '';
  });
}

registerFeature('text-editor', {
  wire: wireTextEditor,
});
