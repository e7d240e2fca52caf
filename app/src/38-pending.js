// Hooks of features that are not built yet. The frame calls each of them at
// the place its feature needs; each does nothing (or answers "nothing here")
// until its feature arrives. A feature that arrives deletes its block here and
// declares the real functions in its own file.

// The item dialog's buttons of later features, each called with the dialog's
// target when the button list is drawn; each shows or hides only its own
// buttons, and the archive's runs last.
function renderZiviFileAction() {}

// The assistant.
function assistantAvailable() { return false; }
function ziviChangeOff() {}
function openAI() {}
function toggleAI() { return false; }

// The hosted assistant's settings.
function aiCloudSettingsLoad() {}

// The language redraw of the features above.
function refreshLanguageOfFeatures() {}
