// The settings dialog: one place for the settings spread over the page. It
// keeps no copy of its own; each control goes through the setter of the
// control it mirrors. Export writes the interface settings and the engine's
// to one file (never a password, a server or a bookmark); import checks each
// member on its own, applies the valid ones and names the rest.

const settingsFormat = 'corvidel-settings';
const settingsVersion = 1;
const settingsImportLimit = 64 * 1024;
const settingsPathLimit = 4096;
const bandwidthMin = 8;
const bandwidthMax = 1000000;
const filterPatternLimit = 100;
const filterPatternLength = 128;
const settingsLanguages = ['en', 'da'];
const timeOfDay = /^([01][0-9]|2[0-3]):[0-5][0-9]$/;

const settingsState = { defaultPath: { path: '', available: false }, savingPath: false };

// Whichever settings answer comes first after the engine set a damaged
// settings file aside tells where it went.
passingNotices.add('SETTINGS_SET_ASIDE');

// Setters of the interface settings --------------------------------------------------------

function setConfirmReplaceSetting(on) {
  state.confirmReplace = !!on;
  writeStored(confirmReplaceKey, state.confirmReplace ? '1' : '0');
  return state.confirmReplace;
}

// A whole number of seconds, or a text of one or two digits; else nothing changes.
function toleranceValue(value) {
  if (typeof value === 'number') return Number.isInteger(value) && value >= 0 && value <= toleranceMax ? value : null;
  if (typeof value !== 'string' || !/^[0-9]{1,2}$/.test(value.trim())) return null;
  const number = Number(value.trim());
  return number <= toleranceMax ? number : null;
}

function setTimeToleranceSetting(value) {
  const accepted = toleranceValue(value);
  if (accepted === null) return null;
  state.timeTolerance = accepted;
  writeStored(toleranceKey, String(accepted));
  for (const side of panelSides) updatePanelComparison(side);
  return accepted;
}

// The engine's members of the settings file --------------------------------------------------

// Each engine-held member is read and written through one seam. An action
// this build does not have answers UNKNOWN_ACTION: that member is not part
// of this build, so the export leaves it out and the import ignores it. Any
// other failed read stops the export, so a file never carries empty values
// that would wipe the user's settings when imported.
const settingsMembers = [
  {
    name: 'defaultLocalPath',
    load: 'default-local-path',
    save: 'set-default-local-path',
    fromAnswer: (answer) => {
      if (!isRecord(answer.defaultLocalPath)) return undefined;
      settingsState.defaultPath = takeDefaultPath(answer.defaultLocalPath);
      return settingsState.defaultPath.path;
    },
    fields: (value) => ({ path: value }),
    applied: (answer) => {
      if (isRecord(answer.defaultLocalPath)) settingsState.defaultPath = takeDefaultPath(answer.defaultLocalPath);
    },
  },
  {
    name: 'bandwidth',
    load: 'bandwidth',
    save: 'set-bandwidth',
    fromAnswer: (answer) => (isRecord(answer.bandwidth) ? exportedBandwidth(answer.bandwidth) : undefined),
    fields: (value) => ({ ...value }),
    applied: (answer) => {
      takeBandwidth(answer.bandwidth);
      renderSettingsBandwidth();
    },
  },
  {
    name: 'transferFilters',
    load: 'transfer-filters',
    save: 'set-transfer-filters',
    fromAnswer: (answer) => (isRecord(answer.transferFilters) ? exportedFilters(answer.transferFilters) : undefined),
    fields: (value) => ({ filters: value }),
    applied: (answer) => {
      takeTransferFilters(answer.transferFilters);
      // The editor keeps unsaved text on its own redraws; an import replaces it.
      const editor = document.getElementById('settings-filters');
      if (editor) editor.value = state.transferFilters.patterns.join('\n');
    },
  },
];

function notBuilt(answer) {
  return !!answer.error && answer.error.code === 'UNKNOWN_ACTION';
}

function wholeOrZero(value) {
  return Number.isInteger(value) ? value : 0;
}

