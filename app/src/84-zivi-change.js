// Zivi's suggested change: a code block of an answer about an attached file,
// shown as a change in Compare text and saved through the engine. The page
// decides what the block replaces (the whole file, or the one place where its
// first and last lines are found), matching against the file as Zivi saw it;
// the engine saves only while the file still has the hash Zivi read, and
// never writes the mask or a line where a secret was hidden.

const ziviChangeMask = aiSecretMask;
let ziviChange = { busy: false, saving: false, secrets: false, shown: false };

function ziviChangeLines(text) {
  text = String(text || '');
  if (!text) return [];
  return (text.endsWith('\n') ? text.slice(0, -1) : text).split('\n');
}

function ziviChangeBlockLines(code) {
  const lines = String(code || '').replace(/\r\n?/g, '\n').split('\n');
  while (lines.length && lines[0].trim() === '') lines.shift();
  while (lines.length && lines[lines.length - 1].trim() === '') lines.pop();
  return lines;
}

// Where a block belongs: {whole}, a range {from, to} (1-based), or {error}.
function ziviChangeMatch(text, code, wholeAllowed) {
  const file = ziviChangeLines(text).map((line) => line.trim());
  const block = ziviChangeBlockLines(code).map((line) => line.trim());
  if (!block.length) return { error: 'empty' };
  const filled = file.filter((line) => line !== '');
  const fileFirst = filled.length ? filled[0] : null;
  const fileLast = filled.length ? filled[filled.length - 1] : null;
  const first = block[0];
  const last = block[block.length - 1];
  if (wholeAllowed && fileFirst === first && fileLast === last) return { whole: true };
  const wanted = new Set(block.filter((line) => line !== ''));
  const places = [];
  for (let i = 0; i < file.length; i += 1) {
    if (file[i] !== first) continue;
    let end = -1;
    if (block.length === 1) end = i;
    else {
      for (let j = i + 1; j < file.length && j - i < 2 * block.length + 20; j += 1) {
        if (file[j] === last) {
          end = j;
          break;
        }
      }
    }
    if (end < 0) continue;
    let score = 0;
    for (let k = i; k <= end; k += 1) if (wanted.has(file[k])) score += 1;
    places.push({ from: i + 1, to: end + 1, score });
  }
  places.sort((a, b) => b.score - a.score);
  if (places.length === 1 || (places.length > 1 && places[0].score > places[1].score)) {
    return { from: places[0].from, to: places[0].to };
  }
  if (wholeAllowed && file.length) {
    const most = block.length >= Math.ceil(file.length * 0.8);
    const much = block.length >= Math.ceil(file.length * 0.6) && [first, last].some((line) => line === fileFirst || line === fileLast);
    if (most || much) return { whole: true };
  }
  return { error: places.length > 1 ? 'ambiguous' : 'notFound' };
}

function ziviChangePropose(text, code, match) {
  const lines = ziviChangeLines(text);
  const block = ziviChangeBlockLines(code);
  const result = match.whole ? block : [...lines.slice(0, match.from - 1), ...block, ...lines.slice(match.to)];
  if (!result.length) return '';
  const ending = text === '' || String(text).endsWith('\n') ? '\n' : '';
  return result.join('\n') + ending;
}

function ziviChangeTouchesSecret(code, match, maskedLines) {
  if (String(code).includes(ziviChangeMask)) return true;
  if (match.whole) return false;
  return (maskedLines || []).some((line) => line >= match.from && line <= match.to);
}

// The page ---------------------------------------------------------------

// The file of the nearest earlier question that carried one.
function ziviChangeSourceFor(message) {
  const at = aiCloud.messages.indexOf(message);
  for (let i = at - 1; i >= 0; i -= 1) {
    const earlier = aiCloud.messages[i];
    if (earlier.role === 'user' && earlier.ziviSource) return earlier.ziviSource;
  }
  return null;
}

function ziviChangeDecorator(message) {
  if (message.role === 'user' || message.pending) return null;
  const source = ziviChangeSourceFor(message);
  if (!source) return null;
  return (code, index) => {
    if (!code.trim()) return null;
    const tools = element('div', null, 'zivi-change-tools');
    const button = element('button', t('zivichange.show'), 'zivi-change-button');
    button.type = 'button';
    button.dataset.keepFocus = `${aiCloud.messages.indexOf(message)}-${index}`;
    button.setAttribute('aria-label', t('zivichange.showFor', { name: source.name }));
    button.disabled = !!ziviChange.busy;
    button.addEventListener('click', () => ziviChangeStart(message, index, code, source, false));
    tools.append(button);
    const note = ziviChangeNoteNode(message, index);
    if (note) tools.append(note);
    return tools;
  };
}

