// Ask Zivi about a file: the card "What Zivi sees" in the assistant panel.
// The engine reads and masks the file; the card shows exactly the text that
// would leave this computer. Send prepares the file once more and sends only
// when the text is the one shown; the file's place and hash stay in memory
// for a suggested change.

const ziviFile = { target: null, prepared: null, problem: null, attached: null, sequence: 0, sending: false, notice: '' };
const ziviFileQuestionLimit = 2000;
const ziviKnownBinary = /\.(?:png|jpe?g|gif|webp|bmp|ico|icns|tiff?|psd|pdf|zip|gz|tgz|bz2|xz|7z|rar|jar|war|dmg|iso|exe|dll|so|dylib|bin|class|o|a|wasm|woff2?|ttf|otf|eot|mp[34]|m4a|mov|avi|mkv|webm|wav|flac|ogg|sqlite3?|db)$/i;
const ziviBlockReasons = new Set(['env', 'private-key', 'certificate-store', 'ssh-key', 'netrc', 'npmrc', 'credentials']);

// A link is read at its resolved target, never through the link itself: the
// target's folder and name are what the engine reads, masks and blocks by.
function ziviFilePlace(folder, file) {
  if (file.link) return splitTarget(file.target);
  return { path: folder, name: String(file.name) };
}

function ziviFileAvailable(side, file, profile) {
  if (!file || file.kind !== 'file' || (file.link && !file.target)) return false;
  if (ziviKnownBinary.test(ziviFilePlace('', file).name)) return false;
  if (side === 'local') return true;
  return side === 'remote' && !!profile && (profile.protocol || 'sftp') === 'sftp';
}

function renderZiviFileAction(target) {
  $('item-zivi').hidden = !!itemAction || !ziviFileAvailable(target.side, target.file, target.profile);
}

function ziviFileFields(target) {
  const fields = { side: target.side, path: target.path, name: target.name, kind: 'file' };
  if (target.range) fields.range = target.range;
  if (target.side === 'remote') {
    fields.profile = target.profile;
    if (target.connectionId) fields.connectionId = target.connectionId;
  }
  return fields;
}

function ziviFileTarget(side, path, name, { profile = null, connectionId = '', range = null, from = 'item', back = null } = {}) {
  return { side, path, name: String(name), profile, connectionId, range, from, back };
}

function ziviFileFromItem() {
  const target = itemTarget;
  if (!target) return;
  $('item-dialog').close();
  // The dialog gave focus back to the file's row, where it returns later.
  const back = document.activeElement;
  const place = ziviFilePlace(target.path, target.file);
  ziviFileAsk(ziviFileTarget(target.side, place.path, place.name,
    { profile: target.profile, connectionId: target.connectionId, from: 'item', back }));
}

// The editor asks about the selected lines (a final line break inside the
// selection does not count), or without a selection about the saved file.
function ziviFileFromEditor() {
  const target = textEditor.target;
  if (!target || !ziviFileAvailable(target.side, { kind: 'file', name: target.name }, target.profile)) return;
  const area = $('text-area');
  const text = area.value;
  let range = null;
  if (area.selectionEnd > area.selectionStart) {
    let end = area.selectionEnd;
    if (text[end - 1] === '\n' && end - 1 > area.selectionStart) end -= 1;
    const lineOf = (at) => text.slice(0, at).split('\n').length;
    range = { from: lineOf(area.selectionStart), to: lineOf(end) };
  }
  ziviFileAsk(ziviFileTarget(target.side, target.path, target.name,
    { profile: target.profile, connectionId: target.connectionId, range, from: 'editor', back: $('text-editor-zivi') }));
}

// Compare text asks about the file on the side it was opened from.
function ziviFileFromDiff() {
  const target = textDiff.target;
  if (!target) return;
  const side = target.side === 'remote' ? 'remote' : 'local';
  ziviFileAsk(ziviFileTarget(side, side === 'local' ? target.localPath : target.remotePath, target.name,
    { profile: target.profile, connectionId: target.connectionId, from: 'diff', back: null }));
}

