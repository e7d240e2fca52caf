// Saved servers and connecting: the Saved servers dialog with its searchable
// list, favourites and two-click removal; the server editor; connecting a
// saved server or a quick connection into the visible connection tab; the
// result box that explains a failed connection and offers the next step (a
// password, a host key or certificate to review); and reconnecting the saved
// server of `last` when the page starts.

const defaultPorts = { sftp: 22, ftp: 21, ftps: 21 };
const implicitFTPSPort = 990;
const passwordFocusCodes = new Set(['PASSWORD_REQUIRED', 'LOGIN_REJECTED', 'CREDENTIAL_STORE']);
const hostPlaceholder = 'sftp.example.com';

const sites = {
  editing: '',           // id of the server in the editor; '' for a new one or a quick connection
  deleteCandidate: '',   // id whose Remove button waits for its confirmation
  pendingTrust: null,    // the server whose connection waits for a fingerprint approval
  pendingTrustPassword: '',
  pendingKind: '',       // 'keys' (host-key fingerprints) or 'cert' (an FTPS certificate)
  preferredProtocol: 'sftp',
};

function connectForm() {
  return $('connect-form');
}

function formField(name) {
  return connectForm().elements.namedItem(name);
}

function formProtocol() {
  const checked = connectForm().querySelector('input[name="protocol"]:checked');
  return checked ? checked.value : 'sftp';
}

function siteProtocol(site) {
  return (site && site.profile && site.profile.protocol) || 'sftp';
}

function defaultPort(protocol) {
  return defaultPorts[protocol] || defaultPorts.sftp;
}

function savedServersOpen() {
  return $('connect-dialog').open;
}

function focusSavedServersSearch() {
  if (!savedServersOpen()) return false;
  $('site-search').focus();
  return true;
}

function bookSites() {
  return Array.isArray(state.book.sites) ? state.book.sites : [];
}

function siteById(id) {
  return bookSites().find((site) => site.id === id) || null;
}

// Every answer that carries a book replaces the page's copy; records the
// page cannot use are left out.
function takeBook(book) {
  if (!book || typeof book !== 'object') return;
  const list = Array.isArray(book.sites) ? book.sites : [];
  state.book = {
    sites: list.filter((site) => site && typeof site.id === 'string' && site.profile && typeof site.profile === 'object'),
    last: textField(book.last),
    localBookmarks: Array.isArray(book.localBookmarks) ? book.localBookmarks : [],
  };
  renderConnectionTabs();
}

function siteFeedback(problem) {
  const box = $('site-feedback');
  box.replaceChildren();
  box.hidden = !problem;
  if (!problem) {
    delete box.dataset.kind;
    return;
  }
  box.dataset.kind = problem.warning ? 'warning' : 'error';
  box.append(diagnosis(problem));
}

// Opening and closing -------------------------------------------------------------

// Shows the dialog on its server list, with nothing left of its last opening.
function showConnectDialog() {
  hideEditor();
  siteFeedback(null);
  $('site-search').value = '';
  sites.deleteCandidate = '';
  renderSites();
  $('connect-dialog').showModal();
}

function openConnect() {
  if (state.busy || (waitingJobs().length && !state.queuePaused) || anyDialogOpen()) return false;
  showConnectDialog();
  if (!bookSites().length) editSite(null);
  else $('site-search').focus();
  return true;
}

function openNewServer() {
  if (!savedServersOpen() && !openConnect()) return false;
  if (state.busy) return false;
  editSite(null);
  return true;
}

function hideEditor() {
  clearConnectionResult();
  connectForm().hidden = true;
  sites.editing = '';
}

function backToList() {
  if (state.busy) return;
  hideEditor();
  $('site-search').focus();
}

// The list ----------------------------------------------------------------------------

const siteNames = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function siteText(site) {
  const profile = site.profile || {};
  return [site.name, profile.host, profile.user, profile.protocol || 'sftp', site.group]
    .map((part) => textField(part)).join(' ').toLowerCase();
}