function ziviChangeNoteNode(message, index) {
  const note = message.changeNotes && message.changeNotes[index];
  if (!note) return null;
  if (note.problem) {
    const box = element('div', null, 'problem-box zivi-change-note');
    box.setAttribute('role', 'alert');
    fillProblemBox(box, note.problem);
    return box;
  }
  const line = element('p', note.text, 'zivi-change-note');
  line.setAttribute('role', 'status');
  return line;
}

function ziviChangeNote(message, index, note) {
  message.changeNotes ||= {};
  if (note) message.changeNotes[index] = note;
  else delete message.changeNotes[index];
  aiCloudRenderMessage(message);
}

function ziviChangeFields(source) {
  const fields = { side: source.side, path: source.path, name: source.name };
  if (source.side === 'remote') {
    fields.profile = source.profile;
    if (source.connectionId) fields.connectionId = source.connectionId;
  }
  return fields;
}

const ziviChangeConflictCodes = new Set(['LOCAL_CHANGED', 'EDIT_CONFLICT']);

async function ziviChangeStart(message, index, code, source, reload) {
  if (ziviChange.busy) return;
  const name = source.name;
  ziviChange = { busy: true, saving: false, secrets: false, shown: false, message, index, source, block: code };
  ziviChangeNote(message, index, { text: t('zivichange.reading', { name }) });
  const done = (note) => {
    ziviChange.busy = false;
    ziviChangeNote(message, index, note);
  };
  const read = await request('zivi-change-read', ziviChangeFields(source), { quiet: true });
  if (read.error || !read.ziviChange) return done({ problem: read.error || { code: 'ZIVI_FILE_UNAVAILABLE', title: t('zivichange.failed') } });
  const original = read.ziviChange;
  if (reload) source.sha256 = original.sha256;
  if (!source.sha256 || original.sha256 !== source.sha256) return done({ text: t('zivichange.fileChanged', { name }) });
  const base = textField(original.masked) || textField(original.text);
  const match = ziviChangeMatch(base, code, !source.truncated);
  if (match.error) return done({ text: t(`zivichange.${match.error}`, { name }) });
  const proposed = ziviChangePropose(textField(original.text), code, match);
  if (proposed === textField(original.text)) return done({ text: t('zivichange.same', { name }) });
  const diff = await request('zivi-change-diff', { ...ziviChangeFields(source), expectSha256: source.sha256, text: proposed }, { quiet: true });
  if (diff.error && ziviChangeConflictCodes.has(diff.error.code)) return done({ text: t('zivichange.fileChanged', { name }) });
  if (diff.error || !diff.textDiff) return done({ problem: diff.error || { code: 'ZIVI_FILE_UNAVAILABLE', title: t('zivichange.failed') } });
  Object.assign(ziviChange, {
    original, proposed, match,
    secrets: ziviChangeTouchesSecret(code, match, original.maskedLines) || !!(diff.ziviChange && diff.ziviChange.secrets),
  });
  done(null);
  ziviChange.busy = true;
  ziviChangeShowDiff(diff.textDiff);
}

function ziviChangeMode(on) {
  for (const id of ['diff-download', 'diff-upload']) $(id).hidden = on;
  if (on && $('diff-zivi')) $('diff-zivi').hidden = true;
  document.querySelector('#diff-dialog .diff-hint').hidden = on;
  for (const id of ['diff-zivi-save', 'diff-zivi-cancel', 'diff-zivi-hint']) $(id).hidden = !on;
  if (!on) $('diff-zivi-secret').hidden = true;
  $('diff-dialog').dataset.zivi = on ? 'true' : 'false';
}

function ziviChangeOff() {
  ziviChangeMode(false);
}

