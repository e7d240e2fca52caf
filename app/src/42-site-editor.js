// The server editor: a saved server's fields, or a new one's, with the
// protocol's defaults and hints; the two submit buttons, which also carry a
// fingerprint approval of the result box; and saving, optionally followed
// by connecting.

const defaultPorts = { sftp: 22, ftp: 21, ftps: 21 };
const implicitFTPSPort = 990;
const passwordFocusCodes = new Set(['PASSWORD_REQUIRED', 'LOGIN_REJECTED', 'CREDENTIAL_STORE']);
const hostPlaceholder = 'sftp.example.com';

function formProtocol() {
  const checked = connectForm().querySelector('input[name="protocol"]:checked');
  return checked ? checked.value : 'sftp';
}

function defaultPort(protocol) {
  return defaultPorts[protocol] || defaultPorts.sftp;
}

function editSite(site) {
  const form = connectForm();
  sites.editing = (site && site.id) || '';
  clearConnectionResult();
  siteFeedback(null);
  $('editor-title').textContent = t(site && site.id ? 'editor.editServer' : 'editor.newServer');
  form.reset();
  const profile = (site && site.profile) || {};
  const protocol = profile.protocol || 'sftp';
  formField('name').value = textField(site && site.name);
  // The Group field, its suggestions and the offer to move a "Group / Name" server.
  groupEditor(site);
  for (const radio of form.querySelectorAll('input[name="protocol"]')) radio.checked = radio.value === protocol;
  formField('host').value = textField(profile.host);
  formField('user').value = textField(profile.user);
  const port = Number(profile.port) || defaultPort(protocol);
  formField('port').value = String(port);
  formField('key').value = textField(profile.key);
  formField('tls').value = protocol === 'ftps' ? textField(profile.tls) : '';
  formField('useSSHConfig').checked = !!profile.useSSHConfig;
  formField('startPath').value = textField(site && site.startPath);
  formField('remember').checked = !!(site && site.remember);
  formField('restore').checked = !!(site && site.restore);
  markSavedPassword(!!(site && site.remember));
  sites.preferredProtocol = protocol;
  $('server-advanced').open = !!(profile.key || profile.tls || profile.useSSHConfig || (site && site.startPath) ||
    port !== defaultPort(protocol));
  form.hidden = false;
  formatProtocol(false);
  // The private keys of ~/.ssh to choose from.
  loadEditorKeys();
  formField('name').focus();
}

// Empties the password field; a server that remembers its password says so
// in the field's placeholder (drawn by formatProtocol).
function markSavedPassword(remembered) {
  const password = formField('password');
  password.value = '';
  if (remembered) password.dataset.saved = 'true';
  else delete password.dataset.saved;
}

// Nobody is there to type a password at start, so reconnecting needs a
// remembered one; SFTP without a password signs in with the key or agent.
function restoreAllowed(protocol, remember, password) {
  return !!remember || ((protocol || 'sftp') === 'sftp' && !password);
}

function formatProtocol(updatePort) {
  const protocol = formProtocol();
  const port = formField('port');
  if (updatePort && protocol !== sites.preferredProtocol && Number(port.value) === defaultPort(sites.preferredProtocol)) {
    port.value = String(defaultPort(protocol));
  }
  sites.preferredProtocol = protocol;
  const sftp = protocol === 'sftp';
  $('key-row').hidden = !sftp;
  $('sftp-hint').hidden = !sftp;
  $('ftp-warning').hidden = protocol !== 'ftp';
  $('tls-row').hidden = protocol !== 'ftps';
  $('browse-key').hidden = !sftp || !shellHandler('corvidelPick');
  // The key list, for SFTP only.
  renderEditorKeyChoice();
  const password = formField('password');
  if (password.dataset.saved === 'true') password.placeholder = t('editor.savedPassword');
  else password.placeholder = sftp ? t('editor.optionalKey') : '';
  const sshConfig = formField('useSSHConfig');
  $('ssh-config-row').hidden = !sftp;
  $('ssh-config-note').hidden = !(sftp && sshConfig.checked);
  const alias = sftp && sshConfig.checked;
  $('host-label').textContent = t(alias ? 'editor.hostOrAlias' : 'editor.serverAddress');
  formField('host').placeholder = alias ? t('editor.aliasPlaceholder', { example: hostPlaceholder }) : hostPlaceholder;
  const restore = formField('restore');
  restore.disabled = !restoreAllowed(protocol, formField('remember').checked, password.value);
  if (restore.disabled) restore.checked = false;
}

// Saving keeps "/var/www" for "/var/www/", and "/" as it is.
function startFolderValue(value) {
  let text = String(value || '').trim();
  if (text.length > 1) text = text.replace(/\/+$/, '') || '/';
  return text;
}

