// SSH keys: the dialog that lists the public keys of ~/.ssh, copies one,
// creates a new Ed25519 pair, and adds a key to the connected SFTP server
// after a confirmation; and the server editor's list of private keys.
// `openSSHKeys` is the entry point (the command word "ssh-keys").

const sshKeyNameDefault = 'id_ed25519';

const sshKeys = {
  list: [],
  folder: '',
  // Counts the dialog's openings and closings; an answer asked for under an
  // earlier count is dropped.
  generation: 0,
  pending: null,     // the key whose installation waits for its confirmation
  editorRequest: 0,  // the server editor's latest key request
  editorList: [],
};

function sshKeyDialog() {
  return $('ssh-keys-dialog');
}

function takeSSHKeys(answer) {
  const result = answer && answer.sshKeys;
  if (!result || typeof result !== 'object') return false;
  sshKeys.folder = textField(result.folder);
  sshKeys.list = Array.isArray(result.keys)
    ? result.keys.filter((key) => key && typeof key.name === 'string' && typeof key.public === 'string')
    : [];
  return true;
}

function sshKeyStatus(text) {
  $('ssh-keys-status').textContent = text || '';
}

function sshKeyError(problem) {
  fillProblemBox($('ssh-keys-error'), problem);
}

// The passphrases live in their fields only as long as it takes to read them.
function clearSSHPassphrases() {
  $('ssh-key-passphrase').value = '';
  $('ssh-key-passphrase-again').value = '';
}

function sshKeyDetail(key) {
  const type = textField(key.type);
  return key.comment ? `${type} · ${key.comment}` : type;
}

// The tab's SFTP connection a key can be added to, or null.
function sshInstallTarget() {
  const profile = state.profile;
  if (!profile || (profile.protocol && profile.protocol !== 'sftp')) return null;
  return profile;
}

function renderSSHKeys() {
  const list = $('ssh-keys-list');
  list.replaceChildren();
  const target = sshInstallTarget();
  for (const key of sshKeys.list) {
    const item = element('li', null, 'ssh-key dialog-card');
    item.dataset.name = key.name;
    const text = element('div', null, 'ssh-key-text dialog-card-text');
    text.append(element('strong', key.name), element('span', sshKeyDetail(key)),
      element('code', t('ssh.fingerprint', { fingerprint: textField(key.fingerprint) })));
    if (!key.hasPrivate) text.append(element('span', t('ssh.noPrivate'), 'ssh-key-warning'));
    const actions = element('div', null, 'ssh-key-actions');
    const copy = element('button', t('ssh.copy'), 'ssh-key-copy');
    copy.type = 'button';
    copy.dataset.action = 'copy';
    const install = element('button', t('ssh.install'), 'ssh-key-install');
    install.type = 'button';
    install.dataset.action = 'install';
    install.disabled = !target;
    install.title = target ? '' : t('ssh.installNeedsSftp');
    actions.append(copy, install);
    item.append(text, actions);
    list.append(item);
  }
}

function showSSHKeyCount() {
  if (!sshKeys.list.length) sshKeyStatus(t('ssh.empty', { folder: sshKeys.folder }));
  else sshKeyStatus(t('ssh.count', { count: sshKeys.list.length, folder: sshKeys.folder }));
}

// One request of the dialog: `doing` shows while it runs; the answer's list
// is drawn, or its problem shown. The key result, or null when it failed or
// the dialog was closed meanwhile. A request that changes something holds
// the page's busy state and the dialog's input.
async function sshKeyRequest(action, fields, doing, changes) {
  const asked = sshKeys.generation;
  sshKeyStatus(t(doing));
  if (changes) sshKeysWorking(true);
  const answer = await request(action, fields);
  if (changes) sshKeysWorking(false);
  if (asked !== sshKeys.generation) return null;
  if (answer.error || !takeSSHKeys(answer)) {
    sshKeyStatus('');
    sshKeyError(answer.error || unreachableProblem(action));
    return null;
  }
  renderSSHKeys();
  return answer.sshKeys;
}

async function loadSSHKeys() {
  if (await sshKeyRequest('ssh-keys', {}, 'ssh.loading', false)) showSSHKeyCount();
}