function ziviChangeShowDiff(result) {
  if (textDiff.controller) textDiff.controller.abort();
  textDiff.controller = null;
  const { source, match } = ziviChange;
  textDiff.target = null;
  textDiff.returnFocus = false;
  textDiff.mode = readStored(diffModeKey) === 'unified' ? 'unified' : 'split';
  ziviChangeMode(true);
  ziviChange.shown = true;
  $('diff-title').textContent = t('zivichange.title', { name: source.name });
  $('diff-location').textContent = t(source.side === 'remote' ? 'zivichange.locationServer' : 'zivichange.locationLocal', { name: source.name });
  setDiffError(null);
  const dialog = $('diff-dialog');
  if (!dialog.open) dialog.showModal();
  showTextDiff(result);
  const counts = { added: result.added, removed: result.removed };
  $('diff-summary').textContent = match.whole ? t('zivichange.summaryWhole', counts)
    : t('zivichange.summaryRange', { ...counts, from: match.from, to: match.to });
  ziviChangeRender();
}

function ziviChangeRender() {
  $('diff-zivi-save').disabled = ziviChange.secrets || ziviChange.saving;
  $('diff-zivi-save').textContent = t(ziviChange.saving ? 'zivichange.saving' : 'html.save-change');
  $('diff-zivi-secret').hidden = !ziviChange.secrets;
  $('diff-zivi-secret').textContent = ziviChange.secrets ? t('zivichange.secrets') : '';
}

async function ziviChangeConflict(problem) {
  const where = problem.code === 'LOCAL_CHANGED' ? 'disk' : 'server';
  const wording = textConflictWording(where, problem);
  $('text-conflict-title').textContent = wording.title;
  $('text-conflict-text').textContent = t('zivichange.conflict');
  $('text-conflict-detail').textContent = wording.detail;
  $('text-conflict-detail').hidden = !wording.detail;
  const dialog = $('text-conflict-dialog');
  const overwrite = dialog.querySelector('button[value="overwrite"]');
  const keep = dialog.querySelector('button[value="keep"]');
  const keepText = keep.textContent;
  overwrite.hidden = true;
  keep.textContent = t('zivichange.back');
  const answer = await waitForDialog('text-conflict-dialog');
  overwrite.hidden = false;
  keep.textContent = keepText;
  return answer;
}

async function ziviChangeSave() {
  const { source, original, proposed, message, index } = ziviChange;
  if (!source || ziviChange.saving || ziviChange.secrets) return;
  ziviChange.saving = true;
  ziviChangeRender();
  const result = await request('zivi-apply-change', {
    ...ziviChangeFields(source), expectSha256: source.sha256, expectSize: original.size, expectModified: original.modified, text: proposed,
  });
  ziviChange.saving = false;
  ziviChangeRender();
  if (result.error) {
    if (result.error.code === 'ZIVI_CHANGE_SECRETS') {
      ziviChange.secrets = true;
      ziviChangeRender();
      $('diff-zivi-secret').focus();
    } else if (ziviChangeConflictCodes.has(result.error.code)) {
      const answer = await ziviChangeConflict(result.error);
      if (answer === 'reload') {
        const code = ziviChange.block;
        $('diff-dialog').close();
        ziviChangeStart(message, index, code, source, true);
      } else {
        $('diff-zivi-save').focus();
      }
    } else {
      setDiffError(result.error);
    }
    return;
  }
  const saved = result.ziviChange || {};
  if (saved.sha256) source.sha256 = saved.sha256;
  const text = t(source.side === 'remote' ? 'zivichange.savedServer' : 'zivichange.savedLocal', { name: source.name });
  $('diff-dialog').close();
  ziviChangeNote(message, index, { text });
  $('ai-live').textContent = text;
  const shown = panelListing(source.side);
  if (shown && shown.path === source.path) refreshFolder(source.side);
}

// Compare text closed while it showed a change: the mode ends and focus goes
// back to the block's button.
function ziviChangeClosed() {
  if (!ziviChange.shown) return;
  const { message, index } = ziviChange;
  ziviChange = { busy: false, saving: false, secrets: false, shown: false };
  ziviChangeMode(false);
  aiCloudRenderMessage(message);
  const key = `${aiCloud.messages.indexOf(message)}-${index}`;
  const button = [...document.querySelectorAll('#ai-messages [data-keep-focus]')].find((node) => node.dataset.keepFocus === key);
  if (button) button.focus();
}

function wireZiviChange() {
  $('diff-zivi-save').addEventListener('click', ziviChangeSave);
  $('diff-zivi-cancel').addEventListener('click', () => $('diff-dialog').close());
  $('diff-dialog').addEventListener('close', ziviChangeClosed);
}