function exportedBandwidth(settings) {
  return {
    uploadKBps: wholeOrZero(settings.uploadKBps),
    downloadKBps: wholeOrZero(settings.downloadKBps),
    scheduleStart: textField(settings.scheduleStart),
    scheduleEnd: textField(settings.scheduleEnd),
  };
}

function exportedFilters(filters) {
  return {
    enabled: filters.enabled === true,
    patterns: Array.isArray(filters.patterns) ? filters.patterns.filter((item) => typeof item === 'string') : [],
  };
}

function takeDefaultPath(info) {
  return { path: textField(info.path), available: info.available === true };
}

// The member's value now; `{ absent: true }` when this build has no such
// setting; `{ problem }` when it could not be read.
async function loadSettingsMember(member) {
  const answer = await request(member.load, {}, { quiet: true });
  if (notBuilt(answer)) return { absent: true };
  if (answer.error) return { problem: answer.error };
  const value = member.fromAnswer(answer);
  if (value === undefined) return { problem: unreachableProblem(member.load) };
  return { value };
}

// Export ---------------------------------------------------------------------------------------

function exportedUI() {
  return {
    theme: currentAppearance(),
    language: CorvidelI18n.language(),
    parallel: parallelSetting(),
    verify: verifySetting(),
    confirmReplace: state.confirmReplace !== false,
    showHidden: !!state.showHidden,
    timeTolerance: state.timeTolerance,
  };
}

function settingsFileName(now = new Date()) {
  return `corvidel-settings-${now.toISOString().slice(0, 10)}.json`;
}

async function exportSettings() {
  const button = $('settings-export');
  button.disabled = true;
  settingsReport('', []);
  const file = { format: settingsFormat, version: settingsVersion, ui: exportedUI() };
  const engine = {};
  try {
    for (const member of settingsMembers) {
      const loaded = await loadSettingsMember(member);
      if (loaded.problem) {
        settingsReport('', [`${member.name}: ${localizeIssue(loaded.problem).title}`], t('settings.export.failed'));
        return false;
      }
      if (!loaded.absent) engine[member.name] = loaded.value;
    }
  } finally {
    button.disabled = false;
  }
  for (const name of ['bandwidth', 'defaultLocalPath', 'transferFilters']) {
    if (Object.hasOwn(engine, name)) file[name] = engine[name];
  }
  renderDefaultPath();
  offerDownload(`${JSON.stringify(file, null, 2)}\n`, settingsFileName(), 'application/json');
  settingsReport(t('settings.exported'), []);
  return true;
}

// Import ---------------------------------------------------------------------------------------

const uiChecks = new Map([
  ['theme', (value) => value === 'dark' || value === 'light'],
  ['language', (value) => settingsLanguages.includes(value)],
  ['parallel', (value) => Number.isInteger(value) && value >= 1 && value <= 4],
  ['verify', (value) => typeof value === 'boolean'],
  ['confirmReplace', (value) => typeof value === 'boolean'],
  ['showHidden', (value) => typeof value === 'boolean'],
  ['timeTolerance', (value) => Number.isInteger(value) && value >= 0 && value <= toleranceMax],
]);

function speedLimitValue(value) {
  return value === 0 || (Number.isInteger(value) && value >= bandwidthMin && value <= bandwidthMax);
}

function validateBandwidth(value, result) {
  if (!isRecord(value)) {
    result.rejected.push('bandwidth');
    return;
  }
  const known = ['uploadKBps', 'downloadKBps', 'scheduleStart', 'scheduleEnd'];
  for (const name of Object.keys(value)) if (!known.includes(name)) result.ignored.push(`bandwidth.${name}`);
  const rejected = [];
  for (const name of ['uploadKBps', 'downloadKBps']) if (!speedLimitValue(value[name])) rejected.push(`bandwidth.${name}`);
  const start = Object.hasOwn(value, 'scheduleStart') ? value.scheduleStart : '';
  const end = Object.hasOwn(value, 'scheduleEnd') ? value.scheduleEnd : '';
  const bothEmpty = start === '' && end === '';
  const bothTimes = typeof start === 'string' && typeof end === 'string' && timeOfDay.test(start) && timeOfDay.test(end)
    && start !== end;
  if (!bothEmpty && !bothTimes) rejected.push('bandwidth.scheduleStart/scheduleEnd');
  if (rejected.length) {
    result.rejected.push(...rejected);
    return;
  }
  result.accepted.bandwidth = { uploadKBps: value.uploadKBps, downloadKBps: value.downloadKBps, scheduleStart: start, scheduleEnd: end };
}

