// Edit with default app: a server file is downloaded into an edit session
// and opened in the desktop's application for it. The Editing panel lists
// the sessions, polls them every 2 seconds, uploads a changed copy on
// request or automatically, and never replaces a server file that changed
// meanwhile without the user's answer.

const editPollInterval = 2000;
const editAutoKey = 'corvidel.editAuto';

const edits = { list: [], marks: new Map(), timer: 0, polling: false, auto: false, asking: false };

// Shows a dialog whose buttons submit a value; resolves with the value of
// the button that closed it ("" for Escape).
function waitForDialog(id) {
  const dialog = $(id);
  return new Promise((resolve) => {
    dialog.returnValue = '';
    dialog.addEventListener('close', () => resolve(dialog.returnValue || ''), { once: true });
    dialog.showModal();
  });
}

function editTime(seconds) {
  if (!seconds) return t('edit.unknownTime');
  return new Date(seconds * 1000).toLocaleString(locale());
}

function mergeEdit(session) {
  const at = edits.list.findIndex((s) => s.id === session.id);
  if (at >= 0) edits.list[at] = session;
  else edits.list.push(session);
}

function renderRemoteEditAction(target) {
  $('item-edit').hidden = !!itemAction || target.side !== 'remote' || target.file.kind !== 'file' || !!target.file.link;
}

async function editItem() {
  const target = itemTarget;
  const button = $('item-edit');
  if (!target || button.hidden || button.disabled) return;
  button.disabled = true;
  button.textContent = t('edit.downloading');
  const fields = { profile: target.profile, path: target.path, name: String(target.file.name), kind: 'file' };
  if (target.connectionId) fields.connectionId = target.connectionId;
  const result = await request('edit-start', fields);
  button.disabled = false;
  button.textContent = t('edit.withDefault');
  if (result.error) {
    if ($('item-dialog').open && itemTarget === target) showItemError(result.error);
    else notice(result.error);
    return;
  }
  mergeEdit(result.edit);
  renderEdits();
  scheduleEditPoll();
  $('item-dialog').close();
  if (result.notice) notice(result.notice);
  const opened = await request('edit-open', { id: result.edit.id });
  if (opened.error) notice(opened.error);
}

function editStatusOf(session) {
  const mark = edits.marks.get(session.id);
  if (session.uploading || (mark && mark.kind === 'uploading')) return { text: t('edit.uploading') };
  if (session.missing) return { text: t('edit.missing'), warn: true };
  if (mark && mark.kind === 'conflict') return { text: t('edit.conflict'), warn: true, action: 'conflict', label: t('edit.resolveFor', { name: session.name }) };
  if (session.changed && mark && mark.kind === 'failed') return { text: t('edit.failedRetry'), warn: true, action: 'upload', primary: true, label: t('edit.uploadName', { name: session.name }) };
  if (session.changed) return { text: t('edit.changedUpload'), action: 'upload', primary: true, label: t('edit.uploadName', { name: session.name }) };
  if (session.uploaded) return { text: t('edit.uploaded', { time: new Date(session.uploaded * 1000).toLocaleTimeString(locale(), { hour: '2-digit', minute: '2-digit' }) }) };
  return { text: t('edit.unchanged') };
}

function renderEdits() {
  const panel = $('editing');
  panel.hidden = edits.list.length === 0;
  $('edit-auto').checked = edits.auto;
  const list = $('edit-list');
  list.replaceChildren();
  for (const session of edits.list) {
    const row = element('li', null, 'edit-row');
    row.dataset.id = session.id;
    const where = `${session.host} · ${session.path}` + (session.weakCheck ? ' · ' + t('edit.sizeCheckOnly') : '');
    const text = element('div', null, 'edit-text');
    text.append(element('strong', session.name, 'edit-name'), element('span', where, 'edit-where'));
    const status = editStatusOf(session);
    let shown;
    if (status.action) {
      shown = element('button', status.text, 'edit-status' + (status.primary ? ' primary' : ''));
      shown.type = 'button';
      shown.setAttribute('aria-label', status.label);
      shown.addEventListener('click', () => (status.action === 'conflict' ? resolveEditConflict(session.id, false) : uploadEdit(session.id, false)));
    } else {
      shown = element('span', status.text, 'edit-status');
    }
    if (status.warn) shown.classList.add('warn');
    const open = element('button', t('common.open'), 'edit-open');
    open.type = 'button';
    open.setAttribute('aria-label', t('edit.openAgain', { name: session.name }));
    open.addEventListener('click', async () => {
      const r = await request('edit-open', { id: session.id });
      if (r.error) notice(r.error);
    });
    const close = element('button', t('common.close'), 'edit-close');
    close.type = 'button';
    close.setAttribute('aria-label', t('edit.closeName', { name: session.name }));
    close.disabled = !!session.uploading || (edits.marks.get(session.id) || {}).kind === 'uploading';
    close.addEventListener('click', () => closeEdit(session.id));
    row.append(text, shown, open, close);
    list.append(row);
  }
}

