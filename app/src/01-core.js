// The page's core: the token, the shared state, the features' hooks, the one
// way to reach the engine, problems, the activity log, the support report and
// the busy rules.

// Every problem code the interface knows. The engine's assistant reads this
// declaration from the served script, so it stays on one line in this form.
const knownCodes = new Set(['AI_BAD_REQUEST', 'AI_BUSY', 'AI_CHAT_UNKNOWN', 'AI_CONSENT', 'AI_MODEL', 'AI_PLAN_INVALID', 'AI_RATE_LIMIT', 'AI_RESPONSE', 'AI_TIMEOUT', 'AI_TOO_LARGE', 'AI_UNAVAILABLE', 'ALREADY_PRESENT', 'ARCHIVE_CANCELLED', 'ARCHIVE_EMPTY', 'ARCHIVE_ENTRY_MISSING', 'ARCHIVE_KIND_CONFLICT', 'ARCHIVE_STAGING_INVALID', 'ARCHIVE_STALLED', 'ARCHIVE_TIME_LIMIT', 'ARCHIVE_TOO_LARGE', 'ARCHIVE_TOO_MANY_ENTRIES', 'ASKPASS_UNAVAILABLE', 'AUTHORIZED_KEYS_CHANGED', 'AUTHORIZED_KEYS_REPLACE', 'AUTHORIZED_KEYS_UNSAFE', 'BACKUP_INVALID', 'BACKUP_TOO_LARGE', 'BACKUP_VERSION', 'BANDWIDTH_INVALID', 'BANDWIDTH_SCHEDULE_INVALID', 'BOOKMARK_LIMIT', 'BOOKMARK_NAME', 'BOOKMARK_PATH', 'BOOKMARK_SIDE', 'BUSY', 'COMPARISON_CANCELLED', 'COMPARISON_INVALID_ENTRY', 'COMPARISON_LIMIT', 'COMPARISON_REDIRECT', 'COMPARISON_TIMEOUT', 'CONNECTION_CLOSED', 'CONNECTION_LIMIT', 'CONTENT_CHANGED', 'CONTENT_LIMIT', 'CONTENT_UNAVAILABLE', 'COPY_CANCELLED', 'COPY_INTO_ITSELF', 'COPY_INVALID', 'COPY_NAME_UNAVAILABLE', 'COPY_NOTHING', 'COPY_STALLED', 'COPY_TIME_LIMIT', 'COPY_TOO_LARGE', 'CREDENTIAL_CLEANUP', 'CREDENTIAL_STORE', 'DEFAULT_FOLDER_INVALID', 'DEFAULT_FOLDER_MISSING', 'DEMO_FTP_ONLY', 'DESTINATION_EXISTS', 'DIFF_BINARY', 'DIFF_CANCELLED', 'DIFF_TOO_LARGE', 'DIFF_UNAVAILABLE', 'DUPLICATE_FILES_ONLY', 'ENTRY_CHANGED', 'EPSV', 'FILE_REQUIRED', 'FOLDER_NOT_EMPTY', 'FOLDER_REQUIRED', 'FTPS_CERT_CHANGED', 'FTPS_CERT_UNTRUSTED', 'FTPS_DATA_PROTECTION', 'FTPS_DATA_TLS', 'FTPS_TLS', 'FTPS_UNAVAILABLE', 'FTP_500', 'FTP_501', 'FTP_502', 'FTP_504', 'FTP_550', 'FTP_CONNECTION', 'FTP_MERGE_UNAVAILABLE', 'FTP_MLSD_UNAVAILABLE', 'FTP_RENAMED_FILE', 'FTP_REPLACE_UNAVAILABLE', 'FTP_REPLY_TOO_LARGE', 'FTP_SIZE_MISMATCH', 'FTP_STOU_UNAVAILABLE', 'FTP_UPLOAD_NAME_UNKNOWN', 'GROUP_NOT_FOUND', 'HISTORY_FILTER', 'HISTORY_STORE', 'HOST_KEY_REJECTED', 'IMPORT_FORMAT', 'IMPORT_INVALID', 'IMPORT_LIMIT', 'IMPORT_TOO_LARGE', 'INVALID_CONNECTION', 'INVALID_DESTINATION', 'INVALID_ENTRY', 'INVALID_FOLDER_NAME', 'INVALID_HOST_KEY', 'INVALID_NAME', 'INVALID_PATH', 'INVALID_PROTOCOL', 'INVALID_TEXT', 'INVALID_TRANSFER', 'KEY_PATH', 'LOCAL_CHANGED', 'LOCAL_DISK_FULL', 'LOCAL_NOT_A_FOLDER', 'LOCAL_PATH_NOT_FOUND', 'LOCAL_PATH_TOO_LONG', 'LOCAL_PERMISSION_DENIED', 'LOCAL_QUOTA_EXCEEDED', 'LOCAL_READ_ONLY', 'LOCAL_TOO_MANY_FILES', 'LOGIN_REJECTED', 'MLSD', 'MOVE_UNAVAILABLE', 'NAME_TOO_LONG', 'ZIVI_CHANGE_SECRETS', 'ZIVI_FILE_BINARY', 'ZIVI_FILE_RANGE', 'ZIVI_FILE_TOO_LARGE', 'ZIVI_FILE_UNAVAILABLE', 'ZIVI_PLAN_FOLDER', 'NOOP', 'NOT_TRUSTED', 'NO_HOST_KEY', 'NO_SHARED_CONNECTION', 'OPERATION_FAILED', 'PASSWORD_REQUIRED', 'PASV', 'PERMISSIONS_NOT_SET', 'PLAN_DELETE_CHANGED', 'PLAN_DELETE_FOLDER_KEPT', 'POST', 'PREVIEW_BINARY', 'PREVIEW_TOO_LARGE', 'PREVIEW_UNAVAILABLE', 'PROXY_PASSWORD', 'PROXY_UNSUPPORTED', 'PWD', 'QUEUE_SET_ASIDE', 'QUEUE_STORE', 'RECENT_INVALID', 'RECONNECT_PAUSED', 'RELAY_FOLDER_FTP', 'RELAY_INVALID', 'RELAY_NO_SPACE', 'RELAY_SIZE_UNKNOWN', 'RELAY_TOO_LARGE', 'RENAME_UNAVAILABLE', 'SAFE_REPLACE_UNAVAILABLE', 'SAFE_UPLOAD_UNAVAILABLE', 'SESSION_FAILED', 'SETTINGS_SET_ASIDE', 'SETTINGS_STORE', 'SFTP_PATH_NOT_FOUND', 'SFTP_PERMISSION_DENIED', 'SITE_GROUP', 'SITE_LIMIT', 'SITE_NAME', 'SITE_NOT_FOUND', 'SITE_START_PATH', 'SITE_STORE', 'SIZE_INVALID', 'SOURCE_CHANGED', 'SSH_CONFIG', 'SSH_KEYGEN_FAILED', 'SSH_KEY_EXISTS', 'SSH_KEY_NAME', 'SSH_KEY_NOT_FOUND', 'SSH_KEY_SFTP_ONLY', 'SSH_KEY_STORE', 'SSH_MISSING', 'START_FOLDER_UNAVAILABLE', 'STOU', 'SUBSYSTEM', 'SYNC_PROFILES_SET_ASIDE', 'SYNC_PROFILES_VERSION', 'SYNC_PROFILE_INVALID', 'SYNC_PROFILE_LIMIT', 'SYNC_PROFILE_NAME', 'SYNC_PROFILE_NOT_FOUND', 'SYNC_PROFILE_SERVER', 'SYNC_PROFILE_STORE', 'SYNC_SCHEDULE_OFF', 'SYNC_SCHEDULE_PAUSED', 'SYNC_SCHEDULE_REFUSED', 'SYNC_SCHEDULE_SFTP', 'SYNC_SCHEDULE_SIGN_IN', 'SYNC_SCHEDULE_UNTRUSTED', 'TEMP_REMAINS', 'TEXT_BINARY', 'TEXT_ENCODING', 'TEXT_READ_ONLY', 'TEXT_TOO_LARGE', 'TRANSFER_CANCELLED', 'TRANSFER_FILTER_INVALID', 'TRANSFER_FILTER_LIMIT', 'TRANSFER_INTERRUPTED', 'TRANSFER_NOT_ACTIVE', 'TRANSFER_STALLED', 'TRANSFER_TIME_LIMIT', 'TRASH_UNAVAILABLE', 'TREE_INVALID_NAME', 'TREE_LIMIT', 'TREE_REDIRECT', 'TREE_SPECIAL_FILE', 'TRUST_STORE', 'UNKNOWN_ACTION', 'UNREACHABLE', 'VERIFY_HOST', 'VERIFY_MISMATCH', 'VERIFY_SKIPPED', 'ZIP_DUPLICATE_NAME', 'ZIP_ENCRYPTED', 'ZIP_INVALID', 'ZIP_TOO_LARGE', 'ZIP_UNSAFE_NAME', 'ZIP_UNSUPPORTED']);