// Opens the dialog with nothing left of its last opening, then loads the
// list. Opening it while it is open does nothing.
function openSSHKeys() {
  const dialog = sshKeyDialog();
  if (dialog.open) return false;
  sshKeys.generation += 1;
  sshKeys.pending = null;
  clearSSHPassphrases();
  renderSSHKeyConfirmation();
  sshKeyStatus('');
  sshKeyError(null);
  sshKeys.list = [];
  renderSSHKeys();
  dialog.showModal();
  loadSSHKeys();
  return true;
}

// Closing, by Done or Escape, forgets the passphrases and a pending
// confirmation; late answers of this opening are dropped.
function sshKeysClosed() {
  sshKeys.generation += 1;
  sshKeys.pending = null;
  clearSSHPassphrases();
  renderSSHKeyConfirmation();
}

function sshKeyByName(name) {
  return sshKeys.list.find((key) => key.name === name) || null;
}

async function copySSHKey(key) {
  sshKeyError(null);
  try {
    await navigator.clipboard.writeText(key.public);
    sshKeyStatus(t('ssh.copied', { name: key.name }));
  } catch {
    sshKeyStatus(t('ssh.copyFailed', { name: key.name }));
  }
}

// While a request runs the dialog takes no input, and every other busy rule
// of the page holds.
function sshKeysWorking(working) {
  setBusy(working);
  $('ssh-keys-body').inert = !!working;
}

async function createKeyPair() {
  const passphrase = $('ssh-key-passphrase').value;
  const again = $('ssh-key-passphrase-again').value;
  clearSSHPassphrases();
  sshKeyError(null);
  if (passphrase !== again) {
    sshKeyStatus('');
    sshKeyError({ title: t('ssh.mismatch'), next: '' });
    return;
  }
  if (state.busy) {
    sshKeyStatus(t('common.waitOperation'));
    return;
  }
  const fields = { name: $('ssh-key-name').value.trim(), comment: $('ssh-key-comment').value.trim() };
  if (passphrase) fields.passphrase = passphrase;
  const result = await sshKeyRequest('ssh-key-create', fields, 'ssh.creating', true);
  if (!result) return;
  sshKeyStatus(t('ssh.created', { name: textField(result.created && result.created.name) }));
  $('ssh-key-new').open = false;
}

// Adding to a server: the confirmation ------------------------------------------------

function sshServerText(profile) {
  return `${textField(profile.user)}@${textField(profile.host)}`;
}

function renderSSHKeyConfirmation() {
  const box = $('ssh-keys-confirm');
  box.replaceChildren();
  const pending = sshKeys.pending;
  box.hidden = !pending;
  if (!pending) return;
  const server = sshServerText(pending.profile);
  box.append(element('strong', t('ssh.confirmTitle', { name: pending.key.name, server })),
    element('code', t('ssh.fingerprint', { fingerprint: textField(pending.key.fingerprint) })),
    element('p', t('ssh.confirmText', { server, user: textField(pending.profile.user) })));
  const actions = element('div', null, 'dialog-actions');
  const cancel = element('button', t('common.cancel'));
  cancel.type = 'button';
  cancel.dataset.action = 'cancel-install';
  const confirm = element('button', t('ssh.confirm'), 'primary');
  confirm.type = 'button';
  confirm.dataset.action = 'confirm-install';
  actions.append(cancel, confirm);
  box.append(actions);
  cancel.focus();
}

function askSSHKeyInstall(key) {
  const profile = sshInstallTarget();
  if (!profile) return;
  sshKeyError(null);
  sshKeyStatus('');
  sshKeys.pending = { key, profile: { ...profile }, connectionId: state.connectionId };
  renderSSHKeyConfirmation();
}

function cancelSSHKeyInstall() {
  sshKeys.pending = null;
  renderSSHKeyConfirmation();
}

