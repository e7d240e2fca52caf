// The item dialog ("File actions"): one button per action the listed item
// allows, and the one form that renames, moves and deletes it. Every later
// action on one item hangs its button in this dialog through a hook and reads
// `itemTarget`.

const itemNameLimit = 255;
// The buttons the change lock disables while transfers run or the page is busy.
const itemChangeButtons = ['item-move', 'item-rename', 'item-delete', 'item-edit', 'item-permissions', 'item-zip',
  'item-unzip', 'item-duplicate', 'item-copy-to'];

// The item the dialog is about, fixed when it opens; it lives until the
// next opening, since the dialog's other features read it.
let itemTarget = null;
// "" (the button list), "rename", "delete" or "move".
let itemAction = '';
// A rename, move or delete request is on its way.
let itemChanging = false;

function itemLinked(target) {
  return !!target.file.link;
}

function sftpProfile(profile) {
  return !!profile && (!profile.protocol || profile.protocol === 'sftp');
}

// Rename and move: this computer, or a server over SFTP; never a link.
function itemCanRename(target) {
  return (target.side === 'local' || sftpProfile(target.profile)) && !itemLinked(target);
}

function deleteWording(side, kind) {
  const local = side === 'local';
  const folder = kind === 'folder';
  return {
    title: local ? 'del.local.title' : 'del.remote.title',
    button: local ? 'del.local.button' : 'del.remote.button',
    submit: local ? 'del.local.button' : 'del.remote.submit',
    hint: local ? (folder ? 'del.local.hintFolder' : 'del.local.hintFile') : (folder ? 'del.remote.hintFolder' : 'del.remote.hintFile'),
    done: local ? 'del.local.done' : 'del.remote.done',
  };
}

function clearItemError() {
  const box = $('item-error');
  box.replaceChildren();
  box.hidden = true;
}

function showItemError(problem) {
  const box = $('item-error');
  box.replaceChildren(diagnosis(problem, itemTarget && itemTarget.side === 'remote' ? visibleProtocol() : 'local'));
  box.hidden = false;
}

function showItemActions(side, file) {
  const listing = panelListing(side);
  if (!file || !listing || browseLocked(side) || panelLoading(side)) return false;
  const dialog = $('item-dialog');
  if (dialog.open) return false;
  itemTarget = {
    side,
    file,
    path: listing.path,
    profile: state.profile,
    connectionId: state.connectionId,
    hint: '',
  };
  const where = t(side === 'local' ? 'common.thisComputer' : 'common.server');
  $('item-location').textContent = t('item.location', { where, path: listing.path });
  clearItemError();
  setItemAction('');
  dialog.showModal();
  $('item-cancel').focus();
  return true;
}

function setItemAction(action) {
  const target = itemTarget;
  if (!target) return;
  itemAction = action;
  const file = target.file;
  const name = String(file.name);
  const wording = deleteWording(target.side, file.kind);
  for (const button of $('item-actions').querySelectorAll('.item-action')) {
    button.hidden = true;
    button.disabled = false;
  }

  if (!action) {
    $('item-preview').hidden = !previewAvailable(target);
    $('item-rename').hidden = !itemCanRename(target);
    $('item-delete').hidden = itemLinked(target);
    $('item-delete').textContent = t(wording.button);
    // Later features show their own buttons; the archive runs last and may
    // hide some again while a zip archive is browsed.
    renderEditAction(target);
    renderTextDiffAction(target);
    renderZiviFileAction(target);
    renderRemoteEditAction(target);
    renderPermissionsAction(target);
    renderZipActions(target);
    renderRelayAction(target);
    renderFolderSizeAction(target);
    setCopyItems(target);
    renderMoveAction(target);
    renderArchiveItemActions(target);
  }

  let title = name;
  let hint = '';
  if (action === 'delete') {
    title = t(wording.title, { name });
    hint = t(wording.hint);
  } else if (action === 'rename') {
    title = t('item.renameTitle', { name });
  } else if (action === 'move') {
    title = t('item.moveTitle', { name });
    hint = t('item.moveHint');
  } else if (target.side === 'local' && archivePath(target.path)) {
    hint = t('archive.itemHint');
  } else if (itemLinked(target)) {
    hint = t('item.linkHint', { target: file.target || '' });
  } else if (!itemCanRename(target)) {
    hint = t('item.sftpToRename');
  }
  $('item-title').textContent = title;
  target.hint = hint;
  const hintLine = $('item-hint');
  hintLine.textContent = hint;
  hintLine.hidden = !hint;

  const renaming = action === 'rename';
  const moving = action === 'move';
  for (const id of ['item-name', 'item-name-label']) $(id).hidden = !renaming;
  for (const id of ['item-destination', 'item-destination-label']) $(id).hidden = !moving;
  if (renaming) $('item-name').value = name.slice(0, itemNameLimit);
  if (moving) $('item-destination').value = target.path;

  const submit = $('item-submit');
  submit.hidden = !action;
  submit.classList.toggle('danger', action === 'delete');
  if (action === 'delete') submit.textContent = t(wording.submit);
  else if (moving) submit.textContent = t('item.moveItem');
  else if (renaming) submit.textContent = t('item.rename');

  if (renaming) focusItemName(file);
  else if (moving) $('item-destination').focus();
  else if (action === 'delete') $('item-cancel').focus();
  lockItemChanges();
}

