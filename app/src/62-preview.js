// Preview: one file of either panel shown read-only, text as plain text and
// images (SVG among them, only ever as an image, so its scripts never run)
// from a data address; the arrows step through the folder's other images.

// The names that count as images for previews and thumbnails.
const previewImageNames = /\.(png|jpe?g|gif|webp|svg)$/i;
const previewSliceBytes = 32768;
const previewZoomText = '100 %';

// The file the preview dialog shows: side, the folder the panel showed, the
// listing entry, and the name and folder that were read (a link's target).
let previewShown = null;
// The item dialog's running preview, and the dialog's running step.
let previewRun = null;
let previewStep = null;
let previewZoomed = false;

function previewRunning() {
  return !!previewRun;
}

// Preview shows for files of this computer and of SFTP servers; a link only
// when it has a resolved target, which is what is read.
function previewAvailable(target) {
  if (target.file.kind !== 'file') return false;
  if (target.side === 'remote' && !sftpProfile(target.profile)) return false;
  return !target.file.link || !!target.file.target;
}

// What is read for an entry: a link at its resolved target, else the entry
// in its folder.
function previewFields(side, folder, file, profile, connectionId) {
  let path = folder;
  let name = String(file.name);
  if (file.link) ({ path, name } = splitTarget(file.target));
  const fields = { path, name, kind: 'file' };
  if (side === 'remote') {
    fields.profile = profile;
    if (connectionId) fields.connectionId = connectionId;
  }
  return fields;
}

function previewAction(side, path) {
  return side === 'local' ? archivePreviewAction(path) : 'preview-remote';
}

// The UTF-8 bytes of a text in base64, built in slices so that a large text
// never meets the engine's argument limits.
function base64Text(text) {
  const bytes = new TextEncoder().encode(String(text));
  let binary = '';
  for (let at = 0; at < bytes.length; at += previewSliceBytes) {
    binary += String.fromCharCode(...bytes.subarray(at, at + previewSliceBytes));
  }
  return btoa(binary);
}

function setItemPreviewControls(reading) {
  for (const id of ['item-preview', 'item-rename', 'item-move', 'item-delete']) $(id).disabled = reading;
  $('item-preview').textContent = t(reading ? 'preview.reading' : 'preview.button');
}

async function previewItem() {
  const target = itemTarget;
  const dialog = $('item-dialog');
  if (!target || !dialog.open || previewRun || browseLocked(target.side) || !previewAvailable(target)) return;
  const fields = previewFields(target.side, target.path, target.file, target.profile, target.connectionId);
  const controller = new AbortController();
  const run = { controller, target };
  previewRun = run;
  setItemPreviewControls(true);
  clearItemError();
  const result = await request(previewAction(target.side, fields.path), fields, { signal: controller.signal });
  if (previewRun !== run) return;  // cancelled: the closing already cleaned up
  previewRun = null;
  setItemPreviewControls(false);
  lockItemChanges();
  if (controller.signal.aborted || itemTarget !== target || !dialog.open) return;
  if (result.error || !result.preview) {
    showItemError(result.error || { title: t('preview.cannot'), next: '' });
    return;
  }
  dialog.close();
  previewShown = { side: target.side, folder: target.path, file: target.file, path: fields.path, name: fields.name,
    profile: target.profile, connectionId: target.connectionId };
  showPreview(result.preview);
  $('preview-dialog').showModal();
  (result.preview.image || result.preview.svg ? $('preview-frame') : $('preview-text')).focus();
}

function cancelPreview() {
  const run = previewRun;
  if (!run) return;
  previewRun = null;
  run.controller.abort();
  setItemPreviewControls(false);
}

function previewHeading(preview) {
  const shown = previewShown;
  $('preview-title').textContent = String(shown.file.name);
  let line = t(shown.side === 'local' ? 'preview.locLocal' : 'preview.locServer', { path: shown.path });
  if (preview && Number.isFinite(preview.size)) line += ` · ${formatSize(preview.size)}`;
  const image = preview && preview.image;
  if (image && image.width > 0 && image.height > 0) line += ` · ${formatNumber(image.width)} × ${formatNumber(image.height)} px`;
  $('preview-location').textContent = line;
}

function setPreviewZoom(zoomed) {
  previewZoomed = zoomed;
  $('preview-frame').classList.toggle('zoomed', zoomed);
  const button = $('preview-zoom');
  button.textContent = zoomed ? t('preview.fit') : previewZoomText;
  button.setAttribute('aria-pressed', String(zoomed));
  $('preview-image').title = t(zoomed ? 'preview.clickFit' : 'preview.click100');
}

