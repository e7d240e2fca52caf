// Start-up, in the order the page relies on: the language first, so nothing
// is ever drawn in the wrong one, then the token and the wiring of the frame
// and of every feature, the first drawing and the features' own start.

function wirePage() {
  $('files-nav').addEventListener('click', () => showPage('files'));
  $('transfers-nav').addEventListener('click', () => showPage('transfers', true));
  $('back-files').addEventListener('click', () => {
    showPage('files');
    $('files-nav').focus();
  });
  $('sidebar-servers').addEventListener('click', () => workspaceCommand('servers'));
}

function startPage() {
  CorvidelI18n.setLanguage(CorvidelI18n.detectLanguage(navigator), { save: false });
  $('language-select').value = CorvidelI18n.language();
  apiToken = takeToken();
  CorvidelI18n.onChange(() => eachFeature('language'));
  wirePage();
  wireSupport();
  eachFeature('wire');
  eachFeature('prepare');
  showPage('files');
  renderConnection();
  eachFeature('start');
  startHeartbeat();
  // The platform names the keys in every text.
  askAbout();
}

// After the whole script has run, so that every feature has registered.
queueMicrotask(startPage);
