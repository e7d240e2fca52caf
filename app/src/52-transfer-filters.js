// Transfer filters on the page: the engine's list as the page holds it, the
// editor in Settings › Transfers, the fields a folder transfer or a scan
// sends, and the note of what a job or a scan left out.

const excludedItemsShown = 200;

state.transferFilters = { enabled: true, patterns: [], defaults: [] };
let filtersSaving = false;

function takeTransferFilters(filters) {
  if (!filters || typeof filters !== 'object') return;
  const texts = (list) => (Array.isArray(list) ? list.filter((item) => typeof item === 'string') : []);
  state.transferFilters = {
    enabled: filters.enabled !== false,
    patterns: texts(filters.patterns),
    defaults: texts(filters.defaults).length ? texts(filters.defaults) : state.transferFilters.defaults,
  };
  renderTransferFilters();
}

async function loadTransferFilters() {
  const result = await request('transfer-filters');
  if (!result.error) takeTransferFilters(result.transferFilters);
}

function transferFiltersStatus() {
  const filters = state.transferFilters;
  if (!filters.enabled) return t('filters.summary.off');
  if (!filters.patterns.length) return t('filters.summary.empty');
  return t('filters.summary.on', { count: filters.patterns.length });
}

// The editor's controls, made once inside the settings group that hosts them.
function filterEditor() {
  const group = document.getElementById('settings-filters-group');
  if (!group) return null;
  if (!document.getElementById('settings-filters')) {
    const toggle = element('label', null, 'switch-row');
    const enabled = document.createElement('input');
    enabled.type = 'checkbox';
    enabled.id = 'settings-filters-enabled';
    toggle.append(enabled, element('span', null, 'settings-filters-enabled-text'));
    const label = element('label', null, 'settings-filters-label');
    label.htmlFor = 'settings-filters';
    const area = document.createElement('textarea');
    area.id = 'settings-filters';
    area.rows = 6;
    area.spellcheck = false;
    const actions = element('div', null, 'settings-filters-actions');
    const save = element('button', null, 'tool');
    save.type = 'button';
    save.id = 'settings-filters-save';
    const defaults = element('button', null, 'tool');
    defaults.type = 'button';
    defaults.id = 'settings-filters-defaults';
    actions.append(save, defaults);
    const status = element('p', '', 'form-hint');
    status.id = 'settings-filters-status';
    status.setAttribute('role', 'status');
    const problemBox = element('div', null, 'problem-box');
    problemBox.id = 'settings-filters-error';
    problemBox.setAttribute('role', 'alert');
    problemBox.hidden = true;
    group.append(toggle, label, area, actions, status, problemBox);
    save.addEventListener('click', () => saveTransferFilters(filterEditorLines(), enabled.checked));
    defaults.addEventListener('click', () => {
      area.value = state.transferFilters.defaults.join('\n');
      saveTransferFilters(state.transferFilters.defaults, enabled.checked);
    });
    // The switch saves the saved list with its new state, never unsaved text.
    enabled.addEventListener('change', () => saveTransferFilters(state.transferFilters.patterns, enabled.checked));
    area.value = state.transferFilters.patterns.join('\n');
  }
  return group;
}

function filterEditorLines() {
  return $('settings-filters').value.split('\n').map((line) => line.trim()).filter((line) => line !== '');
}

// The editor's own words, drawn on every redraw so a change of language
// reaches controls that were made in the language of their first draw.
function renderFilterEditorTexts(group) {
  group.querySelector('.settings-filters-enabled-text').textContent = t('filters.enabled');
  group.querySelector('.settings-filters-label').textContent = t('filters.label');
  $('settings-filters-save').textContent = t('filters.save');
  $('settings-filters-defaults').textContent = t('filters.defaults');
}

