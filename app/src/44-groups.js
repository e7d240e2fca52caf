// Server groups in Saved servers: the grouped list with folding sections and
// their counts, renaming a group with its subgroups, the editor's Group field
// with its suggestions, and the offer to move a "Group / Name" server into
// that group.

const groupLevels = 3;
const groupBytes = 100;
const collapsedGroupsKey = 'corvidel-collapsed-groups';
const groupNameSeparator = ' / ';

const groups = {
  collapsed: readCollapsedGroups(),  // paths of the folded sections
  renaming: '',                      // the group whose rename controls are shown
  rendering: 0,                      // running number of the sections of one drawing
};

function utf8Bytes(text) {
  return new TextEncoder().encode(text).length;
}

// The page's twin of the engine's group rule, without its control-character
// check (the engine refuses those).
function groupPath(text) {
  const names = String(text || '').split('/').map((name) => name.trim()).filter(Boolean);
  const path = names.join('/');
  if (names.length > groupLevels || utf8Bytes(path) > groupBytes) return null;
  return path;
}

function readCollapsedGroups() {
  try {
    const list = JSON.parse(readStored(collapsedGroupsKey) || '[]');
    return new Set(Array.isArray(list) ? list.filter((item) => typeof item === 'string') : []);
  } catch {
    return new Set();
  }
}

function saveCollapsedGroups() {
  writeStored(collapsedGroupsKey, JSON.stringify([...groups.collapsed]));
}

function siteGroup(site) {
  return groupPath(textField(site.group)) || '';
}

// Every group in use and every parent of one.
function siteGroupNames(list) {
  const names = new Set();
  for (const site of list) {
    const parts = siteGroup(site).split('/').filter(Boolean);
    for (let depth = 1; depth <= parts.length; depth += 1) names.add(parts.slice(0, depth).join('/'));
  }
  return [...names].sort((a, b) => siteNames.compare(a, b));
}

function groupNode(name, path) {
  return { name, path, groups: new Map(), sites: [], count: 0 };
}

function groupTree(list) {
  const root = groupNode('', '');
  for (const site of list) {
    let node = root;
    node.count += 1;
    for (const name of siteGroup(site).split('/').filter(Boolean)) {
      const path = node.path ? `${node.path}/${name}` : name;
      if (!node.groups.has(name)) node.groups.set(name, groupNode(name, path));
      node = node.groups.get(name);
      node.count += 1;
    }
    node.sites.push(site);
  }
  return root;
}

function appendGroupNode(list, node, searching, entry) {
  for (const site of node.sites) list.append(entry(site));
  const children = [...node.groups.values()].sort((a, b) => siteNames.compare(a.name, b.name));
  for (const child of children) list.append(groupSection(child, searching, entry));
}

function appendGroupedSites(list, shown, searching, entry) {
  groups.rendering = 0;
  appendGroupNode(list, groupTree(shown), searching, entry);
}

function groupSection(node, searching, entry) {
  const section = element('li', null, 'site-group');
  section.dataset.path = node.path;
  groups.rendering += 1;
  const nested = element('ul', null, 'site-group-list');
  nested.id = `site-group-list-${groups.rendering}`;
  nested.hidden = !searching && groups.collapsed.has(node.path);
  const head = element('div', null, 'site-group-head');
  if (groups.renaming === node.path) {
    head.append(...groupRenameControls(node));
  } else {
    const toggle = element('button', null, 'site-group-toggle');
    toggle.type = 'button';
    toggle.setAttribute('aria-expanded', String(!nested.hidden));
    toggle.setAttribute('aria-controls', nested.id);
    toggle.append(element('span', '▸', 'site-group-arrow'), element('span', node.name, 'site-group-name'),
      element('span', t('groups.count', { count: node.count }), 'site-group-count'));
    const rename = element('button', t('groups.rename'), 'site-group-rename');
    rename.type = 'button';
    rename.setAttribute('aria-label', t('groups.renameName', { name: node.path }));
    head.append(toggle, rename);
  }
  appendGroupNode(nested, node, searching, entry);
  section.append(head, nested);
  return section;
}

function groupRenameControls(node) {
  const input = element('input', null, 'site-group-input');
  input.value = node.path;
  input.maxLength = groupBytes;
  input.spellcheck = false;
  input.autocomplete = 'off';
  input.setAttribute('aria-label', t('groups.newName', { name: node.path }));
  const save = element('button', t('common.save'), 'site-group-save');
  save.type = 'button';
  const cancel = element('button', t('common.cancel'), 'site-group-cancel');
  cancel.type = 'button';
  return [input, save, cancel];
}

function siteSearching() {
  return $('site-search').value.trim() !== '';
}

function groupSectionOf(path) {
  return [...$('site-list').querySelectorAll('li.site-group')].find((item) => item.dataset.path === path) || null;
}

function focusGroup(path) {
  const section = groupSectionOf(path);
  const target = section && section.querySelector(':scope > .site-group-head > button, :scope > .site-group-head > input');
  (target || $('site-search')).focus();
}