// Empty, or absolute here or on Windows (the engine checks it on saving).
function importablePath(value) {
  if (typeof value !== 'string' || value.length > settingsPathLimit || value.includes('\0')) return false;
  return value === '' || value.startsWith('/') || /^[A-Za-z]:[/\\]/.test(value) || value.startsWith('\\\\');
}

function importableFilters(value) {
  if (!isRecord(value)) return false;
  const names = Object.keys(value).sort();
  if (names.length !== 2 || names[0] !== 'enabled' || names[1] !== 'patterns') return false;
  if (typeof value.enabled !== 'boolean' || !Array.isArray(value.patterns)) return false;
  return value.patterns.length <= filterPatternLimit
    && value.patterns.every((item) => typeof item === 'string' && item.length <= filterPatternLength);
}

// Each member on its own: the accepted values, the rejected and the ignored
// field names. Names are only ever compared, never used as keys of a record
// that could carry an inherited member such as __proto__ or constructor.
function validateSettingsImport(data) {
  const result = { accepted: { ui: [] }, rejected: [], ignored: [] };
  for (const name of Object.keys(data)) {
    const value = data[name];
    if (name === 'format' || name === 'version') continue;
    if (name === 'ui') {
      if (!isRecord(value)) {
        result.rejected.push('ui');
        continue;
      }
      for (const key of Object.keys(value)) {
        if (!uiChecks.has(key)) result.ignored.push(`ui.${key}`);
        else if (uiChecks.get(key)(value[key])) result.accepted.ui.push([key, value[key]]);
        else result.rejected.push(`ui.${key}`);
      }
    } else if (name === 'bandwidth') {
      validateBandwidth(value, result);
    } else if (name === 'defaultLocalPath') {
      if (importablePath(value)) result.accepted.defaultLocalPath = value;
      else result.rejected.push('defaultLocalPath');
    } else if (name === 'transferFilters') {
      if (importableFilters(value)) result.accepted.transferFilters = { enabled: value.enabled, patterns: [...value.patterns] };
      else result.rejected.push('transferFilters');
    } else {
      result.ignored.push(name);
    }
  }
  return result;
}

const uiSetters = [
  ['theme', (value) => setAppearance(value)],
  ['language', (value) => setLanguageSetting(value)],
  ['parallel', (value) => setQueueParallel(value)],
  ['verify', (value) => setVerifySetting(value)],
  ['confirmReplace', (value) => setConfirmReplaceSetting(value)],
  ['showHidden', (value) => setShowHiddenSetting(value)],
  ['timeTolerance', (value) => setTimeToleranceSetting(value)],
];

// Applies what was accepted; answers the count applied and the fields that
// failed (with the engine's reason) or that this build does not hold.
async function applySettingsImport(accepted) {
  let applied = 0;
  const failed = [];
  const ignored = [];
  const ui = new Map(accepted.ui);
  for (const [name, setter] of uiSetters) {
    if (!ui.has(name)) continue;
    setter(ui.get(name));
    applied += 1;
  }
  for (const name of ['bandwidth', 'defaultLocalPath', 'transferFilters']) {
    if (!Object.hasOwn(accepted, name)) continue;
    const member = settingsMembers.find((item) => item.name === name);
    const answer = await request(member.save, member.fields(accepted[name]));
    if (notBuilt(answer)) {
      ignored.push(name);
    } else if (answer.error) {
      failed.push({ field: name, reason: localizeIssue(answer.error).title || '' });
    } else {
      member.applied(answer);
      applied += 1;
    }
  }
  return { applied, failed, ignored };
}