function visibleSites() {
  const words = $('site-search').value.toLowerCase().trim().split(/\s+/).filter(Boolean);
  const current = state.activeSite;
  const rank = (site) => (site.id === current ? 0 : site.favorite ? 1 : 2);
  return bookSites()
    .filter((site) => {
      const text = siteText(site);
      return words.every((word) => text.includes(word));
    })
    .sort((a, b) => rank(a) - rank(b) || siteNames.compare(textField(a.name), textField(b.name)));
}

function siteButton(label, className, site, name) {
  const button = element('button', label, className);
  button.type = 'button';
  button.dataset.id = site.id;
  if (name) button.setAttribute('aria-label', t(name, { name: textField(site.name) }));
  return button;
}

function siteEntry(site) {
  const item = element('li', null, 'site');
  item.dataset.id = site.id;
  const profile = site.profile || {};
  const open = siteButton(null, 'site-open', site, 'sites.connectTo');
  const head = element('span', null, 'site-head');
  head.append(element('span', textField(site.name), 'site-name'),
    element('span', String(profile.protocol || 'sftp').toUpperCase(), 'site-protocol'));
  if (site.id === state.activeSite && state.profile) head.append(element('span', t('sites.connected'), 'site-badge'));
  open.append(head, element('span', `${textField(profile.user)} @ ${textField(profile.host)}`, 'site-where'));

  const favorite = siteButton(site.favorite ? '★' : '☆', 'site-favorite', site, 'sites.favorite');
  favorite.setAttribute('aria-pressed', String(!!site.favorite));
  favorite.title = t(site.favorite ? 'sites.unfavorite' : 'sites.addFavorite');
  const edit = siteButton(t('common.edit'), 'site-edit', site, 'sites.editName');
  const confirming = sites.deleteCandidate === site.id;
  const remove = siteButton(t(confirming ? 'common.confirmRemove' : 'common.remove'), 'site-remove', site,
    confirming ? 'sites.confirmRemoval' : 'sites.removeName');
  if (confirming) remove.classList.add('danger');
  const actions = element('span', null, 'site-actions');
  actions.append(favorite, edit, remove);
  item.append(open, actions);
  return item;
}

function renderSites() {
  renderBookmarkStar('local');
  renderBookmarkStar('remote');
  const list = $('site-list');
  list.replaceChildren();
  const shown = visibleSites();
  if (!shown.length) {
    list.append(element('li', t(bookSites().length ? 'sites.noMatch' : 'sites.empty'), 'site-none'));
    return;
  }
  for (const site of shown) list.append(siteEntry(site));
}

function siteOpenButtons() {
  return [...$('site-list').querySelectorAll('button.site-open')].filter((button) => !button.closest('[hidden]'));
}

function focusSiteButton(className, id) {
  const button = $('site-list').querySelector(`button.${className}[data-id="${CSS.escape(id)}"]`);
  if (button) button.focus();
}

async function toggleFavorite(id, button) {
  const site = siteById(id);
  if (state.busy || !site) return;
  button.disabled = true;
  const answer = await request('favorite-site', { siteId: id, favorite: !site.favorite });
  if (answer.error) {
    button.disabled = false;
    siteFeedback(answer.error);
    button.focus();
    return;
  }
  // Only this mark is taken over: the list keeps its place otherwise.
  const fresh = answer.book && Array.isArray(answer.book.sites) && answer.book.sites.find((item) => item && item.id === id);
  const mine = siteById(id);
  if (fresh && mine) mine.favorite = !!fresh.favorite;
  renderSites();
  if (savedServersOpen()) focusSiteButton('site-favorite', id);
}

async function removeSite(id) {
  if (state.busy) return;
  if (sites.deleteCandidate !== id) {
    // The first click only arms the button.
    sites.deleteCandidate = id;
    renderSites();
    focusSiteButton('site-remove', id);
    return;
  }
  editBusy(true);
  const answer = await request('delete-site', { siteId: id });
  editBusy(false);
  if (answer.error) {
    siteFeedback(answer.error);
    return;
  }
  if (state.activeSite === id) state.activeSite = '';
  if ($('restore-notice').dataset.site === id) restoreNotice(null);
  if (!connectForm().hidden && sites.editing === id) hideEditor();
  takeBook(answer.book);
  sites.deleteCandidate = '';
  renderSites();
  siteFeedback(answer.notice || null);
  $('site-search').focus();
}