// The name's stem is selected, so typing keeps the extension: the part
// before the last "." of a file, unless that "." is the first character.
function focusItemName(file) {
  const field = $('item-name');
  field.focus();
  const dot = field.value.lastIndexOf('.');
  if (file.kind === 'file' && dot > 0) field.setSelectionRange(0, dot);
  else field.select();
}

function lockItemChanges() {
  if (!itemTarget || itemAction || !$('item-dialog').open || previewRunning()) return;
  const reason = changeBlockReason();
  for (const id of itemChangeButtons) {
    const button = $(id);
    if (button) button.disabled = !!reason;
  }
  const text = [itemTarget.hint, reason].filter(Boolean).join(' ');
  const hint = $('item-hint');
  hint.textContent = text;
  hint.hidden = !text;
}

function setItemFormDisabled(disabled) {
  for (const id of ['item-submit', 'item-name', 'item-destination', 'item-cancel']) $(id).disabled = disabled;
}

async function changeItem(event) {
  event.preventDefault();
  const target = itemTarget;
  const action = itemAction;
  if (!target || !action || $('item-submit').disabled || state.busy || waitingJobs().length) return;
  const nameField = $('item-name');
  const destinationField = $('item-destination');
  if (action === 'rename' && !nameField.reportValidity()) return;
  if (action === 'move' && !destinationField.reportValidity()) return;
  const newName = action === 'rename' ? nameField.value : '';
  const destination = destinationField.value;
  const name = String(target.file.name);

  setItemFormDisabled(true);
  clearItemError();
  setFolderStatus('');
  notice(null);
  itemChanging = true;
  setBusy(true);
  const fields = { path: target.path, name, kind: target.file.kind, newName };
  if (action === 'move') fields.destination = destination;
  if (target.side === 'remote') {
    fields.profile = target.profile;
    if (target.connectionId) fields.connectionId = target.connectionId;
  }
  const result = await request(`${action}-${target.side}`, fields);
  itemChanging = false;
  setBusy(false);
  setItemFormDisabled(false);

  if (result.error) {
    showItemError(result.error);
    if (action === 'rename') nameField.focus();
    else if (action === 'move') destinationField.focus();
    else $('item-cancel').focus();
    return;
  }
  const side = target.side;
  if (action === 'rename') $(`${side}-filter`).value = '';
  let status;
  if (action === 'rename') status = t('item.renamed', { name: newName });
  else if (action === 'move') status = t('item.moved', { name, path: destination });
  else status = t(deleteWording(side, target.file.kind).done, { name });
  $('item-dialog').close();
  const shown = panelListing(side);
  if (shown && shown.path === target.path) await openFolder(side, target.path, false, true);
  setFolderStatus(status);
  $(`${side}-filter`).focus();
}

// F2 and Delete, and the shell's Rename and Delete commands: renaming and
// deleting always happen in this dialog, and a deletion is only ever
// confirmed here.
function itemShortcut(action, focused) {
  if (archiveBlocksShortcut(action, focused)) return true;
  const reason = changeBlockReason();
  if (reason) {
    warning(t(action === 'rename' ? 'item.renameBlocked' : 'item.deleteBlocked'), reason);
    return false;
  }
  let side = activePanel;
  let file = null;
  const found = listFocus(focused);
  if (found && found.file) {
    side = found.side;
    file = found.file;
  } else if (state.selection && state.selection.side === side && state.selection.files.size === 1) {
    file = [...state.selection.files.values()][0];
    revealPanelRow(side, rowIndex(side, file.path));
  }
  if (!file) return false;
  const row = panelViews[side].rows.find((item) => item.dataset.path === file.path);
  const actions = row && row.querySelector('.file-actions');
  if (!actions || actions.disabled) return false;
  if (!showItemActions(side, file)) return false;
  const choice = $(action === 'rename' ? 'item-rename' : 'item-delete');
  if (!choice.hidden && !choice.disabled) setItemAction(action);
  return true;
}

function wireItemDialog() {
  const dialog = $('item-dialog');
  $('item-form').addEventListener('submit', changeItem);
  $('item-cancel').addEventListener('click', () => dialog.close());
  $('item-rename').addEventListener('click', () => setItemAction('rename'));
  $('item-delete').addEventListener('click', () => setItemAction('delete'));
  $('item-move').addEventListener('click', () => setItemAction('move'));
  $('item-preview').addEventListener('click', () => previewItem());
  dialog.addEventListener('cancel', (event) => {
    if (itemChanging) event.preventDefault();
  });
  dialog.addEventListener('close', () => {
    cancelPreview();
    itemAction = '';
  });
}

registerFeature('item-dialog', {
  wire: wireItemDialog,
  busy: lockItemChanges,
});