function importRefusal(text) {
  settingsReport('', [text]);
  return false;
}

async function importSettingsFile(file) {
  if (!file) return false;
  settingsReport('', []);
  if (file.size > settingsImportLimit) return importRefusal(t('settings.import.tooLarge'));
  let data;
  try {
    data = JSON.parse(await file.text());
  } catch {
    return importRefusal(t('settings.import.notJson'));
  }
  if (!isRecord(data) || data.format !== settingsFormat) return importRefusal(t('settings.import.notSettings'));
  if (data.version !== settingsVersion) return importRefusal(t('settings.import.version', { version: settingsVersion }));
  const checked = validateSettingsImport(data);
  const outcome = await applySettingsImport(checked.accepted);
  renderSettings();
  const ignored = [...checked.ignored, ...outcome.ignored];
  let text = t('settings.import.applied', { count: outcome.applied });
  if (ignored.length) text += ` ${t('settings.import.ignored', { fields: ignored.join(', ') })}`;
  const problems = [
    ...checked.rejected.map((field) => t('settings.import.invalidField', { field })),
    ...outcome.failed.map((item) => (item.reason ? `${item.field}: ${item.reason}` : t('settings.import.invalidField', { field: item.field }))),
  ];
  settingsReport(text, problems, t('settings.import.rejected'));
  return true;
}

// The dialog ----------------------------------------------------------------------------------

function settingsReport(text, problems = [], heading = '') {
  $('settings-status').textContent = text || '';
  const box = $('settings-error');
  box.replaceChildren();
  box.hidden = !problems.length;
  if (!problems.length) return;
  if (heading) box.append(element('strong', heading));
  const list = element('ul');
  for (const problem of problems) list.append(element('li', problem));
  box.append(list);
}

// The dialog's line on the speed limit (the queue's summary names it only
// while it applies; this one says what is set).
function settingsBandwidthText(settings) {
  const limits = isRecord(settings) ? settings : {};
  const parts = [];
  if (Number(limits.uploadKBps) > 0) parts.push(`${speedLimitText(Number(limits.uploadKBps))} ↑`);
  if (Number(limits.downloadKBps) > 0) parts.push(`${speedLimitText(Number(limits.downloadKBps))} ↓`);
  if (!parts.length) return t('settings.bandwidth.off');
  const speeds = parts.join(' / ');
  if (limits.scheduleStart && limits.scheduleEnd) {
    return t('settings.bandwidth.window', { speeds, start: limits.scheduleStart, end: limits.scheduleEnd });
  }
  return t('settings.bandwidth.on', { speeds });
}

function renderSettingsBandwidth() {
  const summary = $('settings-bandwidth-summary');
  if (summary) summary.textContent = settingsBandwidthText(state.bandwidth);
}

function renderDefaultPath() {
  const info = settingsState.defaultPath;
  let key = 'settings.default.home';
  if (info.path) key = info.available ? 'settings.default.set' : 'settings.default.missing';
  $('settings-default-status').textContent = t(key);
  $('settings-default-current').disabled = !state.local;
  $('settings-default-save').disabled = settingsState.savingPath;
}

function renderSettings() {
  $('settings-theme').value = currentAppearance();
  $('settings-language').value = CorvidelI18n.language();
  $('settings-parallel').value = String(parallelSetting());
  $('settings-verify').checked = verifySetting();
  $('settings-confirm-replace').checked = state.confirmReplace !== false;
  $('settings-hidden').checked = !!state.showHidden;
  $('settings-tolerance').value = String(state.timeTolerance);
  renderSettingsBandwidth();
  renderDefaultPath();
  renderTransferFilters();
}

async function loadDefaultPathIntoSettings() {
  const answer = await request('default-local-path', {}, { quiet: true });
  if (answer.error || !isRecord(answer.defaultLocalPath) || !$('settings-dialog').open) return;
  settingsState.defaultPath = takeDefaultPath(answer.defaultLocalPath);
  if (document.activeElement !== $('settings-default-path')) $('settings-default-path').value = settingsState.defaultPath.path;
  renderDefaultPath();
}