async function confirmSSHKeyInstall() {
  const pending = sshKeys.pending;
  if (!pending) return;
  if (state.busy) {
    sshKeyStatus(t('common.waitOperation'));
    return;
  }
  sshKeys.pending = null;
  renderSSHKeyConfirmation();
  const fields = { name: pending.key.name, fingerprint: textField(pending.key.fingerprint), profile: pending.profile };
  if (pending.connectionId) fields.connectionId = pending.connectionId;
  const result = await sshKeyRequest('ssh-key-install', fields, 'ssh.installing', true);
  if (!result) return;
  const shown = { name: pending.key.name, server: sshServerText(pending.profile) };
  sshKeyStatus(t(result.installed ? 'ssh.installed' : 'ssh.present', shown));
}

// The server editor's key list ----------------------------------------------------------

function sshKeyChoiceLabel(key) {
  return [key.name, textField(key.type), textField(key.comment)].filter((part) => part !== '').join(' · ');
}

// Draws the list from the last answer; hidden without keys or for FTP.
function renderEditorKeyChoice() {
  const choice = $('sftp-key-choice');
  choice.replaceChildren();
  choice.hidden = !sshKeys.editorList.length || formProtocol() !== 'sftp';
  if (choice.hidden) return;
  const first = element('option', t('ssh.choose'));
  first.value = '';
  choice.append(first);
  for (const key of sshKeys.editorList) {
    const option = element('option', sshKeyChoiceLabel(key));
    option.value = textField(key.path);
    choice.append(option);
  }
  matchEditorKey();
}

// The entry of the key path typed, or the first when none matches.
function matchEditorKey() {
  const choice = $('sftp-key-choice');
  const typed = formField('key').value.trim();
  choice.value = sshKeys.editorList.some((key) => key.path === typed) ? typed : '';
}

async function loadEditorKeys() {
  const asked = ++sshKeys.editorRequest;
  sshKeys.editorList = [];
  renderEditorKeyChoice();
  const answer = await request('ssh-keys', {}, { quiet: true });
  if (asked !== sshKeys.editorRequest || answer.error || !answer.sshKeys) return;
  const keys = Array.isArray(answer.sshKeys.keys) ? answer.sshKeys.keys : [];
  sshKeys.editorList = keys.filter((key) => key && key.hasPrivate === true && typeof key.path === 'string');
  renderEditorKeyChoice();
}

function chooseEditorKey() {
  const path = $('sftp-key-choice').value;
  if (!path) return;
  formField('key').value = path;
  clearConnectionResult();
}

// Wiring -------------------------------------------------------------------------------

function sshKeyListClick(event) {
  const button = event.target.closest('button[data-action]');
  const item = button && button.closest('li[data-name]');
  const key = item && sshKeyByName(item.dataset.name);
  if (!key) return;
  if (button.dataset.action === 'copy') copySSHKey(key);
  else if (button.dataset.action === 'install') askSSHKeyInstall(key);
}

function wireSSHKeys() {
  const dialog = sshKeyDialog();
  $('ssh-key-name').value = sshKeyNameDefault;
  $('ssh-keys-list').addEventListener('click', sshKeyListClick);
  $('ssh-keys-confirm').addEventListener('click', (event) => {
    const action = event.target.closest('button[data-action]')?.dataset.action;
    if (action === 'cancel-install') cancelSSHKeyInstall();
    else if (action === 'confirm-install') confirmSSHKeyInstall();
  });
  $('ssh-key-create').addEventListener('click', createKeyPair);
  $('ssh-keys-done').addEventListener('click', () => {
    sshKeysClosed();
    dialog.close();
  });
  // Enter creates a key only from inside the open new-key section.
  $('ssh-keys-body').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    const section = $('ssh-key-new');
    if (!section.open || !section.contains(event.target) || event.target.tagName !== 'INPUT') return;
    event.preventDefault();
    createKeyPair();
  });
  // The event of an earlier closing may come after the dialog was opened
  // again; that opening's load must stand.
  dialog.addEventListener('close', () => {
    if (!dialog.open) sshKeysClosed();
  });
  $('sftp-key-choice').addEventListener('change', chooseEditorKey);
}

registerFeature('ssh-keys', {
  wire: wireSSHKeys,
  language() {
    if (sshKeyDialog().open) {
      renderSSHKeys();
      renderSSHKeyConfirmation();
    }
    if (!connectForm().hidden) renderEditorKeyChoice();
  },
});