function renderZiviFileEntryPoints() {
  const editor = textEditor.target;
  $('text-editor-zivi').hidden = !editor || !ziviFileAvailable(editor.side, { kind: 'file', name: editor.name }, editor.profile);
  const diff = textDiff.target;
  const diffSide = diff && diff.side === 'remote' ? 'remote' : 'local';
  $('diff-zivi').hidden = !diff || $('diff-dialog').dataset.zivi === 'true'
    || !ziviFileAvailable(diffSide, { kind: 'file', name: diff.name }, diff.profile);
}

function ziviLineTotal(text) {
  if (!text) return 0;
  const body = text.endsWith('\n') ? text.slice(0, -1) : text;
  return body.split('\n').length;
}

// Opens the panel on the hosted chat and shows the card while the file is read.
async function ziviFileAsk(target) {
  if (openAI(null, visibleProtocol()) === false) return;
  if (target.back) aiPanelReturn = target.back;
  if (typeof ziviView === 'function') ziviView('chat');
  if (aiSource() !== 'cloud') aiCloudChoose('cloud');
  ziviFile.target = target;
  ziviFile.prepared = null;
  ziviFile.problem = null;
  ziviFile.notice = '';
  ziviFile.sending = false;
  ziviFileRender();
  $('zivi-file').focus();
  const sequence = ++ziviFile.sequence;
  const result = await request('zivi-file-prepare', ziviFileFields(target), { quiet: true });
  if (sequence !== ziviFile.sequence) return;
  ziviFileTake(result);
  ziviFileRender();
  const question = $('zivi-file-question');
  if (question) question.focus();
}

function ziviFileTake(result) {
  if (result.error || !result.ziviFile) {
    ziviFile.prepared = null;
    ziviFile.problem = result.error || { code: 'ZIVI_FILE_UNAVAILABLE', title: t('zivifile.failed') };
  } else {
    ziviFile.prepared = result.ziviFile;
    ziviFile.problem = null;
  }
}

function ziviFileClose() {
  ziviFile.sequence += 1;
  ziviFile.target = null;
  ziviFile.prepared = null;
  ziviFile.problem = null;
  ziviFile.sending = false;
  ziviFileRender();
  aiPanelFocus($('ai-question'));
  if (!$('ai-panel').contains(document.activeElement) && aiPanelShown()) $('ai-question').focus();
}

// The hidden secrets by kind, in order of first appearance, with at most six
// distinct line numbers each.
function ziviFileSecrets(findings) {
  const kinds = new Map();
  for (const finding of findings || []) {
    if (!finding || typeof finding.type !== 'string') continue;
    if (!kinds.has(finding.type)) kinds.set(finding.type, []);
    const lines = kinds.get(finding.type);
    if (!lines.includes(finding.line)) lines.push(finding.line);
  }
  return [...kinds].map(([type, lines]) => {
    const name = t(`zivifile.type.${type}`) === `zivifile.type.${type}` ? t('zivifile.type.secret') : t(`zivifile.type.${type}`);
    const shown = lines.slice(0, 6).join(', ') + (lines.length > 6 ? ' …' : '');
    return t('zivifile.secretLines', { name, lines: shown, count: lines.length });
  });
}

// The text exactly as it is sent; runs of four or more bullets are marked.
function ziviFilePreview(text) {
  const pre = element('pre', null, 'zivi-file-text');
  pre.setAttribute('aria-label', t('zivifile.previewLabel'));
  let last = 0;
  for (const match of text.matchAll(/•{4,}/g)) {
    if (match.index > last) pre.append(document.createTextNode(text.slice(last, match.index)));
    pre.append(element('mark', match[0]));
    last = match.index + match[0].length;
  }
  if (last < text.length) pre.append(document.createTextNode(text.slice(last)));
  return pre;
}

function ziviFileButton(text, className, action) {
  const button = element('button', text, className);
  button.type = 'button';
  button.addEventListener('click', action);
  return button;
}

