// The speed limit of all transfers together: the engine's settings as the
// page holds them, the Speed limit dialog of the queue, and the note at the
// end of the queue summary while a limit applies.

const bandwidthRedrawInterval = 30000;
const kilobyte = 1024;

state.bandwidth = { uploadKBps: 0, downloadKBps: 0 };
let bandwidthSaving = false;
let bandwidthShownActive = false;

// "512 KB/s", "1.5 MB/s".
function speedLimitText(kbps) {
  if (kbps < kilobyte) return `${formatNumber(kbps)} KB/s`;
  return `${formatNumber(Math.round((kbps / kilobyte) * 10) / 10, { maximumFractionDigits: 1 })} MB/s`;
}

function clockMinutes(text) {
  const match = /^(\d\d):(\d\d)$/.exec(String(text || ''));
  if (!match) return null;
  const hours = Number(match[1]);
  const minutes = Number(match[2]);
  return hours <= 23 && minutes <= 59 ? hours * 60 + minutes : null;
}

// The engine's rule: a speed above 0, and the local time in the period when
// the period is two valid clock texts.
function bandwidthActive(settings = state.bandwidth, now = new Date()) {
  if (!(settings.uploadKBps > 0 || settings.downloadKBps > 0)) return false;
  const start = clockMinutes(settings.scheduleStart);
  const end = clockMinutes(settings.scheduleEnd);
  if (start === null || end === null) return true;
  const minute = now.getHours() * 60 + now.getMinutes();
  return start < end ? start <= minute && minute < end : minute >= start || minute < end;
}

function bandwidthSummary() {
  if (!bandwidthActive()) return '';
  const speeds = [];
  if (state.bandwidth.uploadKBps > 0) speeds.push(`${speedLimitText(state.bandwidth.uploadKBps)} ↑`);
  if (state.bandwidth.downloadKBps > 0) speeds.push(`${speedLimitText(state.bandwidth.downloadKBps)} ↓`);
  return t('bw.limited', { speeds: speeds.join(' / ') });
}

// Redraws the queue summary, whose last part is the limit while it applies.
function renderBandwidthSummary() {
  bandwidthShownActive = bandwidthActive();
  $('queue-summary').textContent = queueSummary(jobCounts());
}

function takeBandwidth(settings) {
  if (!settings || typeof settings !== 'object') return;
  state.bandwidth = {
    uploadKBps: Number(settings.uploadKBps) || 0,
    downloadKBps: Number(settings.downloadKBps) || 0,
    scheduleStart: typeof settings.scheduleStart === 'string' ? settings.scheduleStart : '',
    scheduleEnd: typeof settings.scheduleEnd === 'string' ? settings.scheduleEnd : '',
  };
  renderBandwidthSummary();
}

async function loadBandwidth() {
  const result = await request('bandwidth');
  if (!result.error) takeBandwidth(result.bandwidth);
}

// The dialog -----------------------------------------------------------------------

function showSpeedField(field, unit, kbps) {
  if (kbps > 0 && kbps % kilobyte === 0) {
    $(field).value = String(kbps / kilobyte);
    $(unit).value = 'MB';
  } else if (kbps > 0) {
    $(field).value = String(kbps);
    $(unit).value = 'KB';
  } else {
    $(field).value = '';
    $(unit).value = 'MB';
  }
}

function renderBandwidthDialog() {
  const limited = $('bandwidth-enabled').checked;
  for (const id of ['bandwidth-upload', 'bandwidth-upload-unit', 'bandwidth-download', 'bandwidth-download-unit', 'bandwidth-scheduled']) {
    $(id).disabled = !limited;
  }
  const timed = limited && $('bandwidth-scheduled').checked;
  $('bandwidth-start').disabled = !timed;
  $('bandwidth-end').disabled = !timed;
  $('bandwidth-save').disabled = bandwidthSaving;
}

function openBandwidthDialog() {
  const dialog = $('bandwidth-dialog');
  if (dialog.open) return;
  const s = state.bandwidth;
  showSpeedField('bandwidth-upload', 'bandwidth-upload-unit', s.uploadKBps);
  showSpeedField('bandwidth-download', 'bandwidth-download-unit', s.downloadKBps);
  $('bandwidth-enabled').checked = s.uploadKBps > 0 || s.downloadKBps > 0;
  const timed = !!(s.scheduleStart && s.scheduleEnd);
  $('bandwidth-scheduled').checked = timed;
  $('bandwidth-start').value = timed ? s.scheduleStart : '08:00';
  $('bandwidth-end').value = timed ? s.scheduleEnd : '18:00';
  fillProblemBox($('bandwidth-error'), null);
  renderBandwidthDialog();
  dialog.showModal();
}

// A field as whole KB/s: empty, not finite or not above 0 is no limit.
function speedFieldKBps(field, unit) {
  const value = Number($(field).value);
  if ($(field).value.trim() === '' || !Number.isFinite(value) || value <= 0) return 0;
  return Math.round($(unit).value === 'MB' ? value * kilobyte : value);
}

function bandwidthFields() {
  const limited = $('bandwidth-enabled').checked;
  const timed = limited && $('bandwidth-scheduled').checked;
  return {
    uploadKBps: limited ? speedFieldKBps('bandwidth-upload', 'bandwidth-upload-unit') : 0,
    downloadKBps: limited ? speedFieldKBps('bandwidth-download', 'bandwidth-download-unit') : 0,
    scheduleStart: timed ? $('bandwidth-start').value : '',
    scheduleEnd: timed ? $('bandwidth-end').value : '',
  };
}

async function saveBandwidth(event) {
  event.preventDefault();
  if (bandwidthSaving) return;
  bandwidthSaving = true;
  renderBandwidthDialog();
  const result = await request('set-bandwidth', bandwidthFields());
  bandwidthSaving = false;
  renderBandwidthDialog();
  if (result.error) {
    fillProblemBox($('bandwidth-error'), result.error);
    return;
  }
  takeBandwidth(result.bandwidth);
  $('bandwidth-dialog').close();
}

function wireBandwidth() {
  $('bandwidth-open').hidden = false;
  $('bandwidth-open').addEventListener('click', openBandwidthDialog);
  // The settings dialog's own button, where that dialog has one.
  const fromSettings = document.getElementById('settings-bandwidth');
  if (fromSettings) {
    fromSettings.hidden = false;
    fromSettings.addEventListener('click', openBandwidthDialog);
  }
  $('bandwidth-form').addEventListener('submit', saveBandwidth);
  $('bandwidth-cancel').addEventListener('click', () => $('bandwidth-dialog').close());
  for (const id of ['bandwidth-enabled', 'bandwidth-scheduled']) $(id).addEventListener('change', renderBandwidthDialog);
  setInterval(() => {
    if (bandwidthActive() !== bandwidthShownActive) renderBandwidthSummary();
  }, bandwidthRedrawInterval);
}

registerFeature('speed-limit', {
  wire: wireBandwidth,
  start: loadBandwidth,
});