function openSettings() {
  const dialog = $('settings-dialog');
  if (dialog.open || anyDialogOpen()) return false;
  settingsReport('', []);
  fillProblemBox($('settings-default-error'), null);
  $('settings-default-path').value = settingsState.defaultPath.path;
  renderSettings();
  dialog.showModal();
  aiCloudSettingsLoad();
  loadTransferFilters();
  loadBandwidth().then(() => {
    if (dialog.open) renderSettingsBandwidth();
  });
  loadDefaultPathIntoSettings();
  return true;
}

async function saveDefaultPath() {
  if (settingsState.savingPath) return;
  settingsState.savingPath = true;
  renderDefaultPath();
  fillProblemBox($('settings-default-error'), null);
  const answer = await request('set-default-local-path', { path: $('settings-default-path').value });
  settingsState.savingPath = false;
  if (answer.error) {
    fillProblemBox($('settings-default-error'), answer.error);
  } else if (isRecord(answer.defaultLocalPath)) {
    settingsState.defaultPath = takeDefaultPath(answer.defaultLocalPath);
    $('settings-default-path').value = settingsState.defaultPath.path;
    settingsReport(t('settings.default.saved'), []);
  }
  renderDefaultPath();
}

function applyToleranceField() {
  const field = $('settings-tolerance');
  if (setTimeToleranceSetting(field.value) === null) settingsReport('', [t('settings.tolerance.invalid', { max: toleranceMax })]);
  else settingsReport('', []);
  field.value = String(state.timeTolerance);
}

function clearRecentFolders() {
  const histories = [localHistory, ...localTabs.tabs.map((tab) => tab.history)];
  for (const connection of state.connections) {
    histories.push(connection.history, ...connection.remoteTabs.tabs.map((tab) => tab.history));
  }
  for (const history of histories) {
    history.back.length = 0;
    history.forward.length = 0;
  }
  for (const side of panelSides) renderNavigation(side);
  clearRecent();
  settingsReport(t('settings.recentCleared'), []);
}

function wireSettings() {
  $('settings-open').hidden = false;
  $('settings-open').addEventListener('click', openSettings);
  $('settings-form').addEventListener('submit', (event) => event.preventDefault());
  $('settings-theme').addEventListener('change', (event) => {
    setAppearance(event.target.value);
    renderSettings();
  });
  $('settings-language').addEventListener('change', (event) => {
    setLanguageSetting(event.target.value);
    renderSettings();
  });
  $('settings-parallel').addEventListener('change', (event) => setQueueParallel(event.target.value));
  $('settings-confirm-replace').addEventListener('change', (event) => setConfirmReplaceSetting(event.target.checked));
  $('settings-hidden').addEventListener('change', (event) => setShowHiddenSetting(event.target.checked));
  $('settings-tolerance').addEventListener('change', applyToleranceField);
  $('settings-default-current').addEventListener('click', () => {
    if (!state.local) return;
    $('settings-default-path').value = state.local.path;
    $('settings-default-path').focus();
  });
  $('settings-default-save').addEventListener('click', saveDefaultPath);
  $('settings-default-path').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    saveDefaultPath();
  });
  // The speed limit dialog opens from the dialog's own button (wired with
  // the dialog itself); what it saved shows here when it closes.
  $('bandwidth-dialog').addEventListener('close', () => {
    if ($('settings-dialog').open) renderSettingsBandwidth();
  });
  $('settings-ssh-keys').addEventListener('click', () => openSSHKeys());
  $('settings-clear-recent').addEventListener('click', clearRecentFolders);
  $('settings-export').addEventListener('click', exportSettings);
  $('settings-import').addEventListener('click', () => $('settings-import-file').click());
  $('settings-import-file').addEventListener('change', async (event) => {
    const input = event.target;
    const [file] = input.files || [];
    await importSettingsFile(file);
    input.value = '';
  });
  $('settings-close').addEventListener('click', () => $('settings-dialog').close());
}

registerFeature('settings', {
  wire: wireSettings,
  language() {
    if ($('settings-dialog').open) renderSettings();
  },
});
