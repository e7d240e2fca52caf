// Permissions: the permission bits of one server file or folder, and
// optionally of everything below a folder. Nine checkboxes and the octal
// field stay in step; the special bits and modes that let anyone write are
// called out; a change to a folder's contents is previewed (a dry run)
// before it may be applied.

const permBits = [
  ['u', 'r', 0o400], ['u', 'w', 0o200], ['u', 'x', 0o100],
  ['g', 'r', 0o40], ['g', 'w', 0o20], ['g', 'x', 0o10],
  ['o', 'r', 0o4], ['o', 'w', 0o2], ['o', 'x', 0o1],
];
const permSpecialBits = 0o7000;
const permOctalLength = 4;

const permState = { target: null, special: 0, preview: null, working: false };

function knownMode(mode) {
  return Number.isInteger(mode) && mode >= 0 && mode <= 0o7777;
}

function modeText(mode) {
  if (!knownMode(mode)) return '';
  const letters = 'rwxrwxrwx'.split('').map((letter, i) => ((mode & (0o400 >> i)) ? letter : '-'));
  const special = (index, bit, on, off) => {
    if (mode & bit) letters[index] = (mode & (0o100 >> (index - 2))) ? on : off;
  };
  special(2, 0o4000, 's', 'S');
  special(5, 0o2000, 's', 'S');
  special(8, 0o1000, 't', 'T');
  return letters.join('');
}

function octalText(mode) {
  return mode.toString(8).padStart(3, '0');
}

function parseOctal(text) {
  const trimmed = String(text).trim();
  if (!/^[0-7]{1,4}$/.test(trimmed)) return null;
  return parseInt(trimmed, 8);
}

function permBox(who, letter) {
  return $(`perm-${who}-${letter}`);
}

function permRecursive() {
  return !!permState.target && permState.target.file.kind === 'folder' && $('perm-recursive').checked;
}

function permMode() {
  return parseOctal($('perm-octal').value);
}

function permKey() {
  return JSON.stringify([permMode(), permRecursive(), $('perm-apply').value]);
}

function permWarning(mode, kind) {
  if (!knownMode(mode)) return t('perm.incomplete');
  if ((mode & 0o777) === 0o777 || (mode & 0o2)) return t(kind === 'folder' ? 'perm.worldFolder' : 'perm.worldFile');
  return '';
}

function setPermMode(mode) {
  permState.special = mode & permSpecialBits;
  for (const [who, letter, bit] of permBits) permBox(who, letter).checked = !!(mode & bit);
  $('perm-octal').value = octalText(mode);
}

function permFromBoxes() {
  let mode = permState.special;
  for (const [who, letter, bit] of permBits) if (permBox(who, letter).checked) mode |= bit;
  $('perm-octal').value = octalText(mode);
  renderPermState();
}

function permFromOctal() {
  const mode = permMode();
  if (mode !== null) {
    permState.special = mode & permSpecialBits;
    for (const [who, letter, bit] of permBits) permBox(who, letter).checked = !!(mode & bit);
  }
  renderPermState();
}

function renderPermState() {
  const target = permState.target;
  if (!target) return;
  const mode = permMode();
  const recursive = permRecursive();
  const kind = recursive && $('perm-apply').value === 'files' ? 'file' : target.file.kind;
  const warning = permWarning(mode === null ? NaN : mode, kind);
  $('perm-warning').textContent = warning;
  $('perm-warning').hidden = !warning;
  const special = mode !== null && (mode & permSpecialBits) !== 0;
  $('perm-special-row').hidden = !special;
  if (!special) $('perm-special').checked = false;
  $('perm-apply-row').hidden = !recursive;
  $('perm-preview-row').hidden = !recursive;
  const current = !!permState.preview && permState.preview.key === permKey();
  if (recursive && !current && !permState.working) $('perm-preview-status').textContent = t('perm.previewFirst');
  const blocked = permState.working || mode === null || (special && !$('perm-special').checked);
  $('perm-preview').disabled = blocked;
  $('perm-submit').disabled = blocked || (recursive && !current);
}

function permFields(dryRun) {
  const target = permState.target;
  const mode = permMode();
  const fields = {
    profile: target.profile,
    path: target.path,
    name: String(target.file.name),
    kind: target.file.kind,
    chmodMode: mode,
    recursive: permRecursive(),
    dryRun,
  };
  if (permRecursive()) fields.applyTo = $('perm-apply').value;
  if (mode & permSpecialBits) fields.allowSpecial = $('perm-special').checked;
  if (target.connectionId) fields.connectionId = target.connectionId;
  return fields;
}