function scheduleEditPoll() {
  clearTimeout(edits.timer);
  if (!edits.list.length) return;
  edits.timer = setTimeout(pollEdits, editPollInterval);
}

async function pollEdits() {
  if (edits.polling) return;
  edits.polling = true;
  const result = await request('edit-status', {});
  edits.polling = false;
  if (result.edits) {
    edits.list = result.edits;
    for (const [id, mark] of edits.marks) {
      const session = edits.list.find((s) => s.id === id);
      if (!session || (mark.kind === 'failed' && !session.changed)) edits.marks.delete(id);
    }
  }
  renderEdits();
  autoUploadEdits();
  scheduleEditPoll();
}

function autoUploadEdits() {
  if (!edits.auto) return;
  for (const session of edits.list)
    if (session.changed && !session.missing && !session.uploading && !edits.marks.has(session.id)) uploadEdit(session.id, false, true);
}

async function uploadEdit(id, force, automatic = false) {
  const session = edits.list.find((s) => s.id === id);
  const mark = edits.marks.get(id);
  if (!session || (mark && mark.kind === 'uploading')) return;
  edits.marks.set(id, { kind: 'uploading' });
  renderEdits();
  const fields = { id, force };
  if (session.connectionId) fields.connectionId = session.connectionId;
  const result = await request('edit-upload', fields);
  if (result.error && result.error.code === 'EDIT_CONFLICT') {
    edits.marks.set(id, { kind: 'conflict', conflict: result.error.conflict || {} });
    renderEdits();
    if (!(automatic && edits.asking)) resolveEditConflict(id, automatic);
    return;
  }
  if (result.error) {
    edits.marks.set(id, { kind: 'failed' });
    notice(result.error);
  } else {
    edits.marks.delete(id);
    mergeEdit(result.edit);
  }
  renderEdits();
}

async function resolveEditConflict(id) {
  const session = edits.list.find((s) => s.id === id);
  const mark = edits.marks.get(id);
  if (!session || !mark || mark.kind !== 'conflict' || edits.asking) return;
  const c = mark.conflict || {};
  $('edit-conflict-text').textContent = c.missing ? t('edit.conflictMissing', { name: session.name }) : t('edit.conflictChanged');
  let detail = c.missing ? session.path : t('edit.conflictDetail', {
    path: session.path, opened: editTime(c.openedModified), openedSize: formatSize(c.openedSize || 0),
    current: editTime(c.currentModified), currentSize: formatSize(c.currentSize || 0),
  });
  if (session.weakCheck) detail += ' · ' + t('edit.sizeOnly');
  $('edit-conflict-detail').textContent = detail;
  edits.asking = true;
  const answer = await waitForDialog('edit-conflict-dialog');
  edits.asking = false;
  if (answer !== 'replace') return;
  edits.marks.delete(id);
  await uploadEdit(id, true);
}

async function closeEdit(id) {
  const session = edits.list.find((s) => s.id === id);
  if (!session || session.uploading) return;
  const mark = edits.marks.get(id);
  if (mark && mark.kind === 'uploading') return;
  if (session.changed || (mark && mark.kind === 'conflict')) {
    $('edit-close-text').textContent = t('edit.closeUnsaved', { name: session.name });
    if (await waitForDialog('edit-close-dialog') !== 'discard') return;
  }
  const error = await endEditSession(id);
  if (error) notice(error);
}

// Closes a session in the engine and takes it off the panel; answers the
// problem when the engine refused (the session then stays).
async function endEditSession(id) {
  const result = await request('edit-close', { id });
  if (result.error) return result.error;
  edits.list = edits.list.filter((s) => s.id !== id);
  edits.marks.delete(id);
  renderEdits();
  scheduleEditPoll();
  return null;
}

function startRemoteEdits() {
  edits.auto = readStored(editAutoKey) === '1';
  pollEdits();
}

function wireRemoteEdit() {
  $('item-edit').addEventListener('click', editItem);
  $('edit-auto').addEventListener('change', () => {
    edits.auto = $('edit-auto').checked;
    writeStored(editAutoKey, edits.auto ? '1' : '0');
    autoUploadEdits();
  });
}

registerFeature('remote-edit', {
  wire: wireRemoteEdit,
  start: startRemoteEdits,
});
