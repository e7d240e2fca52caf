// Appearance, language and the hidden-files switch: the interface choices the
// frame applies at start and the header controls that change them.

const appearanceKey = 'corvidel-appearance';
const hiddenKey = 'corvidel-hidden';
const confirmReplaceKey = 'corvidel-confirm-replace';
const toleranceKey = 'corvidel-time-tolerance';
const toleranceMax = 60;
const toleranceDefault = 2;

// The shell's web view keeps no storage between launches, so the shell hands
// the appearance it kept to the page before it loads.
function startAppearance() {
  const fromShell = window.corvidelAppearance;
  if (fromShell === 'light' || fromShell === 'dark') return fromShell;
  return readStored(appearanceKey) || 'dark';
}

function postToShell(handler, message) {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const target = handlers && handlers[handler];
  if (!target || typeof target.postMessage !== 'function') return false;
  try {
    target.postMessage(message);
    return true;
  } catch {
    return false;
  }
}

function shellHandler(handler) {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return !!(handlers && handlers[handler]);
}

function setAppearance(theme) {
  const light = theme === 'light';
  const value = light ? 'light' : 'dark';
  document.documentElement.dataset.theme = value;
  const toggle = $('theme-toggle');
  toggle.setAttribute('aria-pressed', String(light));
  toggle.title = t(light ? 'theme.toDark' : 'theme.toLight');
  $('theme-label').textContent = t(light ? 'theme.dark' : 'theme.light');
  writeStored(appearanceKey, value);
  postToShell('corvidelAppearance', value);
  return value;
}

function currentAppearance() {
  return document.documentElement.dataset.theme === 'light' ? 'light' : 'dark';
}

function setLanguageSetting(code) {
  const language = CorvidelI18n.setLanguage(code, { save: true });
  $('language-select').value = language;
  refreshLanguage();
  return language;
}

function setShowHiddenSetting(on) {
  state.showHidden = !!on;
  writeStored(hiddenKey, state.showHidden ? '1' : '0');
  $('hidden-toggle').setAttribute('aria-pressed', String(state.showHidden));
  for (const side of panelSides) filterPanel(side);
  return state.showHidden;
}

function loadSettingsUI() {
  state.showHidden = readStored(hiddenKey) === '1';
  $('hidden-toggle').setAttribute('aria-pressed', String(state.showHidden));
  state.confirmReplace = readStored(confirmReplaceKey) !== '0';
  const tolerance = Number(readStored(toleranceKey));
  const stored = readStored(toleranceKey);
  state.timeTolerance = stored !== null && /^[0-9]{1,2}$/.test(stored.trim()) && tolerance <= toleranceMax
    ? tolerance
    : toleranceDefault;
}

// Each step on its own: one that cannot run yet must not stop the others.
function refreshLanguage() {
  const steps = [
    () => showPage(state.page, false),
    () => setAppearance(currentAppearance()),
    () => renderConnection(),
    () => renderQuickProtocol(),
    () => {
      for (const side of panelSides) {
        renderTabs(side);
        renderPanel(side, false);
      }
    },
    () => renderSelection(),
  ];
  for (const step of steps) {
    try {
      step();
    } catch (error) {
      console.warn('A part of the page could not be redrawn in the new language', error);
    }
  }
}

function wireAppearance() {
  $('theme-toggle').addEventListener('click', () => setAppearance(currentAppearance() === 'light' ? 'dark' : 'light'));
  $('language-select').addEventListener('change', (event) => setLanguageSetting(event.target.value));
  $('hidden-toggle').addEventListener('click', () => setShowHiddenSetting(!state.showHidden));
}

registerFeature('appearance', {
  wire: wireAppearance,
  prepare: () => setAppearance(startAppearance()),
  start: loadSettingsUI,
});
