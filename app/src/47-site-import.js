// Importing servers: the preview panel of Saved servers, filled from another
// program's site list (FileZilla, WinSCP, Cyberduck) or from the own backup,
// where each server to import has a checkbox and the skipped ones their
// reasons; "Import selected" adds the chosen ones. Nothing is stored before.

const siteListLimit = 2 * 1024 * 1024;
const duckSuffix = '.duck';

function importStatus(text) {
  $('import-status').textContent = text || '';
}

function listOf(value) {
  return Array.isArray(value) ? value.filter((item) => item && typeof item === 'object') : [];
}

// The preview an answer gives: every row chosen; a backup's bookmarks of this
// computer and sync profiles only when the preview is one of a backup.
function takeImportPreview(answer, withBackupParts) {
  state.importPreview = {
    rows: listOf(answer.imported).map((site) => ({ site, chosen: true })),
    skipped: listOf(answer.skipped),
    localBookmarks: withBackupParts ? listOf(answer.localBookmarks) : [],
    backupSyncProfiles: withBackupParts ? listOf(answer.backupSyncProfiles) : [],
  };
  renderImportPreview();
  const first = $('import-list').querySelector('input');
  (first || $('import-apply')).focus();
}

function clearImport() {
  state.importPreview = null;
  importStatus('');
  renderImportPreview();
}

function importProblem(title, next) {
  return { title: t(title), next: t(next) };
}

async function readImportFile(file) {
  return file.text();
}

// Sends one import preview; true when the answer became the preview.
async function sendImportPreview(button, fields, withBackupParts) {
  button.disabled = true;
  const answer = await request('import-sites', fields);
  button.disabled = false;
  if (answer.error) {
    siteFeedback(answer.error);
    return false;
  }
  takeImportPreview(answer, withBackupParts);
  return true;
}

async function previewSiteImport(files) {
  if (state.busy || !files.length) return;
  siteFeedback(null);
  importStatus('');
  if (files.reduce((sum, file) => sum + file.size, 0) > siteListLimit) {
    siteFeedback(importProblem('import.tooLarge.title', 'import.tooLarge.next'));
    return;
  }
  const several = files.length > 1;
  // Several Cyberduck bookmarks go together; other programs keep one file.
  if (several && !files.every((file) => file.name.toLowerCase().endsWith(duckSuffix))) {
    siteFeedback(importProblem('import.oneFile.title', 'import.oneFile.next'));
    return;
  }
  let texts;
  try {
    texts = await Promise.all(files.map(readImportFile));
  } catch {
    siteFeedback(importProblem('import.unreadable.title', 'import.unreadable.next'));
    return;
  }
  await sendImportPreview($('import-sites'), { format: several ? 'cyberduck' : 'auto', content: texts.join('\n') }, false);
}

function importAddress(site) {
  const profile = site.profile || {};
  let text = String(profile.protocol || 'sftp').toUpperCase();
  if (profile.tls) text += ` (${textField(profile.tls)})`;
  text += ` · ${textField(profile.user)} @ ${textField(profile.host)}:${Number(profile.port) || ''}`;
  if (textField(site.path)) text += ` · ${site.path}`;
  return text;
}

// Skipped servers as counted, not as listed: the engine lists the first 1000
// and sums up the rest in one row.
function skippedCount(items) {
  return items.reduce((sum, item) => {
    const more = item.code === 'IMPORT_MORE_SKIPPED' && item.detail ? Number(item.detail.count) : 0;
    return sum + (Number.isInteger(more) && more > 0 ? more : 1);
  }, 0);
}

function importSkipReason(item) {
  return localizeReason(item.code, item.detail, textField(item.reason));
}

function importRowHeading(site) {
  const place = textField(site.group) || textField(site.folder);
  return place ? `${place} / ${textField(site.name)}` : textField(site.name);
}