function ziviFileRender() {
  const card = $('zivi-file');
  card.replaceChildren();
  const target = ziviFile.target;
  card.hidden = !target;
  $('ai-form').hidden = !!target;
  if (!target) return;
  card.tabIndex = -1;
  const prepared = ziviFile.prepared;
  if (ziviFile.problem) {
    card.dataset.state = 'problem';
    card.append(element('h3', t('zivifile.title')));
    const box = element('div', null, 'problem-box');
    box.setAttribute('role', 'alert');
    fillProblemBox(box, ziviFile.problem);
    card.append(box, ziviFileButton(t('html.close'), '', ziviFileClose));
    return;
  }
  if (!prepared) {
    card.dataset.state = 'reading';
    card.append(element('h3', t('zivifile.title')), element('p', t('zivifile.reading', { name: target.name }), 'ai-status'));
    return;
  }
  if (prepared.blocked) {
    card.dataset.state = 'blocked';
    const reason = ziviBlockReasons.has(prepared.reason) ? prepared.reason : 'credentials';
    card.append(element('h3', t('zivifile.blockedTitle')), element('p', textField(prepared.name), 'zivi-file-name'),
      element('p', t(`zivifile.blocked.${reason}`)), element('p', t('zivifile.blockedNext'), 'form-hint'),
      ziviFileButton(t('html.close'), '', ziviFileClose));
    return;
  }
  card.dataset.state = 'ready';
  const text = textField(prepared.text);
  card.append(element('h3', t('zivifile.title')));
  card.append(element('p', [textField(prepared.name), formatSize(Number(prepared.size) || 0),
    t('zivifile.lines', { count: Number(prepared.lines) || 0 })].join(' · '), 'zivi-file-head'));
  const facts = element('ul', null, 'zivi-file-facts');
  const secrets = ziviFileSecrets(prepared.findings);
  if (secrets.length) {
    facts.append(element('li', t('zivifile.hidden', { count: (prepared.findings || []).length })));
    for (const line of secrets) facts.append(element('li', line, 'zivi-file-secret'));
  } else {
    facts.append(element('li', t('zivifile.noSecrets')));
  }
  if (prepared.range) {
    facts.append(element('li', t('zivifile.range', { from: prepared.range.from, to: prepared.range.to, count: prepared.lines })));
  } else if (prepared.truncated) {
    facts.append(element('li', t('zivifile.truncated', { limit: formatSize(prepared.limit), size: formatSize(prepared.size) })));
  } else {
    facts.append(element('li', t('zivifile.whole')));
  }
  card.append(facts);
  const details = element('details', null, 'zivi-file-details');
  details.append(element('summary', t('zivifile.preview', { count: ziviLineTotal(text) })), ziviFilePreview(text));
  card.append(details);
  if (ziviFile.notice) card.append(element('p', ziviFile.notice, 'zivi-file-notice'));
  const label = element('label', null, 'field');
  label.append(element('span', t('zivifile.question')));
  const question = element('textarea');
  question.id = 'zivi-file-question';
  question.rows = 2;
  question.maxLength = ziviFileQuestionLimit;
  question.value = ziviFile.question ?? t('zivifile.suggest');
  question.addEventListener('input', () => {
    ziviFile.question = question.value;
  });
  question.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    ziviFileSend();
  });
  label.append(question);
  card.append(label, element('p', t('zivifile.consent'), 'form-hint'));
  const row = element('div', null, 'ai-row');
  const send = ziviFileButton(t(ziviFile.sending ? 'zivifile.sending' : 'zivifile.send'), 'primary', ziviFileSend);
  send.id = 'zivi-file-send';
  send.disabled = ziviFile.sending || !aiCloudStatus().consent;
  row.append(ziviFileButton(t('zivifile.cancel'), '', ziviFileClose), send);
  card.append(row);
}

