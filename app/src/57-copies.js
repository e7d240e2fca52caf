// Copies within one side and the move entry of the item dialog: Duplicate
// (a free copy name in the item's own folder), Copy to… (a folder chosen in
// a small picker on the same side) and Move…. A copy is tracked like a
// transfer: its progress is polled, and the status line's Stop ends it.

const copyPollInterval = 500;
// One copy at a time: its transfer id while it runs.
const copyState = { working: false, transferId: '', target: null, items: [], folder: '', listingRequest: 0 };

function copyOperationId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

function copyNaming() {
  return CorvidelI18n.language() === 'da' ? 'da' : 'en';
}

function connectionFields(target) {
  const fields = { profile: target.profile };
  if (target.connectionId) fields.connectionId = target.connectionId;
  return fields;
}

function copyUsable(file, side) {
  return !!file && !file.link && (file.kind === 'file' || (side === 'local' && file.kind === 'folder'));
}

// The items an action copies: on this computer the selection when it holds
// the item, else the item alone; on a server one file.
function copyTargets(target) {
  const selection = state.selection;
  if (target.side === 'local' && selection && selection.side === 'local' && selection.files.has(target.file.path))
    return [...selection.files.values()].filter((file) => copyUsable(file, 'local'));
  return copyUsable(target.file, target.side) ? [target.file] : [];
}

function setCopyItems(target) {
  const shown = !itemAction && copyTargets(target).length > 0 && (target.side === 'local' || !!target.profile);
  for (const id of ['item-duplicate', 'item-copy-to']) {
    const button = $(id);
    button.hidden = !shown;
    button.disabled = copyState.working;
  }
}

// Move…: this computer, or a server over SFTP; never a link.
function renderMoveAction(target) {
  $('item-move').hidden = !!itemAction || itemLinked(target) || !(target.side === 'local' || sftpProfile(target.profile));
}

function copyFields(target, items, destination) {
  if (target.side === 'local') {
    const fields = { path: target.path, names: items.map((file) => String(file.name)) };
    if (destination) fields.destination = destination;
    return { action: 'copy-local', fields };
  }
  const fields = { path: target.path, name: String(items[0].name), kind: 'file', ...connectionFields(target) };
  if (destination) fields.destination = destination;
  return { action: 'duplicate-remote', fields };
}

// Runs one copy, showing the verb and its percentage in the text node.
async function runCopy(action, fields, verb, node) {
  copyState.working = true;
  const transferId = copyOperationId();
  copyState.transferId = transferId;
  node.textContent = `${verb}…`;
  setBusy(true);
  let polling = true;
  const poll = (async () => {
    while (polling && copyState.transferId === transferId) {
      await sleep(copyPollInterval);
      if (!polling || copyState.transferId !== transferId) return;
      const result = await request('transfer-progress', { transferId }, { quiet: true });
      if (!polling || copyState.transferId !== transferId || !result.progress) continue;
      const total = Number(result.progress.total);
      const bytes = Number(result.progress.bytes) || 0;
      node.textContent = total > 0 ? `${verb}… ${Math.min(100, Math.floor((bytes / total) * 100))}%` : `${verb}…`;
    }
  })();
  const result = await request(action, { ...fields, transferId, copyNaming: copyNaming() });
  polling = false;
  await poll;
  copyState.working = false;
  copyState.transferId = '';
  setBusy(false);
  return result;
}

function copiedNames(result) {
  return (result.copy && Array.isArray(result.copy.names)) ? result.copy.names.map(String) : [];
}

async function duplicateItems() {
  const target = itemTarget;
  if (!target || copyState.working || changeBlockReason()) return;
  const items = copyTargets(target);
  if (!items.length) return;
  $('item-dialog').close();
  notice(null);
  showOperationStatus(`${t('copy.duplicating')}…`);
  const { action, fields } = copyFields(target, items, '');
  const result = await runCopy(action, fields, t('copy.duplicating'), $('size-status-text'));
  hideOperationStatus();
  if (result.error && !result.error.warning) {
    notice(result.error);
    return;
  }
  const names = copiedNames(result);
  const shown = panelListing(target.side);
  if (shown && shown.path === target.path) await openFolder(target.side, target.path, false, true);
  setFolderStatus(items.length === 1 && names.length === 1
    ? t('copy.duplicated', { name: String(items[0].name), copy: names[0] })
    : t('copy.duplicatedMany', { items: names.length, count: names.length }));
  if (result.error) notice(result.error);
}

function showCopyError(problem) {
  const box = $('copy-error');
  box.replaceChildren(typeof problem === 'string' ? element('p', problem) : diagnosis(problem, copyState.target && copyState.target.side === 'remote' ? visibleProtocol() : 'local'));
  box.hidden = false;
}