function renderTransferFilters(saved = false) {
  const group = filterEditor();
  if (!group) return;
  renderFilterEditorTexts(group);
  // While a save is under way the switch shows what is being saved.
  if (!filtersSaving) $('settings-filters-enabled').checked = state.transferFilters.enabled;
  $('settings-filters-save').disabled = filtersSaving;
  $('settings-filters-defaults').disabled = filtersSaving;
  if (saved) $('settings-filters').value = state.transferFilters.patterns.join('\n');
  const status = transferFiltersStatus();
  $('settings-filters-status').textContent = saved ? `${t('filters.saved')} ${status}` : status;
  const compare = document.getElementById('compare-use-filters');
  if (compare) compare.disabled = !state.transferFilters.enabled || !state.transferFilters.patterns.length;
}

async function saveTransferFilters(patterns, enabled) {
  if (filtersSaving) return;
  filtersSaving = true;
  renderTransferFilters();
  const result = await request('set-transfer-filters', { filters: { enabled, patterns } });
  filtersSaving = false;
  if (result.error) {
    renderTransferFilters();
    $('settings-filters-enabled').checked = state.transferFilters.enabled;
    fillProblemBox($('settings-filters-error'), result.error);
    return;
  }
  fillProblemBox($('settings-filters-error'), null);
  takeTransferFilters(result.transferFilters);
  renderTransferFilters(true);
}

// A reply's `excluded` as a job keeps it, or nothing.
function excludedOf(reply) {
  const excluded = reply && reply.excluded;
  if (!excluded || !Number.isInteger(excluded.count) || excluded.count <= 0) return undefined;
  const items = Array.isArray(excluded.items) ? excluded.items.filter((item) => typeof item === 'string') : [];
  return { count: excluded.count, items: items.slice(0, excludedItemsShown) };
}

// The collapsible note of what the filters left out.
function excludedNote(excluded) {
  const note = element('details', null, 'job-excluded');
  note.append(element('summary', t('filters.excluded', { count: excluded.count })));
  const list = element('ul');
  for (const item of excluded.items || []) list.append(element('li', item));
  note.append(list);
  const more = excluded.count - (excluded.items || []).length;
  if (more > 0) note.append(element('p', t('filters.more', { count: more })));
  return note;
}

// The filter parts of a finished job's card: the note, the retry without
// filters, or the remark that filters were off.
function jobFilterParts(job, connected) {
  const parts = [];
  if (job.status !== 'Complete' && job.status !== 'Failed') return parts;
  if (job.excluded && job.excluded.count > 0) parts.push(excludedNote(job.excluded));
  if (job.kind !== 'folder') return parts;
  if (job.status === 'Complete' && job.excluded && job.excluded.count > 0 && !job.noFilters && connected
    && (job.direction === 'download' || jobIsSFTP(job))) {
    parts.push(jobButton(job, 'retry-unfiltered', t('filters.retry'), (j) => {
      j.noFilters = true;
      requeue(j, { resume: true });
    }));
  }
  if (job.status === 'Complete' && job.noFilters && !(job.excluded && job.excluded.count > 0)) {
    parts.push(element('p', t('filters.off'), 'job-note'));
  }
  return parts;
}

// The compare-tree fields of the filters: noFilters when the box is unticked.
function transferFilterScanFields() {
  const box = document.getElementById('compare-use-filters');
  return box && !box.checked ? { noFilters: true } : {};
}

// The note on the items a scan left out, with a scan again without filters.
function transferFilterComparison(comparison) {
  const box = document.getElementById('compare-excluded');
  if (!box) return;
  const excluded = comparison ? excludedOf(comparison) : undefined;
  box.replaceChildren();
  box.hidden = !excluded;
  if (!excluded) return;
  const again = element('button', t('filters.compareAgain'), 'tool');
  again.type = 'button';
  again.addEventListener('click', () => {
    const use = document.getElementById('compare-use-filters');
    if (use) use.checked = false;
    if (typeof scanComparisonFolders === 'function') scanComparisonFolders();
  });
  box.append(excludedNote(excluded), again);
}

function wireTransferFilters() {
  loadTransferFilters();
}

registerFeature('transfer-filters', {
  wire: wireTransferFilters,
  language: () => renderTransferFilters(),
});