function siteListClick(event) {
  const button = event.target.closest('button');
  if (!button || !button.dataset.id) return;
  const id = button.dataset.id;
  if (button.classList.contains('site-open')) {
    const site = siteById(id);
    if (site) connectSaved(site, '', '', false);
  } else if (button.classList.contains('site-favorite')) {
    toggleFavorite(id, button);
  } else if (button.classList.contains('site-edit')) {
    if (state.busy) return;
    const site = siteById(id);
    if (site) editSite(site);
  } else if (button.classList.contains('site-remove')) {
    removeSite(id);
  }
}

function plainKey(event) {
  return !event.isComposing && !event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey && !state.busy;
}

function searchKey(event) {
  if (!plainKey(event)) return;
  const buttons = siteOpenButtons();
  if (event.key === 'Enter') {
    event.preventDefault();
    if (buttons[0]) buttons[0].click();
  } else if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && buttons.length) {
    event.preventDefault();
    buttons[event.key === 'ArrowDown' ? 0 : buttons.length - 1].focus();
  }
}

function siteListKey(event) {
  if (!plainKey(event) || (event.key !== 'ArrowDown' && event.key !== 'ArrowUp')) return;
  const button = event.target.closest('button.site-open');
  if (!button) return;
  const buttons = siteOpenButtons();
  const at = buttons.indexOf(button);
  event.preventDefault();
  if (event.key === 'ArrowDown') {
    if (buttons[at + 1]) buttons[at + 1].focus();
  } else if (at <= 0) {
    $('site-search').focus();
  } else {
    buttons[at - 1].focus();
  }
}

// The editor --------------------------------------------------------------------------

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
  formField('group').value = textField(site && site.group);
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

function editBusy(busy) {
  setBusy(busy);
  for (const id of ['close-dialog', 'cancel-dialog', 'add-site']) $(id).disabled = !!busy;
  $('site-list').inert = !!busy;
  connectForm().inert = !!busy;
  syncSubmitButtons();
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
    if (passwordFocusCodes.has(answer.error.code)) formField('password').focus();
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

// The result box ----------------------------------------------------------------------

function clearConnectionResult() {
  sites.pendingTrust = null;
  sites.pendingTrustPassword = '';
  sites.pendingKind = '';
  const box = $('connection-result');
  box.replaceChildren();
  box.hidden = true;
  delete box.dataset.kind;
  syncSubmitButtons();
}

function setPendingTrust(site, password, kind) {
  sites.pendingTrust = site;
  sites.pendingTrustPassword = password || '';
  sites.pendingKind = kind;
  syncSubmitButtons();
}

// A changed SFTP host key: the review explains the risk first, and only a
// confirmation forgets the old key and shows the new fingerprints.
function hostKeyReview(site, password) {
  const wrap = element('div', null, 'hostkey-review');
  const single = () => {
    const review = element('button', t('hostkey.review'), 'tool');
    review.type = 'button';
    review.addEventListener('click', () => {
      const cancel = element('button', t('common.cancel'), 'tool');
      cancel.type = 'button';
      cancel.addEventListener('click', () => {
        single();
        wrap.querySelector('button').focus();
      });
      const forget = element('button', t('hostkey.forget'), 'danger');
      forget.type = 'button';
      forget.addEventListener('click', async () => {
        if (state.busy) return;
        editBusy(true);
        const problem = await forgetHostKeyOf(site.profile);
        editBusy(false);
        if (problem) {
          showConnectionResult({ error: problem }, site, password);
          return;
        }
        connectSaved(site, password, '', false);
      });
      wrap.replaceChildren(element('p', t('hostkey.warning'), 'form-warning'), cancel, forget);
      cancel.focus();
    });
    wrap.replaceChildren(review);
  };
  single();
  return wrap;
}

function passwordRetryControls(site, result) {
  const problem = result && result.error;
  if (!problem || problem.code !== 'PASSWORD_REQUIRED' || siteProtocol(site) !== 'sftp') return null;
  const wrap = element('div', null, 'password-retry');
  const label = element('label', null, 'field');
  const input = element('input');
  input.type = 'password';
  input.name = 'retry-password';
  input.maxLength = 4096;
  input.autocomplete = 'off';
  label.append(element('span', t('common.password')), input);
  const again = element('button', t('common.tryAgain'), 'primary');
  again.type = 'button';
  // The password goes into this one request and is kept nowhere.
  const retry = () => {
    const value = input.value;
    input.value = '';
    if (!value) {
      input.focus();
      return;
    }
    connectSaved(site, value, '', false);
  };
  again.addEventListener('click', retry);
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();  // Enter would submit the form and save the server
    retry();
  });
  wrap.append(label, again);
  return wrap;
}

