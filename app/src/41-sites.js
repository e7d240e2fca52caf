// Saved servers: the Saved servers dialog with its searchable list,
// favourites and two-click removal, and the page's copy of the book that
// every answer carrying one replaces. The server editor and connecting have
// files of their own.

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

function siteProtocol(site) {
  return (site && site.profile && site.profile.protocol) || 'sftp';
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
  fillProblemBox($('site-feedback'), problem);
}

// Opening and closing -------------------------------------------------------------

// Shows the dialog on its server list, with nothing left of its last opening.
function showConnectDialog() {
  hideEditor();
  siteFeedback(null);
  $('site-search').value = '';
  sites.deleteCandidate = '';
  renderSites();
  clearImport();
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

function editBusy(busy) {
  setBusy(busy);
  for (const id of ['close-dialog', 'cancel-dialog', 'add-site']) $(id).disabled = !!busy;
  $('site-list').inert = !!busy;
  connectForm().inert = !!busy;
  syncSubmitButtons();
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
  renderAllBookmarks();
  const list = $('site-list');
  list.replaceChildren();
  const shown = visibleSites();
  if (!shown.length) {
    list.append(element('li', t(bookSites().length ? 'sites.noMatch' : 'sites.empty'), 'site-none'));
    return;
  }
  appendGroupedSites(list, shown, siteSearching(), siteEntry);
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

// Wiring ----------------------------------------------------------------------------------

function wireSites() {
  for (const id of ['connect-open', 'empty-connect']) {
    const button = $(id);
    button.hidden = false;
    button.addEventListener('click', openConnect);
  }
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
  wireSiteEditor();
  wireGroups();
  wireSiteImport();
  wireServerBackup();
}

registerFeature('sites', {
  wire: wireSites,
  language: () => renderSites(),
});