const tokenKey = 'corvidel-token';
const tokenPattern = /^[0-9a-f]{48}$/;
const activityLimit = 100;
const supportEventLimit = 50;
const heartbeatInterval = 20000;
const apiPath = '/api';

const $ = (id) => document.getElementById(id);

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function isRecord(value) {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

// Features --------------------------------------------------------------------
// Each feature registers the hooks it has, once, when its file runs; the core
// and the start-up call them in the order the features registered, which is
// the order of the files in the joined script. The hooks:
//   wire()          fastens the feature's handlers to the page, at start
//   prepare()       draws what must stand before the first page is shown
//   start()         the feature's own start once the page stands
//   language()      redraws the feature's texts after a language change
//   render()        redraws what depends on the connection and the busy state
//   busy(busy)      follows the busy state; idle() runs when nothing holds it
//   page(page)      follows the page being shown
//   answered(action, result)      sees every answer of the engine
//   problem(box, problem, protocol)  adds to the box that shows a problem
const features = [];

function registerFeature(name, hooks) {
  features.push({ name, ...hooks });
}

function eachFeature(hook, ...args) {
  return features.filter((feature) => feature[hook]).map((feature) => feature[hook](...args));
}

// Browser storage may be missing or refuse access (private modes, the shell's
// web view); such a storage counts as empty and writes are dropped.
function browserStore(kind) {
  try {
    return kind === 'session' ? window.sessionStorage : window.localStorage;
  } catch {
    return null;
  }
}

function readStored(key, kind = 'local') {
  try {
    return browserStore(kind)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeStored(key, value, kind = 'local') {
  try {
    const store = browserStore(kind);
    if (!store) return;
    if (value === null || value === undefined) store.removeItem(key);
    else store.setItem(key, value);
  } catch {
    // A full or refused storage keeps the value for this page only.
  }
}

// The token arrives once in the address fragment; it is kept for the browser
// session so that a reload keeps working, and removed from the address so it
// does not linger in the history or in a copied link.
function takeToken() {
  const fragment = location.hash.startsWith('#') ? location.hash.slice(1) : '';
  if (tokenPattern.test(fragment)) {
    writeStored(tokenKey, fragment, 'session');
    history.replaceState(history.state, '', location.pathname + location.search);
  }
  return readStored(tokenKey, 'session') || '';
}

let apiToken = '';

const state = {
  version: '',
  platform: '',
  importPreview: null,
  local: null,
  selection: null,
  busy: false,
  page: 'files',
  jobs: [],
  queuePaused: false,
  queueWorking: false,
  queueLoaded: false,
  queueRestoreDone: false,
  showHidden: false,
  book: { sites: [], lastSite: '' },
  connections: [],
  connection: null,
  get profile() {
    return this.connection ? this.connection.profile : null;
  },
  set profile(value) {
    if (this.connection) this.connection.profile = value;
  },
  get activeSite() {
    return this.connection ? this.connection.activeSite : '';
  },
  set activeSite(value) {
    if (this.connection) this.connection.activeSite = value;
  },
  get remote() {
    return this.connection ? this.connection.remote : null;
  },
  set remote(value) {
    if (this.connection) this.connection.remote = value;
  },
  get connectionId() {
    return this.connection ? this.connection.id : '';
  },
};

// Sequence numbers and loading marks of the panel listings.
let localRequest = 0;
let remoteRequest = 0;
let localFolderLoading = false;
let remoteFolderLoading = false;

function panelLoading(side) {
  return side === 'local' ? localFolderLoading : remoteFolderLoading;
}

function setPanelLoading(side, loading) {
  if (side === 'local') localFolderLoading = loading;
  else remoteFolderLoading = loading;
  const list = $(`${side}-list`);
  if (loading) list.setAttribute('aria-busy', 'true');
  else list.removeAttribute('aria-busy');
}

function nextPanelRequest(side) {
  return side === 'local' ? ++localRequest : ++remoteRequest;
}

function currentPanelRequest(side) {
  return side === 'local' ? localRequest : remoteRequest;
}

function panelListing(side) {
  return side === 'local' ? state.local : state.remote;
}

function setPanelListing(side, listing) {
  if (side === 'local') state.local = listing;
  else state.remote = listing;
}

// SFTP lists on sessions of its own; FTP and FTPS have one control connection.
function parallelBrowsing(profile) {
  return !profile || !profile.protocol || profile.protocol === 'sftp';
}

function isFTP(profile) {
  return !!profile && (profile.protocol === 'ftp' || profile.protocol === 'ftps');
}

// Engine requests -------------------------------------------------------------

const changeActionPattern = /^(mkdir|rename|delete|move)-(local|remote)$/;

function unreachableProblem(action) {
  let next = t('err.unreachable.next');
  if (action === 'transfer') next = t('err.unreachable.transfer');
  else if (changeActionPattern.test(action)) next = t('err.unreachable.change');
  const problem = { title: t('err.unreachable.title'), next };
  if (action === 'transfer') problem.noRetry = true;
  return problem;
}

// Notices an answer may carry whatever it was asked, such as the engine's
// word that a damaged store was set aside: a feature adds their codes, and
// the notice box shows them as they come.
const passingNotices = new Set();

async function request(action, fields = {}, options = {}) {
  if (!apiToken) return { error: { title: t('err.reopen.title'), next: t('err.reopen.next') } };
  let result;
  try {
    const reply = await fetch(apiPath, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Corvidel-Token': apiToken },
      body: JSON.stringify({ action, ...fields }),
      signal: options.signal,
    });
    if (!reply.ok) return { error: unreachableProblem(action) };
    result = await reply.json();
  } catch {
    return { error: unreachableProblem(action) };
  }
  if (!result || typeof result !== 'object' || Array.isArray(result)) return { error: unreachableProblem(action) };
  if (!options.quiet) recordActivity(action, fields, result);
  if (isRecord(result.notice) && passingNotices.has(result.notice.code)) notice(result.notice);
  eachFeature('answered', action, result);
  return result;
}

// Activity log and support events -------------------------------------------

const quietActions = new Set([
  'about', 'cancel-transfer', 'cancel-comparison', 'cancel-plan', 'heartbeat', 'transfer-progress', 'load-queue',
  'save-queue', 'sites', 'favorite-site', 'edit-status', 'search-progress', 'cancel-search', 'history',
  'history-export', 'default-local-path', 'transfer-filters', 'watch-status',
]);

const supportActions = new Set([
  'connect', 'local', 'remote', 'transfer', 'mkdir-local', 'mkdir-remote', 'rename-local', 'rename-remote',
  'delete-local', 'delete-remote', 'move-local', 'move-remote', 'preview-local', 'preview-remote', 'text-diff',
  'compare-tree', 'disconnect', 'save-site', 'delete-site', 'ssh-key-create', 'ssh-key-install', 'save-sync-profile',
]);

const supportEvents = [];

function supportCode(code) {
  if (typeof code !== 'string') return 'UNCLASSIFIED';
  if (knownCodes.has(code) || /^FTP_[1-5][0-9]{2}$/.test(code) || /^SFTP_STATUS_[0-9]{1,3}$/.test(code)) return code;
  return 'UNCLASSIFIED';
}

function rememberSupportEvent(action, result) {
  if (!supportActions.has(action)) return;
  const code = result && result.error ? supportCode(result.error.code) : 'OK';
  supportEvents.push({ action, code });
  while (supportEvents.length > supportEventLimit) supportEvents.shift();
}

function textField(value) {
  return typeof value === 'string' ? value : '';
}

function recordActivity(action, fields, result) {
  if (quietActions.has(action)) return;
  rememberSupportEvent(action, result);
  const log = $('activity-log');
  if (!log) return;
  const context = [
    textField(fields && fields.source),
    textField(fields && fields.path),
    textField(result && result.profile && result.profile.host),
    textField(fields && fields.profile && fields.profile.host),
  ].find((text) => text !== '') || '';
  const failed = !!(result && result.error);
  const outcome = failed ? localizeIssue(result.error).title || result.error.code || '' : t('common.ok');
  const what = context ? `${action} ${context}` : action;
  const line = element('li', `${formatTime(Date.now())} · ${what} · ${outcome}`);
  if (failed) line.dataset.error = 'true';
  log.prepend(line);
  while (log.children.length > activityLimit) log.lastElementChild.remove();
}

const reportPlatforms = new Map([['darwin', 'macOS'], ['windows', 'Windows'], ['linux', 'Linux']]);

// The report stays English whatever the language: support reads it.
function supportReport() {
  const version = /^[0-9]+\.[0-9]+\.[0-9]+$/.test(state.version) ? state.version : 'Unknown';
  const platform = reportPlatforms.get(state.platform) || 'Unknown';
  const lines = [`Corvidel ${version}`, `Platform: ${platform}`, 'Report: operation identifiers only', ''];
  for (const event of supportEvents) lines.push(`${event.action}: ${event.code}`);
  return lines.join('\n');
}

async function askAbout() {
  const result = await request('about', {}, { quiet: true });
  if (!result.error) {
    state.version = textField(result.version);
    state.platform = textField(result.platform);
    CorvidelI18n.setPlatform(state.platform);
  }
  return result;
}

// Problems -----------------------------------------------------------------------

function visibleProtocol() {
  return (state.profile && state.profile.protocol) || 'sftp';
}

function diagnosis(problem, protocol) {
  const issue = localizeIssue(problem || {}) || {};
  const box = element('div', null, 'diagnosis');
  box.append(element('strong', textField(issue.title)), element('p', textField(issue.next)));
  if (issue.stage && issue.code) {
    const details = element('details', null, 'technical');
    details.append(element('summary', t('diag.technical')), element('code', `${issue.stage} / ${issue.code}`));
    box.append(details);
  }
  if (issue.code) eachFeature('problem', box, problem, protocol);
  return box;
}

// Shows a problem in its box, or empties and hides the box.
function fillProblemBox(box, problem, protocol) {
  box.replaceChildren();
  box.hidden = !problem;
  if (!problem) {
    delete box.dataset.kind;
    return;
  }
  box.dataset.kind = problem.warning ? 'warning' : 'error';
  box.append(diagnosis(problem, protocol));
}

function notice(problem) {
  fillProblemBox($('notice'), problem);
}

function warning(title, next) {
  notice({ title, next, warning: true });
}

function setFolderStatus(text) {
  $('folder-status').textContent = text || '';
}

// Busy rules ---------------------------------------------------------------------

function waitingJobs() {
  return state.jobs.filter((job) => job.status === 'Waiting');
}

function anyDialogOpen() {
  return !!document.querySelector('dialog[open]');
}

function setBusy(busy) {
  state.busy = !!busy;
  renderConnection();
  eachFeature('busy', state.busy);
  if (!state.busy) eachFeature('idle');
}

function browseBlockReason(side) {
  if (side === 'remote' && !state.profile) return t('block.connectToBrowse');
  if (!state.busy) return '';
  if (state.queueWorking && (side === 'local' || parallelBrowsing(state.profile))) return '';
  if (state.queueWorking) return t('block.ftpBusy');
  return t('common.waitOperation');
}

function browseLocked(side) {
  return !!browseBlockReason(side);
}

function changeBlockReason() {
  if (state.queueWorking || waitingJobs().length) return t('block.changes');
  if (state.busy) return t('block.changesBusy');
  return '';
}

function disconnectBlockReason() {
  if (state.busy && state.queueWorking) return t('block.disconnectTransfer');
  if (state.busy) return t('block.disconnectBusy');
  if (waitingJobs().length && !state.queuePaused) return t('block.disconnectQueue');
  return '';
}

function connectionTabsBlockReason() {
  if (anyDialogOpen()) return t('conn.closeDialogFirst');
  if (state.busy && !state.queueWorking) return t('common.waitOperation');
  return '';
}

function explainBlockedDisconnect(reason) {
  if (!reason) return false;
  warning(t('block.disconnect.title'), reason);
  return true;
}

// The connection is locked while something holds the workspace, or while jobs
// wait for a queue that is not paused: changing servers then would strand them.
function connectionLocked() {
  return state.busy || (waitingJobs().length > 0 && !state.queuePaused);
}

function profileWhere(profile) {
  return `${profile.user}@${profile.host}`;
}

function renderConnection() {
  const profile = state.profile;
  const status = $('status');
  const text = $('status-text');
  if (profile) {
    const where = `${String(profile.protocol || 'sftp').toUpperCase()} · ${profileWhere(profile)}`;
    text.textContent = where;
    status.title = t('status.connectedTo', { where });
    status.dataset.active = 'true';
  } else {
    text.textContent = t('status.notConnected');
    status.title = t('status.notConnectedServer');
    status.dataset.active = 'false';
  }

  const disconnect = $('disconnect');
  disconnect.hidden = !profile;
  const reason = disconnectBlockReason();
  disconnect.disabled = !!reason;
  disconnect.title = reason;

  const locked = connectionLocked();
  for (const id of ['connect-open', 'empty-connect']) $(id).disabled = locked;
  for (const button of $('restore-notice').querySelectorAll('button')) button.disabled = locked;
  $('quick-connect').inert = locked || !state.queueRestoreDone;

  $('server-subtitle').textContent = profile ? `${profile.user} @ ${profile.host}` : t('server.remoteFiles');
  for (const id of ['remote-tabbar', 'remote-path', 'remote-controls', 'remote-columns', 'remote-list', 'remote-folder-actions']) {
    $(id).hidden = !profile;
  }
  $('empty-remote').hidden = !!profile;
  const blocked = profile ? browseBlockReason('remote') : '';
  for (const id of ['remote-path', 'remote-controls', 'remote-columns', 'remote-list']) $(id).inert = !!blocked;
  $('remote-list').title = blocked;

  eachFeature('render');
}

// Pages ----------------------------------------------------------------------------

function reducedMotion() {
  return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function showPage(page, focus) {
  state.page = page === 'transfers' ? 'transfers' : 'files';
  const transfers = state.page === 'transfers';
  $('queue').hidden = !transfers && state.jobs.length === 0;
  $('title').textContent = t(transfers ? 'page.transfers' : 'page.files');
  $('description').textContent = t(transfers ? 'page.transfers.description' : 'page.files.description');
  for (const [id, current] of [['files-nav', !transfers], ['transfers-nav', transfers]]) {
    const button = $(id);
    button.classList.toggle('current', current);
    if (current) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  eachFeature('page', state.page);
  if (transfers) {
    const queue = $('queue');
    queue.scrollIntoView({ block: 'start', behavior: reducedMotion() ? 'auto' : 'smooth' });
    if (focus) queue.focus({ preventScroll: true });
  }
}

// Help & support ---------------------------------------------------------------

async function openSupport() {
  const dialog = $('support-dialog');
  if (dialog.open) return;
  if (anyDialogOpen()) return;
  $('support-report').value = supportReport();
  $('support-status').textContent = '';
  dialog.showModal();
  await askAbout();
  if (dialog.open) $('support-report').value = supportReport();
}

async function copySupportReport() {
  const report = $('support-report');
  report.value = supportReport();
  try {
    await navigator.clipboard.writeText(report.value);
    $('support-status').textContent = t('support.copied');
  } catch {
    report.focus();
    report.select();
    $('support-status').textContent = t('support.copyManually');
  }
}

function wireSupport() {
  $('support-open').addEventListener('click', openSupport);
  $('sidebar-help').addEventListener('click', openSupport);
  $('support-copy').addEventListener('click', copySupportReport);
}

function startHeartbeat() {
  setInterval(() => request('heartbeat', {}, { quiet: true }), heartbeatInterval);
}