function showConnectionResult(result, site, password) {
  clearConnectionResult();
  const box = $('connection-result');
  const problem = (result && result.error) || result || {};
  box.dataset.kind = problem.warning ? 'warning' : 'error';
  box.append(diagnosis(problem, siteProtocol(site)));
  box.hidden = false;
  if (problem.code === 'HOST_KEY_REJECTED' && siteProtocol(site) === 'sftp') box.append(hostKeyReview(site, password));
  const certificate = certificateTrustControls(result, site && site.profile);
  if (certificate) {
    box.append(certificate);
    setPendingTrust(site, password, 'cert');
    certificate.querySelector('input[name="fingerprint"]').focus();
    return;
  }
  const retry = passwordRetryControls(site, result);
  if (retry) {
    box.append(retry);
    return;
  }
  if (result && Array.isArray(result.keys) && result.keys.length) {
    box.append(fingerprintChoice(result.keys));
    setPendingTrust(site, password, 'keys');
    const first = box.querySelector('input[name="fingerprint"]');
    if (first) first.focus();
  }
}

function showSavedConnectionFailure(site, result, password) {
  if (!savedServersOpen()) showConnectDialog();
  // A quick connection always fills a new editor.
  if (!site.id || sites.editing !== site.id || connectForm().hidden) editSite(site);
  showConnectionResult(result, site, password);
  const retry = $('connection-result').querySelector('input[name="retry-password"]');
  const problem = (result && result.error) || {};
  if (retry) retry.focus();
  else if (passwordFocusCodes.has(problem.code)) formField('password').focus();
}

// Connecting ----------------------------------------------------------------------------

function endpointHost(host) {
  return String(host || '').trim().replace(/^\[/, '').replace(/\]$/, '').toLowerCase();
}

function sameEndpoint(a, b) {
  if (!a || !b) return false;
  return (a.protocol || 'sftp') === (b.protocol || 'sftp') && endpointHost(a.host) === endpointHost(b.host) &&
    Number(a.port) === Number(b.port) && String(a.user || '').trim() === String(b.user || '').trim();
}

function findSavedSite(profile) {
  const matches = bookSites().filter((site) => sameEndpoint(site.profile, profile));
  return matches.find((site) => site.id === state.activeSite) || matches[0] || null;
}

async function saveQuickConnection(profile) {
  const site = { id: '', name: textField(profile.host), profile, remember: false, restore: false };
  const fields = { site, password: '' };
  if (state.connectionId) fields.connectionId = state.connectionId;
  return request('save-site', fields);
}