function toggleGroup(section, toggle) {
  const nested = section.querySelector(':scope > .site-group-list');
  nested.hidden = !nested.hidden;
  toggle.setAttribute('aria-expanded', String(!nested.hidden));
  // A search opens every group for the moment only.
  if (siteSearching()) return;
  if (nested.hidden) groups.collapsed.add(section.dataset.path);
  else groups.collapsed.delete(section.dataset.path);
  saveCollapsedGroups();
}

function startGroupRename(path) {
  if (state.busy) return;
  groups.renaming = path;
  renderSites();
  focusGroup(path);
}

function stopGroupRename(path) {
  groups.renaming = '';
  renderSites();
  focusGroup(path);
}

// The folded state moves with the group and its subgroups.
function moveCollapsedGroups(from, to) {
  for (const path of [...groups.collapsed]) {
    if (path !== from && !path.startsWith(`${from}/`)) continue;
    groups.collapsed.delete(path);
    groups.collapsed.add(to + path.slice(from.length));
  }
  saveCollapsedGroups();
}

async function applyGroupRename(section) {
  const from = section.dataset.path;
  const input = section.querySelector('.site-group-input');
  const save = section.querySelector('.site-group-save');
  const typed = input.value;
  const to = groupPath(typed);
  if (to === from) {
    stopGroupRename(from);
    return;
  }
  save.disabled = true;
  const answer = await request('rename-group', { path: from, newName: typed });
  if (answer.error) {
    save.disabled = false;
    siteFeedback(answer.error);
    input.focus();
    return;
  }
  moveCollapsedGroups(from, to);
  takeBook(answer.book);
  groups.renaming = '';
  siteFeedback(null);
  renderSites();
  focusGroup(to);
}

function groupListClick(event) {
  const button = event.target.closest('button');
  if (!button || !button.parentElement.classList.contains('site-group-head')) return;
  const section = button.closest('li.site-group');
  if (button.classList.contains('site-group-toggle')) toggleGroup(section, button);
  else if (button.classList.contains('site-group-rename')) startGroupRename(section.dataset.path);
  else if (button.classList.contains('site-group-save')) applyGroupRename(section);
  else if (button.classList.contains('site-group-cancel')) stopGroupRename(section.dataset.path);
}

function groupListKey(event) {
  const input = event.target.closest('.site-group-input');
  if (!input || event.isComposing) return;
  const section = input.closest('li.site-group');
  if (event.key === 'Enter') {
    event.preventDefault();
    if (!section.querySelector('.site-group-save').disabled) applyGroupRename(section);
  } else if (event.key === 'Escape') {
    // Escape stops the rename; Saved servers stays open.
    event.preventDefault();
    event.stopPropagation();
    stopGroupRename(section.dataset.path);
  }
}

// The editor ---------------------------------------------------------------------

function groupEditor(site) {
  formField('group').value = textField(site && site.group);
  const options = $('site-group-options');
  options.replaceChildren(...siteGroupNames(bookSites()).map((name) => {
    const option = document.createElement('option');
    option.value = name;
    return option;
  }));
  groupSuggestion();
}

// "Clients / Client A" as the name of a server without group: the part before
// the last " / " looks like the group it belongs in.
function suggestedGroup() {
  if (!sites.editing || formField('group').value.trim()) return null;
  const name = formField('name').value;
  const cut = name.lastIndexOf(groupNameSeparator);
  if (cut < 1) return null;
  const group = groupPath(name.slice(0, cut));
  const rest = name.slice(cut + groupNameSeparator.length).trim();
  if (!group || !rest) return null;
  return { group, name: rest };
}

function groupSuggestion() {
  const box = $('group-suggestion');
  const suggestion = suggestedGroup();
  box.hidden = !suggestion;
  if (suggestion) $('group-suggestion-text').textContent = t('groups.suggest', suggestion);
}

function applyGroupSuggestion() {
  const suggestion = suggestedGroup();
  if (!suggestion) return;
  formField('group').value = suggestion.group;
  formField('name').value = suggestion.name;
  $('group-suggestion').hidden = true;
  formField('group').focus();
}

function wireGroups() {
  const list = $('site-list');
  list.addEventListener('click', groupListClick);
  list.addEventListener('keydown', groupListKey);
  $('connect-dialog').addEventListener('close', () => {
    groups.renaming = '';
  });
  $('connect-dialog').addEventListener('cancel', (event) => {
    if (list.contains(document.activeElement) && document.activeElement.classList.contains('site-group-input')) {
      event.preventDefault();
    }
  });
  connectForm().addEventListener('input', (event) => {
    if (event.target.name === 'name' || event.target.name === 'group') groupSuggestion();
  });
  $('group-suggestion-apply').addEventListener('click', applyGroupSuggestion);
}

registerFeature('groups', {
  language() {
    if (!connectForm().hidden) groupSuggestion();
  },
});