function clearCopyError() {
  const box = $('copy-error');
  box.replaceChildren();
  box.hidden = true;
}

function showCopyTo() {
  const target = itemTarget;
  if (!target || copyState.working || changeBlockReason()) return;
  const items = copyTargets(target);
  if (!items.length) return;
  copyState.target = target;
  copyState.items = items;
  $('item-dialog').close();
  $('copy-title').textContent = t('copy.title', { name: items.length === 1 ? String(items[0].name) : String(items.length) });
  $('copy-where').textContent = t(target.side === 'local' ? 'copy.whereLocal' : 'copy.whereServer');
  $('copy-submit').textContent = t('copy.copyHere');
  $('copy-submit').disabled = false;
  $('copy-cancel').textContent = t('html.cancel');
  $('copy-destination').value = target.path;
  clearCopyError();
  $('copy-folders').replaceChildren();
  $('copy-dialog').showModal();
  $('copy-destination').focus();
  browseCopyFolder(target.path);
}

function parentFolder(path) {
  const trimmed = String(path).replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? '/' : trimmed.slice(0, at);
}

async function browseCopyFolder(folder) {
  const target = copyState.target;
  if (!target) return;
  const ticket = ++copyState.listingRequest;
  const fields = { path: folder };
  if (target.side === 'remote') Object.assign(fields, connectionFields(target));
  const result = await request(target.side === 'local' ? 'local' : 'remote', fields, { quiet: true });
  if (ticket !== copyState.listingRequest || !$('copy-dialog').open) return;
  const list = $('copy-folders');
  if (result.error || !result.list) {
    list.replaceChildren();
    showCopyError(result.error || t('copy.invalid'));
    return;
  }
  clearCopyError();
  const path = String(result.list.path);
  copyState.folder = path;
  $('copy-destination').value = path;
  const parent = parentFolder(path);
  $('copy-up').disabled = path === '/' || parent === path;
  const buttons = [];
  for (const entry of result.list.entries || []) {
    if (entry.kind !== 'folder' || entry.link) continue;
    const button = element('button', String(entry.name), 'copy-folder');
    button.type = 'button';
    button.addEventListener('click', () => browseCopyFolder(String(entry.path)));
    buttons.push(button);
  }
  list.replaceChildren(...buttons);
}

async function submitCopy(event) {
  event.preventDefault();
  const target = copyState.target;
  if (!target || copyState.working) return;
  const destination = $('copy-destination').value.trim();
  if (!destination) {
    showCopyError(t('copy.invalid'));
    return;
  }
  clearCopyError();
  const submit = $('copy-submit');
  submit.disabled = true;
  $('copy-cancel').textContent = t('html.stop');
  const { action, fields } = copyFields(target, copyState.items, destination);
  const result = await runCopy(action, fields, t('copy.copying'), submit);
  submit.disabled = false;
  submit.textContent = t('copy.copyHere');
  $('copy-cancel').textContent = t('html.cancel');
  if (result.error && !result.error.warning) {
    showCopyError(result.error);
    return;
  }
  $('copy-dialog').close();
  const path = result.destination || destination;
  const shown = panelListing(target.side);
  if (shown && shown.path === path) await openFolder(target.side, path, false, true);
  setFolderStatus(t('copy.copied', { items: copiedNames(result).length, count: copiedNames(result).length, path }));
  if (result.error) notice(result.error);
}

function cancelCopy() {
  if (copyState.working) {
    if (copyState.transferId) request('cancel-transfer', { transferId: copyState.transferId }, { quiet: true });
    return;
  }
  $('copy-dialog').close();
}

// The status line's Stop: the folder size calculation, or a running copy.
function stopCopyOperation() {
  if (!copyState.working || !copyState.transferId) return false;
  request('cancel-transfer', { transferId: copyState.transferId }, { quiet: true });
  return true;
}

function wireCopies() {
  $('item-duplicate').addEventListener('click', duplicateItems);
  $('item-copy-to').addEventListener('click', showCopyTo);
  $('copy-form').addEventListener('submit', submitCopy);
  $('copy-cancel').addEventListener('click', cancelCopy);
  $('copy-up').addEventListener('click', () => browseCopyFolder(parentFolder(copyState.folder || $('copy-destination').value)));
  $('copy-destination').addEventListener('change', () => browseCopyFolder($('copy-destination').value.trim()));
  $('copy-dialog').addEventListener('cancel', (event) => {
    if (copyState.working) event.preventDefault();
  });
  $('copy-dialog').addEventListener('close', () => {
    copyState.target = null;
    copyState.listingRequest += 1;
  });
}

registerFeature('copies', {
  wire: wireCopies,
});