async function connectSaved(site, password, fingerprint, restoring, saveNotice) {
  if (state.busy || !site) return;
  editBusy(true);
  $('status-text').textContent = t(restoring ? 'status.reconnecting' : 'status.connecting');
  const fields = site.id ? { siteId: site.id } : { profile: site.profile };
  if (password) fields.password = password;
  if (fingerprint) fields.fingerprint = fingerprint;
  if (state.connectionId) fields.connectionId = state.connectionId;
  const result = await request('connect', fields);
  if (typeof ziviEvent === 'function') {
    // The assistant's activity log, when its page code is present.
    ziviEvent(result.error ? ziviConnectType(result.error) : 'connect-ok',
      { problem: result.error || null, protocol: siteProtocol(site), server: textField(site.name) });
  }
  if (result.error) {
    editBusy(false);
    if (restoring) restoreNotice(site, result);
    else showSavedConnectionFailure(site, result, password);
    return;
  }
  let savedId = site.id;
  let shownNotice = saveNotice || null;
  if (!site.id) {
    // A quick connection is saved once the server accepted it.
    const known = findSavedSite(result.profile);
    if (known) {
      savedId = known.id;
    } else {
      const answer = await saveQuickConnection(result.profile);
      if (answer.error) {
        shownNotice = { ...answer.error, title: t('connect.notSaved'), warning: true };
        savedId = '';
      } else {
        takeBook(answer.book);
        savedId = answer.saved && typeof answer.saved.id === 'string' ? answer.saved.id : '';
        if (answer.notice) shownNotice = answer.notice;
        renderSites();
      }
    }
  }
  editBusy(false);
  state.profile = result.profile;
  state.activeSite = savedId;
  state.remote = result.list || null;
  resetPanelTabs('remote');
  clearSelection('remote');
  formField('password').value = '';
  clearConnectionResult();
  if (savedServersOpen()) $('connect-dialog').close();
  restoreNotice(null);
  notice(result.notice || shownNotice);
  renderPanel('remote', true);
  renderTabs('remote');
  renderConnection();
  renderJobs();
  renderSites();
  if (!restoring) $('connect-open').focus();
}

function quickConnect() {
  if (state.busy || !state.queueRestoreDone || (waitingJobs().length && !state.queuePaused)) return;
  const typed = quickFields();
  const profile = {
    protocol: typed.protocol,
    host: typed.host.trim(),
    user: typed.user.trim(),
    port: Number(typed.port) || 0,
    key: '',
  };
  const password = $('quick-password').value;
  $('quick-password').value = '';
  const saved = findSavedSite(profile);
  if (saved) connectSaved(saved, password, '', false);
  else connectSaved({ id: '', name: profile.host, profile, remember: false, restore: false }, password, '', false);
}

// The reconnect banner's buttons.
function reconnectSavedSite(site, options = {}) {
  const current = (site && siteById(site.id)) || site;
  connectSaved(current, '', '', !!options.restore);
}

function reviewSiteFailure(site, problem) {
  if (state.busy) return;
  showSavedConnectionFailure((site && siteById(site.id)) || site, { error: problem }, '');
}

async function restoreServer() {
  const answer = await request('sites', {}, { quiet: true });
  if (answer.error) {
    notice(answer.error);
    return;
  }
  takeBook(answer.book);
  renderSites();
  renderRecentEmpty();
  const site = state.book.last ? siteById(state.book.last) : null;
  if (site && site.restore && !savedServersOpen()) connectSaved(site, '', '', true);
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

function wireSites() {
  for (const id of ['connect-open', 'empty-connect']) {
    const button = $(id);
    button.hidden = false;
    button.addEventListener('click', openConnect);
  }
  $('browse-key').addEventListener('click', () => postToShell('corvidelPick', 'key'));
  const dialog = $('connect-dialog');
  dialog.addEventListener('cancel', (event) => {
    if (state.busy) event.preventDefault();  // Escape waits for the running request
  });
  dialog.addEventListener('close', () => {
    clearConnectionResult();
    formField('password').value = '';
    sites.deleteCandidate = '';
  });
  $('close-dialog').addEventListener('click', () => {
    if (!state.busy) dialog.close();
  });
  $('cancel-dialog').addEventListener('click', backToList);
  $('add-site').addEventListener('click', () => {
    if (!state.busy) editSite(null);
  });
  $('site-search').addEventListener('input', () => {
    sites.deleteCandidate = '';
    renderSites();
  });
  $('site-search').addEventListener('keydown', searchKey);
  $('site-list').addEventListener('click', siteListClick);
  $('site-list').addEventListener('keydown', siteListKey);
  const form = connectForm();
  form.addEventListener('submit', saveServer);
  form.addEventListener('input', editorInput);
  form.addEventListener('change', editorChange);
  CorvidelI18n.onChange(() => {
    renderSites();
    if (!form.hidden) {
      $('editor-title').textContent = t(sites.editing ? 'editor.editServer' : 'editor.newServer');
      formatProtocol(false);
    }
    syncSubmitButtons();
  });
}
