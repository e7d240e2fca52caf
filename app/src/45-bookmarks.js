// Folder bookmarks: each panel's star bookmarks the folder it shows, and its
// menu opens, lists and removes bookmarks. The local panel keeps this
// computer's list; the server panel the list of the saved server its
// connection tab belongs to (a quick connection that is not saved has none).

const bookmarkLimit = 100;
const bookmarkShortcut = ' (⌘D / Ctrl+D)';

const bookmarkUI = {
  saving: false,                        // one bookmark request at a time
  opened: { local: null, remote: null },  // the scope each open menu was opened for
};

function bookmarkScope(side) {
  if (side === 'local') return { side: 'local' };
  if (!state.profile || !state.remote || !state.activeSite || !siteById(state.activeSite)) return null;
  return { side: 'remote', siteId: state.activeSite };
}

function sameScope(a, b) {
  return !!a && !!b && a.side === b.side && (a.siteId || '') === (b.siteId || '');
}

function panelBookmarks(side) {
  const scope = bookmarkScope(side);
  if (!scope) return null;
  const list = scope.side === 'local' ? state.book.localBookmarks : siteById(scope.siteId).bookmarks;
  return Array.isArray(list) ? list.filter((item) => item && typeof item.path === 'string') : [];
}

function bookmarkedFolder(side, folder) {
  const list = panelBookmarks(side);
  return !!list && list.some((item) => item.path === folder);
}

function bookmarkLabel(item) {
  return textField(item.name) || tabLabel(item.path);
}

function panelFolder(side) {
  const listing = panelListing(side);
  return listing ? textField(listing.path) : '';
}

function renderBookmarks(side) {
  const scope = bookmarkScope(side);
  const folder = panelFolder(side);
  const star = $(`${side}-bookmark`);
  const marked = !!folder && bookmarkedFolder(side, folder);
  star.textContent = marked ? '★' : '☆';
  star.setAttribute('aria-pressed', String(marked));
  const name = t(marked ? 'bm.remove' : 'bm.add');
  star.setAttribute('aria-label', name);
  star.title = scope ? name + CorvidelI18n.keyNames(bookmarkShortcut) : t('bm.saveFirst');
  star.disabled = !scope || !folder || bookmarkUI.saving || panelInArchive(side);
  const opener = $(`${side}-bookmarks`);
  opener.disabled = !scope;
  opener.title = t(scope ? 'bm.open' : 'bm.saveFirst');
  const opened = bookmarkUI.opened[side];
  if (!opened) return;
  if (sameScope(opened, scope)) fillBookmarkMenu(side);
  else closeBookmarkMenu(side, false);
}

function renderAllBookmarks() {
  renderBookmarks('local');
  renderBookmarks('remote');
}

async function sendBookmark(side, scope, action, folder) {
  bookmarkUI.saving = true;
  renderAllBookmarks();
  const answer = await request(action, { ...scope, path: folder });
  bookmarkUI.saving = false;
  if (answer.error) {
    notice(answer.error);
    renderAllBookmarks();
    return false;
  }
  takeBook(answer.book);
  setFolderStatus(t(action === 'remove-bookmark' ? 'bm.removed' : 'bm.added', { name: tabLabel(folder) }));
  renderAllBookmarks();
  return true;
}

function toggleBookmark(side) {
  const scope = bookmarkScope(side);
  const folder = panelFolder(side);
  if (!scope || !folder || bookmarkUI.saving) return false;
  const marked = bookmarkedFolder(side, folder);
  if (!marked && panelBookmarks(side).length >= bookmarkLimit) {
    warning(t('bm.limit.title', { count: bookmarkLimit }), t('bm.limit.next'));
    return false;
  }
  sendBookmark(side, scope, marked ? 'remove-bookmark' : 'add-bookmark', folder);
  return true;
}

// The menu ------------------------------------------------------------------------

function bookmarkMenu(side) {
  return $(`${side}-bookmark-menu`);
}

function bookmarkItems(side) {
  return [...bookmarkMenu(side).querySelectorAll('[role="menuitem"]')];
}

function fillBookmarkMenu(side) {
  const menu = bookmarkMenu(side);
  const focused = menu.contains(document.activeElement) ? document.activeElement.dataset.path : undefined;
  const list = panelBookmarks(side) || [];
  const folder = panelFolder(side);
  const items = list.map((item) => {
    const entry = element('button', null, 'folder-entry');
    entry.type = 'button';
    entry.tabIndex = -1;
    entry.setAttribute('role', 'menuitem');
    entry.dataset.path = item.path;
    entry.title = item.path;
    if (item.path === folder) entry.setAttribute('aria-current', 'true');
    entry.append(element('span', bookmarkLabel(item), 'folder-entry-name'), element('span', item.path, 'folder-entry-path'));
    return entry;
  });
  if (!items.length) {
    const empty = element('button', t(side === 'local' ? 'bm.emptyLocal' : 'bm.emptyServer'), 'folder-entry');
    empty.type = 'button';
    empty.tabIndex = -1;
    empty.setAttribute('role', 'menuitem');
    empty.setAttribute('aria-disabled', 'true');
    items.push(empty);
  }
  const hint = element('p', t('bm.hint'), 'menu-hint');
  hint.setAttribute('role', 'none');
  menu.replaceChildren(...items, hint);
  if (focused !== undefined) {
    const again = items.find((item) => item.dataset.path === focused) || items[0];
    again.focus();
  }
}