function showPermError(problem) {
  const box = $('perm-error');
  box.replaceChildren(diagnosis(problem, visibleProtocol()));
  box.hidden = false;
}

function clearPermError() {
  $('perm-error').replaceChildren();
  $('perm-error').hidden = true;
}

function permissionsOffered(target) {
  return !!target && target.side === 'remote' && !target.file.link &&
    (target.file.kind === 'file' || target.file.kind === 'folder');
}

function renderPermissionsAction(target) {
  $('item-permissions').hidden = !!itemAction || !permissionsOffered(target);
}

function showPermissions() {
  const target = itemTarget;
  const button = $('item-permissions');
  if (!permissionsOffered(target) || button.hidden || button.disabled) return;
  permState.target = target;
  permState.preview = null;
  permState.working = false;
  const file = target.file;
  $('perm-title').textContent = t('perm.title', { name: String(file.name) });
  $('perm-location').textContent = t('preview.locServer', { path: target.path });
  const known = knownMode(file.mode);
  $('perm-current').textContent = known ? t('perm.current', { mode: modeText(file.mode), octal: octalText(file.mode) })
    : t('perm.unknown');
  $('perm-recursive-row').hidden = file.kind !== 'folder';
  $('perm-recursive').checked = false;
  $('perm-apply').value = 'all';
  $('perm-special').checked = false;
  clearPermError();
  $('perm-preview-status').textContent = '';
  setPermMode(known ? file.mode : (file.kind === 'folder' ? 0o755 : 0o644));
  renderPermState();
  $('item-dialog').close();
  $('perm-dialog').showModal();
  $('perm-octal').focus();
}

async function previewPermissions() {
  if (!permRecursive() || permMode() === null || permState.working) return;
  const key = permKey();
  permState.working = true;
  clearPermError();
  $('perm-preview-status').textContent = t('perm.reading');
  renderPermState();
  const result = await request('chmod-remote', permFields(true));
  permState.working = false;
  if (result.error) {
    showPermError(result.error);
    $('perm-preview-status').textContent = '';
  } else if (key === permKey() && result.chmod) {
    permState.preview = { key, total: result.chmod.total };
    let text = t('perm.changes', { items: countText(result.chmod.total, 'item'), mode: modeText(permMode()) });
    if (result.chmod.skipped > 0) text += ' · ' + t('perm.skipped', { links: countText(result.chmod.skipped, 'link') });
    $('perm-preview-status').textContent = text;
  }
  renderPermState();
}

async function applyPermissions(event) {
  if (event) event.preventDefault();
  const current = !!permState.preview && permState.preview.key === permKey();
  if (permRecursive() && !current) {
    $('perm-preview-status').textContent = t('perm.previewBefore');
    return;
  }
  if ($('perm-submit').disabled) return;
  const target = permState.target;
  const mode = permMode();
  const recursive = permRecursive();
  permState.working = true;
  clearPermError();
  renderPermState();
  setBusy(true);
  const result = await request('chmod-remote', permFields(false));
  setBusy(false);
  permState.working = false;
  if (result.error) {
    showPermError(result.error);
    if (result.chmod && result.chmod.changed > 0) refreshFolder('remote');
    renderPermState();
    return;
  }
  $('perm-dialog').close();
  refreshFolder('remote');
  const changed = result.chmod ? result.chmod.changed : 0;
  setFolderStatus(changed === 1 && !recursive
    ? t('perm.changedOne', { name: String(target.file.name), mode: modeText(mode) })
    : t('perm.changedMany', { items: countText(changed, 'item') }));
}

function wirePermissions() {
  $('item-permissions').addEventListener('click', showPermissions);
  for (const [who, letter] of permBits) permBox(who, letter).addEventListener('change', permFromBoxes);
  $('perm-octal').addEventListener('input', permFromOctal);
  for (const id of ['perm-recursive', 'perm-apply', 'perm-special']) $(id).addEventListener('change', renderPermState);
  $('perm-preview').addEventListener('click', previewPermissions);
  $('perm-form').addEventListener('submit', applyPermissions);
  $('perm-cancel').addEventListener('click', () => $('perm-dialog').close());
}

registerFeature('permissions', {
  wire: wirePermissions,
});
