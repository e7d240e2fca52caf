// Connecting a saved server or a quick connection into the visible
// connection tab; the result box that explains a failed connection and
// offers the next step (a password, a host key or certificate to review);
// and reconnecting the saved server of `last` when the page starts.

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

// A problem the password answers stands right under the password field,
// where the user is about to type; any other just above the form's buttons.
function placeConnectionResult(box, problem) {
  const form = connectForm();
  if (passwordFocusCodes.has(problem.code)) formField('password').closest('label').after(box);
  else form.querySelector('.dialog-actions').before(box);
}

// Focuses the password field with the problem about it in view below it.
function focusPasswordProblem() {
  formField('password').focus();
  const box = $('connection-result');
  if (!box.hidden) box.scrollIntoView({ block: 'nearest' });
}

function showConnectionResult(result, site, password) {
  clearConnectionResult();
  const box = $('connection-result');
  const problem = (result && result.error) || result || {};
  box.dataset.kind = problem.warning ? 'warning' : 'error';
  placeConnectionResult(box, problem);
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
  else if (passwordFocusCodes.has(problem.code)) focusPasswordProblem();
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
  rememberRecentServer();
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

// The reconnect banner --------------------------------------------------------------

// Codes whose failure a second attempt may cure.
const restoreRetryCodes = new Set(['UNREACHABLE', 'FTP_CONNECTION', 'CONNECTION_CLOSED', 'FTP_421', 'FTP_425', 'FTP_426']);

function restoreNotice(site, result) {
  const box = $('restore-notice');
  box.replaceChildren();
  if (!result) {
    box.hidden = true;
    delete box.dataset.site;
    return;
  }
  const problem = result.error || result;
  box.dataset.site = site.id;
  box.dataset.kind = problem.warning ? 'warning' : 'error';
  const shown = diagnosis(problem);
  shown.querySelector('strong').textContent = t('restore.title', { name: site.name });
  const actions = element('div', null, 'notice-actions');
  if (restoreRetryCodes.has(problem.code)) {
    const again = element('button', t('common.tryAgain'), 'tool');
    again.type = 'button';
    again.addEventListener('click', () => {
      if (state.busy || waitingJobs().length || savedServersOpen()) return;
      const hadFocus = document.activeElement === again;
      reconnectSavedSite(site, { restore: true });
      if (hadFocus) (box.querySelector('button') || $('connect-open')).focus();
    });
    actions.append(again);
  }
  const review = element('button', t('restore.review'), 'tool');
  review.type = 'button';
  review.addEventListener('click', () => reviewSiteFailure(site, problem));
  actions.append(review);
  shown.append(actions);
  box.append(shown);
  box.hidden = false;
  renderConnection();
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
  await recentBookReady();
  const site = state.book.last ? siteById(state.book.last) : null;
  if (site && site.restore && !savedServersOpen()) connectSaved(site, '', '', true);
}

registerFeature('connect', {
  // The saved queue is loaded before the last server reconnects, so that
  // restored jobs find their tabs.
  start() {
    restoreQueue().then(() => restoreServer());
  },
});