function editorSite() {
  const protocol = formProtocol();
  const profile = {
    protocol,
    host: formField('host').value.trim(),
    user: formField('user').value.trim(),
    port: Number(formField('port').value) || 0,
    key: protocol === 'sftp' ? formField('key').value.trim() : '',
  };
  if (protocol === 'ftps' && formField('tls').value) profile.tls = formField('tls').value;
  if (protocol === 'sftp' && formField('useSSHConfig').checked) profile.useSSHConfig = true;
  const site = {
    id: sites.editing,
    name: formField('name').value.trim(),
    profile,
    remember: formField('remember').checked,
    restore: formField('restore').checked,
    startPath: startFolderValue(formField('startPath').value),
  };
  const group = formField('group').value.trim();
  if (group) site.group = group;
  return site;
}

function chosenFingerprint() {
  const chosen = $('connection-result').querySelector('input[name="fingerprint"]:checked');
  return chosen ? chosen.value : '';
}

// The two submit buttons follow the busy state and a pending approval: while
// a fingerprint waits to be chosen, the connect button reads "Trust and
// connect" and waits for the choice.
function syncSubmitButtons() {
  const connect = $('connect-submit');
  const save = $('save-site');
  const pending = !!sites.pendingTrust;
  const chosen = pending && !!chosenFingerprint();
  connect.textContent = t(pending ? 'trust.trustConnect' : 'editor.saveConnect');
  connect.disabled = state.busy || (pending && !chosen);
  save.disabled = state.busy || (pending && (sites.pendingKind === 'keys' || !chosen));
}

async function saveServer(event) {
  event.preventDefault();
  if (state.busy) return;
  if (sites.pendingTrust) {
    const fingerprint = chosenFingerprint();
    if (!fingerprint) return;
    const password = formField('password').value || sites.pendingTrustPassword;
    connectSaved(sites.pendingTrust, password, fingerprint, false);
    return;
  }
  const connect = !!(event.submitter && event.submitter.value === 'connect');
  const site = editorSite();
  const password = formField('password').value;
  clearConnectionResult();
  editBusy(true);
  // The visible tab's connection: remembering a password it signed in with
  // needs no retyping.
  const fields = { site, password };
  if (state.connectionId) fields.connectionId = state.connectionId;
  const answer = await request('save-site', fields);
  editBusy(false);
  if (answer.error) {
    showConnectionResult(answer, site, password);
    if (passwordFocusCodes.has(answer.error.code)) focusPasswordProblem();
    return;
  }
  takeBook(answer.book);
  const stored = answer.saved && typeof answer.saved.id === 'string' ? answer.saved : { ...site, name: site.name || site.profile.host };
  sites.editing = stored.id;
  if ($('restore-notice').dataset.site === stored.id) restoreNotice(null);
  formField('name').value = textField(stored.name);
  markSavedPassword(!!stored.remember);
  formatProtocol(false);
  $('site-search').value = '';
  renderSites();
  if (connect) {
    connectSaved(stored, password, '', false, answer.notice || null);
    return;
  }
  siteFeedback(answer.notice || null);
  hideEditor();
  $('site-search').focus();
}

function pickedKey(path) {
  if (connectForm().hidden) return;
  formField('key').value = path;
  clearConnectionResult();
}

// Wiring ----------------------------------------------------------------------------------

function editorInput(event) {
  const target = event.target;
  // The fingerprint choice and the retry password belong to the result box.
  if ($('connection-result').contains(target)) {
    syncSubmitButtons();
    return;
  }
  clearConnectionResult();
  if (target.name === 'password' || target.name === 'remember' || target.name === 'useSSHConfig') formatProtocol(false);
  // A typed key path selects its entry in the key list.
  if (target.name === 'key') matchEditorKey();
}

function editorChange(event) {
  const target = event.target;
  if ($('connection-result').contains(target)) {
    syncSubmitButtons();
    return;
  }
  if (target.name === 'protocol') formatProtocol(true);
  else if (target.name === 'remember' || target.name === 'useSSHConfig') formatProtocol(false);
  else if (target.name === 'tls') {
    const port = formField('port');
    if (target.value === 'implicit' && Number(port.value) === defaultPorts.ftps) port.value = String(implicitFTPSPort);
    if (target.value === 'explicit' && Number(port.value) === implicitFTPSPort) port.value = String(defaultPorts.ftps);
  }
}

function wireSiteEditor() {
  $('browse-key').addEventListener('click', () => postToShell('corvidelPick', 'key'));
  const form = connectForm();
  form.addEventListener('submit', saveServer);
  form.addEventListener('input', editorInput);
  form.addEventListener('change', editorChange);
}

registerFeature('site-editor', {
  language() {
    if (!connectForm().hidden) {
      $('editor-title').textContent = t(sites.editing ? 'editor.editServer' : 'editor.newServer');
      formatProtocol(false);
    }
    syncSubmitButtons();
  },
});