function togglePreviewZoom() {
  if (!$('preview-frame').hidden) setPreviewZoom(!previewZoomed);
}

// The images of the folder the shown file is in, while the panel still shows
// that folder: files, not links, with an image name, in listing order.
function previewSiblings() {
  const shown = previewShown;
  const listing = shown && panelListing(shown.side);
  if (!listing || listing.path !== shown.folder || shown.file.link) return [];
  return listing.entries.filter((entry) => entry.kind === 'file' && !entry.link && previewImageNames.test(String(entry.name)));
}

function showPreview(preview) {
  const image = $('preview-image');
  const frame = $('preview-frame');
  const text = $('preview-text');
  previewHeading(preview);
  $('preview-status').textContent = '';
  const pictured = !!(preview.image || preview.svg);
  if (preview.image) image.src = `data:${preview.image.mime};base64,${preview.image.data}`;
  else if (preview.svg) image.src = `data:image/svg+xml;base64,${base64Text(preview.text)}`;
  else image.removeAttribute('src');
  image.alt = pictured ? String(previewShown.file.name) : '';
  text.textContent = pictured ? '' : String(preview.text || '');
  frame.hidden = !pictured;
  text.hidden = pictured;
  $('preview-zoom').hidden = !pictured;
  let hint = 'preview.textHint';
  if (pictured) hint = previewSiblings().length > 1 ? 'preview.imageHintSiblings' : 'preview.imageHint';
  $('preview-hint').textContent = t(hint);
  setPreviewZoom(false);
}

// A failed step keeps the failed file as the shown one, so the arrows can
// move on past it.
function showPreviewFailure(problem) {
  const issue = localizeIssue(problem || {}) || {};
  previewHeading(null);
  const image = $('preview-image');
  image.removeAttribute('src');
  $('preview-text').textContent = '';
  $('preview-frame').hidden = true;
  $('preview-text').hidden = true;
  $('preview-zoom').hidden = true;
  const title = issue.title || t('preview.cannot');
  $('preview-status').textContent = issue.next ? `${title}. ${issue.next}` : title;
}

async function stepPreview(step) {
  const shown = previewShown;
  const dialog = $('preview-dialog');
  if (!shown || previewStep || !dialog.open || browseLocked(shown.side)) return;
  const siblings = previewSiblings();
  const at = siblings.findIndex((entry) => String(entry.name) === String(shown.file.name));
  const next = at < 0 ? undefined : siblings[at + step];
  if (!next) return;
  const fields = previewFields(shown.side, shown.folder, next, shown.profile, shown.connectionId);
  const controller = new AbortController();
  previewStep = controller;
  $('preview-status').textContent = t('preview.readingFile', { name: String(next.name) });
  const result = await request(previewAction(shown.side, fields.path), fields, { signal: controller.signal });
  if (previewStep !== controller) return;
  previewStep = null;
  if (controller.signal.aborted || !dialog.open) return;
  previewShown = { ...shown, file: next, path: fields.path, name: fields.name };
  if (result.error || !result.preview) showPreviewFailure(result.error);
  else showPreview(result.preview);
  const focus = !$('preview-frame').hidden ? $('preview-frame') : !$('preview-text').hidden ? $('preview-text') : $('preview-close');
  focus.focus();
}

function previewKey(event) {
  if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || event.isComposing) return;
  if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
  if (!previewShown || !previewImageNames.test(String(previewShown.file.name))) return;
  event.preventDefault();
  stepPreview(event.key === 'ArrowLeft' ? -1 : 1);
}

function clearPreview() {
  if (previewStep) previewStep.abort();
  previewStep = null;
  $('preview-image').removeAttribute('src');
  $('preview-text').textContent = '';
  $('preview-status').textContent = '';
  $('preview-location').textContent = '';
  $('preview-title').textContent = t('preview.title');
  const shown = previewShown;
  previewShown = null;
  if (!shown) return;
  const row = panelViews[shown.side].rows.find((item) => item.dataset.path === shown.file.path);
  const actions = row && row.querySelector('.file-actions');
  if (actions && !actions.disabled) actions.focus();
  else $(`${shown.side}-filter`).focus();
}

function wirePreview() {
  const dialog = $('preview-dialog');
  $('preview-close').addEventListener('click', () => dialog.close());
  $('preview-zoom').addEventListener('click', togglePreviewZoom);
  $('preview-frame').addEventListener('click', togglePreviewZoom);
  dialog.addEventListener('keydown', previewKey);
  dialog.addEventListener('close', clearPreview);
}

registerFeature('preview', {
  wire: wirePreview,
});