function openBookmarkMenu(side, focusLast = false) {
  const scope = bookmarkScope(side);
  const opener = $(`${side}-bookmarks`);
  if (!scope || opener.disabled) return false;
  closeBookmarkMenu(otherSide(side), false);
  closeRecentMenus();
  bookmarkUI.opened[side] = scope;
  fillBookmarkMenu(side);
  bookmarkMenu(side).hidden = false;
  opener.setAttribute('aria-expanded', 'true');
  const items = bookmarkItems(side);
  items[focusLast ? items.length - 1 : 0].focus();
  return true;
}

function closeBookmarkMenu(side, focus) {
  const menu = bookmarkMenu(side);
  if (menu.hidden && !bookmarkUI.opened[side]) return;
  const hadFocus = menu.contains(document.activeElement);
  bookmarkUI.opened[side] = null;
  menu.hidden = true;
  $(`${side}-bookmarks`).setAttribute('aria-expanded', 'false');
  if (focus || hadFocus) $(`${side}-bookmarks`).focus();
}

function openBookmark(side, path) {
  const opened = bookmarkUI.opened[side];
  closeBookmarkMenu(side, false);
  // A server bookmark belongs to the saved server it was listed for.
  if (side === 'remote' && opened && !sameScope(opened, bookmarkScope(side))) return false;
  if (side === 'remote' && !bookmarkScope(side)) return false;
  openFolder(side, path, true);
  return true;
}

async function removeBookmark(side, path) {
  const scope = bookmarkScope(side);
  if (!scope || bookmarkUI.saving) return;
  await sendBookmark(side, scope, 'remove-bookmark', path);
  if (bookmarkUI.opened[side]) {
    const items = bookmarkItems(side);
    if (items[0]) items[0].focus();
  }
}

function bookmarkMenuKeys(event, side) {
  if (event.isComposing || event.altKey || event.metaKey || event.ctrlKey) return;
  const items = bookmarkItems(side);
  const at = items.indexOf(document.activeElement);
  const focusAt = (index) => items[(index + items.length) % items.length].focus();
  const item = event.target.closest('[role="menuitem"]');
  switch (event.key) {
    case 'ArrowDown':
      focusAt(at + 1);
      break;
    case 'ArrowUp':
      focusAt(at < 0 ? items.length - 1 : at - 1);
      break;
    case 'Home':
    case 'End':
      if (event.shiftKey) return;
      focusAt(event.key === 'Home' ? 0 : items.length - 1);
      break;
    case 'Escape':
      closeBookmarkMenu(side, true);
      break;
    case 'Tab':
      closeBookmarkMenu(side, false);
      return;  // focus moves on as Tab moves it
    case 'Delete':
    case 'Backspace':
      if (event.shiftKey || !item || !item.dataset.path) return;
      removeBookmark(side, item.dataset.path);
      break;
    case 'Enter':
      if (!item || !item.dataset.path) return;
      openBookmark(side, item.dataset.path);
      break;
    default:
      return;
  }
  event.preventDefault();
}

function bookmarkOpenerKeys(event, side) {
  if (event.isComposing || event.altKey || event.metaKey || event.ctrlKey || event.shiftKey) return;
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  event.preventDefault();
  openBookmarkMenu(side, event.key === 'ArrowUp');
}

function closeMenusOutside(event) {
  for (const side of panelSides) {
    if (!bookmarkUI.opened[side]) continue;
    const target = event.target;
    if (bookmarkMenu(side).contains(target) || $(`${side}-bookmarks`).contains(target)) continue;
    closeBookmarkMenu(side, false);
  }
}

function wireBookmarks() {
  for (const side of panelSides) {
    const star = $(`${side}-bookmark`);
    const opener = $(`${side}-bookmarks`);
    // Their names and tooltips follow the panel's folder from here on.
    delete star.dataset.i18nTitle;
    delete star.dataset.i18nAriaLabel;
    delete opener.dataset.i18nTitle;
    star.hidden = false;
    opener.hidden = false;
    opener.setAttribute('aria-expanded', 'false');
    star.addEventListener('click', () => toggleBookmark(side));
    opener.addEventListener('click', () => {
      if (bookmarkUI.opened[side]) closeBookmarkMenu(side, true);
      else openBookmarkMenu(side, false);
    });
    opener.addEventListener('keydown', (event) => bookmarkOpenerKeys(event, side));
    const menu = bookmarkMenu(side);
    menu.addEventListener('keydown', (event) => bookmarkMenuKeys(event, side));
    menu.addEventListener('click', (event) => {
      const item = event.target.closest('[role="menuitem"]');
      if (item && item.dataset.path) openBookmark(side, item.dataset.path);
    });
  }
  document.addEventListener('pointerdown', closeMenusOutside);
  document.addEventListener('focusin', closeMenusOutside);
  renderAllBookmarks();
}

registerFeature('bookmarks', {
  wire: wireBookmarks,
  language: renderAllBookmarks,
});