// Prepares the file again and sends only when the text is the one shown.
async function ziviFileSend() {
  const target = ziviFile.target;
  const shown = ziviFile.prepared;
  if (!target || !shown || shown.blocked || ziviFile.sending) return;
  if (!aiCloudStatus().consent) {
    aiCloudShowConsent();
    return;
  }
  const question = ($('zivi-file-question').value || '').trim() || t('zivifile.suggest');
  ziviFile.question = question;
  ziviFile.sending = true;
  ziviFileRender();
  const sequence = ++ziviFile.sequence;
  const result = await request('zivi-file-prepare', ziviFileFields(target), { quiet: true });
  if (sequence !== ziviFile.sequence) return;
  ziviFile.sending = false;
  const again = result.ziviFile;
  if (result.error || !again) {
    ziviFileTake(result);
    ziviFileRender();
    return;
  }
  if (again.blocked || again.text !== shown.text || !!again.truncated !== !!shown.truncated) {
    ziviFile.prepared = again;
    ziviFile.notice = t('zivifile.changed');
    ziviFileRender();
    const details = $('zivi-file').querySelector('details');
    if (details) details.open = true;
    $('zivi-file').focus();
    return;
  }
  ziviFile.attached = {
    attachment: { name: again.name, language: again.language, text: again.text, truncated: !!again.truncated },
    source: {
      side: target.side, path: target.path, name: target.name, profile: target.profile,
      connectionId: target.connectionId, sha256: textField(again.sha256), truncated: !!again.truncated,
    },
  };
  ziviFile.question = undefined;
  ziviFile.target = null;
  ziviFile.prepared = null;
  ziviFile.notice = '';
  ziviFileRender();
  ziviFileChip();
  $('ai-question').value = question;
  aiCloudSend(false);
}

function ziviFilePayload() {
  return ziviFile.attached ? { ...ziviFile.attached.attachment } : null;
}

function ziviFileMessage() {
  if (!ziviFile.attached) return null;
  const { attachment, source } = ziviFile.attached;
  return { attachment: { name: attachment.name, truncated: attachment.truncated }, ziviSource: { ...source } };
}

function ziviFileChipNode(name, truncated) {
  const chip = element('span', null, 'zivi-file-chip');
  chip.append(element('span', t('zivifile.chip'), 'sr-only'), element('span', name));
  if (truncated) chip.append(element('span', t('zivifile.chipShort'), 'zivi-file-short'));
  return chip;
}

// The attached file above the question field.
function ziviFileChip() {
  const box = $('zivi-file-attached');
  box.replaceChildren();
  const attached = ziviFile.attached;
  box.hidden = !attached;
  if (!attached) return;
  const name = attached.attachment.name;
  box.append(element('span', t('zivifile.attachedNote')), ziviFileChipNode(name, attached.attachment.truncated));
  const remove = ziviFileButton('×', 'zivi-file-remove', ziviFileDetach);
  remove.setAttribute('aria-label', t('zivifile.remove', { name }));
  box.append(remove);
}

function ziviFileDetach() {
  const name = ziviFile.attached && ziviFile.attached.attachment.name;
  ziviFile.attached = null;
  ziviFileChip();
  if (name) $('ai-live').textContent = t('zivifile.removed', { name });
  $('ai-question').focus();
}

function ziviFileClear() {
  ziviFile.attached = null;
  ziviFile.sequence += 1;
  ziviFile.target = null;
  ziviFile.prepared = null;
  ziviFile.problem = null;
  ziviFile.sending = false;
  ziviFileChip();
  ziviFileRender();
}

function wireZiviFile() {
  $('item-zivi').addEventListener('click', ziviFileFromItem);
  $('text-editor-zivi').addEventListener('click', ziviFileFromEditor);
  $('diff-zivi').addEventListener('click', ziviFileFromDiff);
  // The two dialogs show their button for a file Zivi may read.
  const watch = new MutationObserver(renderZiviFileEntryPoints);
  for (const id of ['text-editor-dialog', 'diff-dialog']) watch.observe($(id), { attributes: true, attributeFilter: ['open', 'data-zivi'] });
}

registerFeature('zivi-file', {
  language() {
    ziviFileRender();
    ziviFileChip();
  },
});
