// The desktop shell's bridge on the page: the launcher count of the queue,
// notifications of finished transfers while the window is in the
// background, the preview of a local file on Space, and the switch that
// turns the notifications off. Each part runs only when the shell's message
// handler for it exists, so the page works unchanged in a browser.

const macNotifyKey = 'corvidel-notify';
const macNameLimit = 60;
const macNotifyTitleLimit = 120;
const macNotifyBodyLimit = 240;
const macState = { badge: null };

function macHandler(name) {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[name];
  return handler && typeof handler.postMessage === 'function' ? handler : null;
}

function macPost(name, body) {
  return postToShell(name, body);
}

// The first `limit` UTF-16 units of the text, one fewer where the cut would
// split a surrogate pair: half a character is no text the shell can read.
function macCut(value, limit) {
  const text = String(value ?? '');
  if (text.length <= limit) return text;
  const last = text.charCodeAt(limit - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit);
}

// Running and waiting jobs; posted only when the count changed (the first
// call after the page loads always posts, 0 included).
function macBadge(count) {
  const value = Number.isInteger(count) && count > 0 ? count : 0;
  if (value === macState.badge || !macHandler('corvidelBadge')) return false;
  macState.badge = value;
  return macPost('corvidelBadge', value);
}

function macNotifyEnabled() {
  return readStored(macNotifyKey) !== '0';
}

function setMacNotify(on) {
  writeStored(macNotifyKey, on ? '1' : '0');
  return macNotifyEnabled();
}

// A notification shows a name, never the folder it lives in.
function macShortName(value) {
  const pieces = String(value ?? '').split(/[/\\]/).filter((piece) => piece !== '');
  const name = pieces.length ? pieces[pieces.length - 1] : '';
  return name.length > macNameLimit ? `${macCut(name, macNameLimit - 1)}…` : name;
}

function macNotify(title, body) {
  if (!macNotifyEnabled() || !macHandler('corvidelNotify')) return false;
  return macPost('corvidelNotify', { title: macCut(title, macNotifyTitleLimit), body: macCut(body, macNotifyBodyLimit) });
}

// Once per finished job of a queue run: counts it, and tells of a failure
// at once.
function macJobFinished(job, run) {
  if (!run || !job) return false;
  if (job.status === 'Complete') run.macComplete = (run.macComplete || 0) + 1;
  if (job.status !== 'Failed') return false;
  run.macFailed = (run.macFailed || 0) + 1;
  return macNotify(t('mac.notify.failed.title'), t('mac.notify.failed.body', {
    name: macShortName(job.name), host: macShortName(job.profile && job.profile.host),
  }));
}

// When a queue run ends with nothing left to do: one summary. A paused
// queue with work still waiting has not finished.
function macQueueFinished(run) {
  if (!run) return false;
  const done = run.macComplete || 0;
  const failed = run.macFailed || 0;
  if (!done && !failed) return false;
  if (state.jobs.some((job) => job.status === 'Waiting' || job.status === 'Transferring')) return false;
  const body = failed ? t('mac.notify.doneFailed.body', { done, failed }) : t('mac.notify.done.body', { count: done });
  return macNotify(t('mac.notify.done.title'), body);
}

// The shell checks the path itself (a link counts only for a file beside it).
function macQuickLook(side, file) {
  if (side !== 'local' || !file || file.kind !== 'file' || typeof file.path !== 'string' || !file.path) return false;
  if (!macHandler('corvidelQuickLook')) return false;
  return macPost('corvidelQuickLook', file.path);
}

// Space on a local file row previews it; Shift+Space selects. A row's check
// box keeps its own Space.
function macSpaceKey(event, side) {
  if (event.key !== ' ' || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey || event.isComposing) return;
  const target = event.target;
  if (!target || !target.closest || target.classList.contains('file-select') || shortcutBlocked(target)) return;
  const found = listFocus(target);
  if (!found || !found.file) return;
  if (event.shiftKey) {
    event.preventDefault();
    toggleFile(side, found.file);
  } else if (macQuickLook(side, found.file)) {
    event.preventDefault();
  }
}

function macSettings() {
  if (!macHandler('corvidelNotify') || $('settings-notify')) return false;
  const replace = $('settings-confirm-replace');
  const holder = replace && replace.closest('label');
  if (!holder) return false;
  const row = element('label', null, 'settings-check');
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.id = 'settings-notify';
  box.checked = macNotifyEnabled();
  box.addEventListener('change', () => {
    box.checked = setMacNotify(box.checked);
  });
  const text = element('span', t('mac.settings.notify'));
  text.dataset.i18n = 'mac.settings.notify';
  row.append(box, text);
  holder.after(row);
  $('settings-open')?.addEventListener('click', () => {
    box.checked = macNotifyEnabled();
  });
  return true;
}

function macFooter() {
  if (!macHandler('corvidelQuickLook') || document.querySelector('[data-i18n="mac.footer.quickLook"]')) return false;
  const select = document.querySelector('.shortcuts [data-i18n="html.select"]');
  if (!select) return false;
  const label = element('span', t('mac.footer.quickLook'));
  label.dataset.i18n = 'mac.footer.quickLook';
  const keys = element('kbd', '⇧ Space');
  select.before(label, ' · ', keys, ' ');
  keys.textContent = CorvidelI18n.keyNames(keys.textContent);
  keys.dataset.keys = '⇧ Space';
  return true;
}

function wireMacIntegration() {
  macSettings();
  macFooter();
  if (!macHandler('corvidelQuickLook')) return;
  for (const side of panelSides) $(`${side}-list`).addEventListener('keydown', (event) => macSpaceKey(event, side));
}

wireMacIntegration();