function importRow(row, index) {
  const site = row.site;
  const item = element('li', null, 'import-row');
  const label = element('label', null, 'import-choice');
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = row.chosen;
  box.dataset.index = String(index);
  const text = element('span', null, 'import-text');
  text.append(element('strong', importRowHeading(site), 'import-name'), element('span', importAddress(site), 'import-address'));
  const marks = listOf(site.bookmarks);
  if (marks.length) text.append(element('span', t('import.bookmarks', { count: marks.length }), 'import-note'));
  if (textField(site.keyFile)) {
    const key = element('span', t(site.keyMissing ? 'import.keyMissing' : 'import.keyFile', { path: site.keyFile }), 'import-note');
    if (site.keyMissing) key.classList.add('import-warning');
    text.append(key);
  }
  label.append(box, text);
  item.append(label);
  return item;
}

function renderImportChoice() {
  const preview = state.importPreview;
  const chosen = !!preview && preview.rows.some((row) => row.chosen);
  $('import-apply').disabled = !preview || (!chosen && !preview.localBookmarks.length);
}

function renderImportPreview() {
  const preview = state.importPreview;
  const panel = $('import-panel');
  panel.hidden = !preview;
  if (!preview) return;
  const list = $('import-list');
  list.replaceChildren();
  if (!preview.rows.length) list.append(element('li', t('import.none'), 'import-none'));
  preview.rows.forEach((row, index) => list.append(importRow(row, index)));
  const local = $('import-local');
  local.hidden = !preview.localBookmarks.length;
  local.textContent = preview.localBookmarks.length ? t('import.localBookmarks', { count: preview.localBookmarks.length }) : '';
  $('import-skipped-panel').hidden = !preview.skipped.length;
  $('import-skipped-title').textContent = t('import.skippedTitle', { count: skippedCount(preview.skipped) });
  $('import-skipped').replaceChildren(...preview.skipped.map((item) =>
    element('li', `${textField(item.name)}: ${importSkipReason(item)}`)));
  renderImportChoice();
}

async function applySiteImport() {
  const preview = state.importPreview;
  if (state.busy || !preview) return;
  const chosen = preview.rows.filter((row) => row.chosen).map((row) => row.site);
  if (!chosen.length && !preview.localBookmarks.length) return;
  const fields = { sites: chosen };
  if (preview.localBookmarks.length) fields.localBookmarks = preview.localBookmarks;
  if (preview.backupSyncProfiles.length) fields.backupSyncProfiles = preview.backupSyncProfiles;
  const button = $('import-apply');
  button.disabled = true;
  const answer = await request('import-sites-apply', fields);
  if (answer.error) {
    renderImportChoice();
    siteFeedback(answer.error);
    return;
  }
  takeBook(answer.book);
  state.importPreview = null;
  renderImportPreview();
  renderSites();
  const skipped = skippedCount(preview.skipped) + skippedCount(listOf(answer.skipped));
  importStatus(t('import.done', { count: listOf(answer.imported).length, skipped }));
  siteFeedback(answer.notice || null);
  if (typeof syncProfilesImported === 'function') syncProfilesImported(answer);
  $('site-search').focus();
}

function cancelSiteImport() {
  state.importPreview = null;
  renderImportPreview();
  $('import-sites').focus();
}

// Chooses the files of another program's site list: the welcome guide's
// Import… starts here too.
function startSiteImport() {
  if (state.busy) return false;
  $('import-file').click();
  return true;
}

function pickedFiles(input) {
  const files = [...input.files];
  input.value = '';  // the same file can be chosen again
  return files;
}

function wireSiteImport() {
  $('import-sites').addEventListener('click', startSiteImport);
  $('import-file').addEventListener('change', (event) => previewSiteImport(pickedFiles(event.target)));
  $('import-list').addEventListener('change', (event) => {
    const preview = state.importPreview;
    const index = Number(event.target.dataset.index);
    if (!preview || !preview.rows[index]) return;
    preview.rows[index].chosen = event.target.checked;
    renderImportChoice();
  });
  $('import-apply').addEventListener('click', applySiteImport);
  $('import-cancel').addEventListener('click', cancelSiteImport);
}

registerFeature('site-import', {
  language: renderImportPreview,
});
