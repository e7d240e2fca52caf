// Zivi AI: the assistant panel at the right of the workspace, the chat with
// Corvidel AI (consent first, the secret warning, the answer polled in and
// drawn as plain text, the history kept on this computer) and the local model
// of Ollama, which explains one error.

const aiCloud = {
  status: null,
  messages: [],
  chatId: '',
  timer: 0,
  streaming: false,
  stopRequested: false,
  codes: [],
  protocol: 'sftp',
  sequence: 0,
  loads: 0,
  historyId: '',
  events: null,
};
let aiPanelReturn = null;
let aiPanelWidth = aiPanelLimits.standard;
let aiController = null;
let aiSequence = 0;
let aiProblem = null;
let aiProtocol = 'sftp';

const ziviFigures = { idle: '07-listening', thinking: '05-thinking', explaining: '03-present-right', error: '12-attention' };
const ziviFigureFolder = '/brand/zivi/v1/web/';
const aiIdeas = ['connect', 'fingerprint', 'upload'];

function ziviFigureSource(name) {
  return `${ziviFigureFolder}${name}-320.webp`;
}

// Whether anything can answer: the hosted assistant once it is set up, or a
// local model once one is installed. Until the engine has said, nothing can,
// so that no problem offers a question that leads nowhere.
const assistantReach = { cloud: false, local: false, checked: false };

function assistantAvailable() {
  return assistantReach.cloud || assistantReach.local;
}

// Where the assistant is offered follows what can answer; the panel, where
// the user looks for it, says once what would make it available.
function renderAssistantReach() {
  const available = assistantAvailable();
  for (const ask of document.querySelectorAll('.ask-ai')) ask.hidden = !available;
  $('whats-new-try').hidden = !available;
  $('support-ai').hidden = !available;
  $('ai-unavailable').hidden = available || !assistantReach.checked;
}

function takeAssistantReach({ cloud, local }) {
  if (typeof cloud === 'boolean') assistantReach.cloud = cloud;
  if (typeof local === 'boolean') assistantReach.local = local;
  renderAssistantReach();
}

async function checkAssistantReach() {
  const [cloud, local] = await Promise.all([
    request('ai-cloud-status', {}, { quiet: true }),
    request('ai-models', {}, { quiet: true }),
  ]);
  assistantReach.checked = true;
  takeAssistantReach({
    cloud: !!(isRecord(cloud.aiCloud) && cloud.aiCloud.configured),
    // A busy local service was asked by the panel itself: its answer decides.
    local: local.error && local.error.code === 'AI_BUSY' ? undefined : Array.isArray(local.models) && local.models.length > 0,
  });
}

function aiPanelShown() {
  return $('ai-panel').dataset.open === 'true';
}

function aiSource() {
  return readStored('corvidel-ai-source') === 'local' ? 'local' : 'cloud';
}

function aiPanelFocus(target) {
  if (target && $('ai-panel').contains(document.activeElement)) target.focus();
}

// Opening and closing -------------------------------------------------------

function aiSetOpen(open, save) {
  const panel = $('ai-panel');
  panel.dataset.open = open ? 'true' : 'false';
  panel.inert = !open;
  document.body.dataset.aiPanel = open ? 'open' : 'closed';
  $('sidebar-ai').setAttribute('aria-expanded', open ? 'true' : 'false');
  if (save) writeStored('corvidel-ai-panel', open ? 'open' : 'closed');
}

// Open dialogs close the way Esc closes them, newest first; one that refuses
// keeps the panel from taking focus.
function aiCloseDialogs() {
  const open = [...document.querySelectorAll('dialog[open]')].reverse().slice(0, 8);
  for (const dialog of open) {
    const cancel = new Event('cancel', { cancelable: true });
    if (!dialog.dispatchEvent(cancel)) return false;
    if (dialog.open) dialog.close();
    if (dialog.open) return false;
  }
  return true;
}

function aiFocusStart() {
  if (aiSource() === 'local') $('ai-model').focus();
  else if (!$('ai-consent').hidden) $('ai-consent-check').focus();
  else $('ai-question').focus();
}

function openAI(problem = null, protocol = '', { focus = true } = {}) {
  if (focus && !aiCloseDialogs()) return false;
  const panel = $('ai-panel');
  if (!aiPanelShown()) {
    aiPanelReturn = document.activeElement;
    aiSetOpen(true, true);
    if (typeof ziviPanelSeen === 'function') ziviPanelSeen();
  } else if (!problem) {
    if (focus) aiFocusStart();
    return true;
  }
  if (focus) panel.focus();
  aiProtocol = protocol || visibleProtocol();
  if (problem) {
    aiProblem = problem;
    const issue = localizeIssue(problem) || {};
    $('ai-context').textContent = textField(issue.title) || textField(problem.code);
    $('ai-context').hidden = false;
  }
  $('ai-answer').hidden = true;
  fillProblemBox($('ai-local-error'), null);
  aiCloudOpen(problem, aiProtocol, focus);
  if (aiSource() === 'local') loadAIModels();
  return true;
}

function aiFocusUsable(node) {
  if (!node || !node.isConnected || typeof node.focus !== 'function' || node.disabled) return false;
  if (node === document.body || node.closest('[hidden], [inert]')) return false;
  const dialog = node.closest('dialog');
  return !dialog || dialog.open;
}

function closeAI({ returnFocus = true } = {}) {
  if (!aiPanelShown()) return;
  const inside = $('ai-panel').contains(document.activeElement);
  aiFullScreen(false);
  aiCloseMenus();
  aiSetOpen(false, true);
  cancelAI();
  if (inside && returnFocus) (aiFocusUsable(aiPanelReturn) ? aiPanelReturn : $('sidebar-ai')).focus();
}

function toggleAI() {
  if (aiPanelShown()) {
    closeAI({ returnFocus: true });
    return true;
  }
  return openAI(null, visibleProtocol()) !== false;
}

function aiFullScreen(on) {
  const panel = $('ai-panel');
  panel.dataset.full = on ? 'true' : 'false';
  $('ai-full').setAttribute('aria-pressed', on ? 'true' : 'false');
  $('main').inert = on;
  $('app-footer').inert = on;
}

// Menus of the head --------------------------------------------------------

function aiMenuPairs() {
  return [[$('ai-source-button'), $('ai-source-menu')], [$('ai-history-button'), $('ai-history-menu')]];
}

function aiCloseMenus() {
  for (const [button, menu] of aiMenuPairs()) {
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
  }
}

function aiToggleMenu(button, menu) {
  const opening = menu.hidden;
  aiCloseMenus();
  if (!opening) return;
  if (menu.id === 'ai-history-menu') aiHistoryRender();
  menu.hidden = false;
  button.setAttribute('aria-expanded', 'true');
  const first = menu.querySelector('input:checked, button, input');
  if (first) first.focus();
}

// Width --------------------------------------------------------------------

function aiApplyWidth(width) {
  aiPanelWidth = Math.min(Math.max(Math.round(width), aiPanelLimits.min), aiPanelMaxWidth(window.innerWidth));
  document.documentElement.style.setProperty('--ai-width', `${aiPanelWidth}px`);
  const edge = $('ai-resize');
  edge.setAttribute('aria-valuemin', String(aiPanelLimits.min));
  edge.setAttribute('aria-valuemax', String(aiPanelMaxWidth(window.innerWidth)));
  edge.setAttribute('aria-valuenow', String(aiPanelWidth));
}

function aiSaveWidth() {
  writeStored('corvidel-ai-panel-width', String(aiPanelWidth));
}

function aiResizeKey(event) {
  const step = event.shiftKey ? aiPanelLimits.bigStep : aiPanelLimits.step;
  const moves = {
    ArrowLeft: aiPanelWidth + step,
    ArrowRight: aiPanelWidth - step,
    Home: aiPanelLimits.min,
    End: aiPanelMaxWidth(window.innerWidth),
  };
  if (!(event.key in moves)) return;
  event.preventDefault();
  aiApplyWidth(moves[event.key]);
  aiSaveWidth();
}

function wireAIResize() {
  const edge = $('ai-resize');
  edge.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    edge.setPointerCapture(event.pointerId);
    edge.dataset.dragging = 'true';
  });
  edge.addEventListener('pointermove', (event) => {
    if (edge.dataset.dragging === 'true') aiApplyWidth(window.innerWidth - event.clientX);
  });
  const end = () => {
    if (edge.dataset.dragging !== 'true') return;
    delete edge.dataset.dragging;
    aiSaveWidth();
  };
  edge.addEventListener('pointerup', end);
  edge.addEventListener('pointercancel', end);
  edge.addEventListener('keydown', aiResizeKey);
  edge.addEventListener('dblclick', () => {
    aiApplyWidth(aiPanelLimits.standard);
    aiSaveWidth();
  });
  window.addEventListener('resize', () => aiApplyWidth(aiPanelWidth));
}

// Figures, sources and what shows --------------------------------------------

function aiZiviState(mood) {
  if (!Object.hasOwn(ziviFigures, mood)) mood = 'idle';
  const panel = $('ai-panel');
  panel.dataset.mood = mood;
  const attention = mood === 'idle' && typeof ziviAttention === 'function' && ziviAttention();
  const figure = attention ? 'error' : mood;
  const image = $('ai-figure');
  const source = ziviFigureSource(ziviFigures[figure]);
  if (image.getAttribute('src') !== source) image.setAttribute('src', source);
  image.dataset.figure = figure;
  $('ai-state-line').textContent = t(`aicloud.state.${figure}`);
  $('ai-state').hidden = aiSource() === 'cloud' && !$('ai-chat').hidden && !aiCloud.messages.length;
}

function aiCloudChoose(source) {
  const local = source === 'local';
  const menuFocus = $('ai-source-menu').contains(document.activeElement);
  writeStored('corvidel-ai-source', local ? 'local' : 'cloud');
  $('ai-source-cloud').checked = !local;
  $('ai-source-local').checked = local;
  aiCloudShow();
  if (local) {
    loadAIModels();
    if (menuFocus) $('ai-source-button').focus();
  } else {
    aiCloudLoad(true);
  }
}

function aiCloudStatus() {
  return aiCloud.status || { configured: false, consent: false };
}

function aiCloudShow() {
  const local = aiSource() === 'local';
  const status = aiCloudStatus();
  const consentView = !local && status.configured && !status.consent;
  $('ai-cloud').hidden = local;
  $('ai-local').hidden = !local;
  $('ai-consent').hidden = !consentView;
  $('ai-chat').hidden = consentView;
  $('ai-new').hidden = local || consentView;
  $('ai-consent-accept').disabled = !$('ai-consent-check').checked;
  $('ai-source-button').textContent = t(local ? 'aicloud.source.local' : 'aicloud.source.cloud');
  $('ai-source-cloud').checked = !local;
  $('ai-source-local').checked = local;
  aiCloudBusy(aiCloud.streaming);
  aiChatAutosize();
  aiZiviState($('ai-panel').dataset.mood);
}

// The hosted chat ---------------------------------------------------------------

function aiCloudCodes(problem) {
  return aiCloudCodesOf(problem, supportEvents.map((event) => event.code).reverse());
}

function aiCloudOpen(problem, protocol, focus = true) {
  aiCloud.protocol = protocol;
  const coded = !!(problem && problem.code);
  if (coded || !aiCloud.messages.length) aiCloud.codes = aiCloudCodes(problem);
  if (coded) {
    aiCloudReset();
    $('ai-question').value = t('aicloud.suggest', { code: problem.code });
  } else if (!aiCloud.messages.length) {
    aiCloudRender();
  }
  $('ai-secret').hidden = true;
  $('ai-consent-check').checked = false;
  aiCloudShow();
  if (aiSource() === 'cloud') aiCloudLoad(focus);
}

function aiCloudTakeStatus(info) {
  aiCloud.status = info ? { configured: !!info.configured, consent: !!info.consent } : { configured: false, consent: false };
  if (info) takeAssistantReach({ cloud: aiCloud.status.configured });
}

async function aiCloudLoad(focus = true) {
  const load = ++aiCloud.loads;
  const result = await request('ai-cloud-status', {}, { quiet: true });
  if (load !== aiCloud.loads || !aiPanelShown()) return;
  aiCloudTakeStatus(result.aiCloud);
  aiCloudShow();
  aiCloudSettings();
  if (result.error) {
    aiCloudError(result.error);
    return;
  }
  const status = aiCloudStatus();
  if (status.configured && !status.consent) {
    if (focus) $('ai-consent-check').focus();
    return;
  }
  // With nothing that can answer, the panel's note says what would help; a
  // problem saying the same again is left out.
  if (!status.configured && !assistantAvailable()) {
    aiCloudError(null);
    if (focus) aiFocusStart();
    return;
  }
  const health = await request('ai-cloud-health', {}, { quiet: true });
  if (load !== aiCloud.loads || !aiPanelShown() || aiSource() !== 'cloud') return;
  if (!aiCloud.streaming) aiCloudError(health.error || null);
  if (focus) aiFocusStart();
}

async function aiCloudConsent(given, fromSettings = false) {
  const result = await request('ai-cloud-consent', { consent: given });
  if (result.error) {
    const box = fromSettings && $('settings-dialog').open ? $('settings-error') : $('ai-consent-error');
    fillProblemBox(box, result.error);
    return;
  }
  fillProblemBox($('ai-consent-error'), null);
  aiCloudTakeStatus(result.aiCloud);
  if (!given) {
    aiCloudReset({ archive: false });
    writeStored('corvidel-ai-history', null);
    $('ai-consent-check').checked = false;
    if (fromSettings) $('settings-status').textContent = t('aicloud.settings.withdrawn');
  }
  aiCloudSettings();
  if (aiPanelShown()) {
    aiCloudShow();
    aiCloudRender();
    if (given) aiCloudLoad(true);
  }
  if (given && typeof ziviConsentGiven === 'function') ziviConsentGiven();
}

function aiCloudSettings() {
  const status = aiCloudStatus();
  $('settings-zivi').hidden = false;
  $('settings-ai-status').textContent = t(status.consent ? 'aicloud.settings.on' : 'aicloud.settings.off');
  $('settings-ai-withdraw').disabled = !status.consent;
}

async function aiCloudSettingsLoad() {
  const result = await request('ai-cloud-status', {}, { quiet: true });
  if (result.aiCloud) aiCloudTakeStatus(result.aiCloud);
  aiCloudSettings();
}

function aiCloudShowConsent() {
  aiCloudShow();
  if (!$('ai-consent').hidden) $('ai-consent-check').focus();
}

async function aiCloudSend(confirmed = false) {
  if (aiCloud.streaming) return;
  if (typeof ziviPlanBusy === 'function' && ziviPlanBusy()) return;
  const field = $('ai-question');
  if (!aiCloudStatus().consent) {
    aiCloudShowConsent();
    return;
  }
  const text = field.value.trim();
  if (!text) {
    field.focus();
    return;
  }
  const secret = aiCloudLooksSecret(text);
  if (!confirmed && secret) {
    $('ai-secret').hidden = false;
    return;
  }
  $('ai-secret').hidden = true;
  const question = { role: 'user', content: text };
  if (secret) question.secret = true;
  if (typeof ziviFileMessage === 'function') Object.assign(question, ziviFileMessage() || {});
  aiCloud.messages.push(question);
  const payload = aiCloudPayloadOf(aiCloud.messages, {
    lang: CorvidelI18n.language(),
    codes: aiCloud.codes,
    protocol: aiCloud.protocol,
    events: aiCloud.events,
    attachment: typeof ziviFilePayload === 'function' ? ziviFilePayload() : null,
  });
  aiCloud.events = null;
  const answer = { role: 'assistant', content: '', pending: true };
  aiCloud.messages.push(answer);
  field.value = '';
  aiChatAutosize();
  aiCloud.stopRequested = false;
  aiCloudError(null);
  $('ai-live').textContent = '';
  aiCloudBusy(true);
  aiZiviState('thinking');
  aiCloudRender(true);
  const sequence = ++aiCloud.sequence;
  const result = await request('ai-cloud-chat', { aiChat: payload });
  if (sequence !== aiCloud.sequence) return;
  if (result.error || !result.aiChat || !result.aiChat.chatId) {
    aiCloud.messages = aiCloud.messages.filter((message) => message !== question && message !== answer);
    field.value = text;
    aiCloudBusy(false);
    aiCloudRender();
    aiCloudError(result.error || { code: 'AI_RESPONSE', title: t('aicloud.failed') });
    field.focus();
    return;
  }
  aiCloud.chatId = result.aiChat.chatId;
  if (aiCloud.stopRequested) request('ai-cloud-chat-cancel', { chatId: aiCloud.chatId }, { quiet: true });
  aiCloudPoll(sequence, answer);
}

async function aiCloudPoll(sequence, answer) {
  const result = await request('ai-cloud-chat-progress', { chatId: aiCloud.chatId }, { quiet: true });
  if (sequence !== aiCloud.sequence) return;
  const progress = result.aiChat;
  if (result.error || !progress) {
    aiCloudFinish(answer, {}, result.error || { code: 'AI_RESPONSE', title: t('aicloud.failed') });
    return;
  }
  if (typeof progress.text === 'string' && progress.text !== answer.content) {
    answer.content = progress.text;
    if (!progress.done) aiZiviState('explaining');
    aiCloudRenderMessage(answer);
  }
  if (!progress.done) {
    aiCloud.timer = setTimeout(() => aiCloudPoll(sequence, answer), aiCloudPollMs);
    return;
  }
  aiCloudFinish(answer, progress, progress.error || null);
}

function aiCloudFinish(answer, progress, problem) {
  answer.pending = false;
  answer.cancelled = !!progress.cancelled;
  answer.truncated = !!progress.truncated;
  if (progress.attachmentTruncated) answer.attachmentTruncated = true;
  if (typeof progress.text === 'string') answer.content = progress.text;
  aiCloud.chatId = '';
  if (!answer.content.trim()) aiCloud.messages = aiCloud.messages.filter((message) => message !== answer);
  aiCloudBusy(false);
  aiCloudRender();
  const wait = (problem && problem.retryAfter) || progress.retryAfter || 0;
  aiCloudError(problem, wait);
  if (answer.cancelled) $('ai-status').textContent = t('aicloud.stopped');
  else if (!problem && answer.content) $('ai-live').textContent = t('aicloud.answered', { text: answer.content });
  aiPanelFocus($('ai-question'));
}

function aiCloudStop() {
  if (typeof ziviPlanStop === 'function' && ziviPlanStop()) return;
  if (!aiCloud.streaming) return;
  $('ai-stop').disabled = true;
  aiCloud.stopRequested = true;
  if (aiCloud.chatId) request('ai-cloud-chat-cancel', { chatId: aiCloud.chatId }, { quiet: true });
}

function aiCloudReset({ archive = true } = {}) {
  if (archive) aiHistoryArchive();
  aiCloud.historyId = '';
  if (aiCloud.chatId) request('ai-cloud-chat-cancel', { chatId: aiCloud.chatId }, { quiet: true });
  aiCloud.sequence += 1;
  clearTimeout(aiCloud.timer);
  // A plan being made for this conversation is dropped with it.
  if (typeof ziviPlanState !== 'undefined' && ziviPlanState.pending) {
    ziviPlanState.sequence += 1;
    ziviPlanState.busy = false;
    ziviPlanState.pending = null;
  }
  aiCloud.messages = [];
  aiCloud.chatId = '';
  aiCloud.stopRequested = false;
  aiCloudBusy(false);
  aiCloudError(null);
  $('ai-secret').hidden = true;
  $('ai-live').textContent = '';
  if (typeof ziviFileClear === 'function') ziviFileClear();
  aiCloudRender();
}

function aiCloudNew() {
  aiCloudReset();
  aiCloud.codes = aiCloudCodes(null);
  aiProblem = null;
  $('ai-context').textContent = '';
  $('ai-context').hidden = true;
  $('ai-question').value = '';
  aiChatAutosize();
  $('ai-question').focus();
}

function aiCloudBusy(busy) {
  aiCloud.streaming = busy;
  const send = $('ai-send');
  const stop = $('ai-stop');
  const moving = document.activeElement === send || document.activeElement === stop;
  const status = aiCloudStatus();
  send.disabled = busy || !status.consent || !status.configured;
  send.hidden = busy;
  stop.hidden = !busy;
  stop.disabled = !busy;
  $('ai-status').textContent = busy ? t('aicloud.writingStatus') : '';
  if (moving) $('ai-question').focus();
  if (typeof ziviPlanRender === 'function') ziviPlanRender();
}

function aiCloudError(problem, retryAfter = 0) {
  const box = $('ai-error');
  if (!problem) {
    fillProblemBox(box, null);
    if (!aiCloud.streaming) aiZiviState('idle');
    return;
  }
  aiZiviState('error');
  fillProblemBox(box, problem, aiCloud.protocol);
  if (problem.code === 'AI_RATE_LIMIT' && retryAfter > 0) {
    box.append(element('p', t('aicloud.retryAt', { time: formatTime(Date.now() + retryAfter * 1000) }), 'ai-retry'));
  }
  if (problem.code === 'AI_UNAVAILABLE' || problem.code === 'AI_BUSY') {
    const row = element('div', null, 'ai-row');
    const local = element('button', t('aicloud.useLocal'));
    local.type = 'button';
    local.id = 'ai-use-local';
    local.addEventListener('click', () => aiCloudChoose('local'));
    const help = element('button', t('aicloud.openHelp'));
    help.type = 'button';
    help.addEventListener('click', () => {
      closeAI({ returnFocus: false });
      openSupport();
    });
    row.append(local, help);
    box.append(row);
  }
}

// Drawing ----------------------------------------------------------------------

function aiCloudFormat(text, decorator = null) {
  const holder = element('div', null, 'ai-text');
  for (const piece of aiCloudFormatPieces(text)) {
    if (piece.kind === 'code') {
      const pre = element('pre', null, 'ai-code');
      pre.append(element('code', piece.code));
      holder.append(pre);
      const extra = decorator ? decorator(piece.code, piece.index) : null;
      if (extra) holder.append(extra);
    } else {
      holder.append(element('p', piece.text));
    }
  }
  return holder;
}

async function aiCopyAnswer(message) {
  try {
    await navigator.clipboard.writeText(message.content);
    $('ai-status').textContent = t('aicloud.copied');
  } catch {
    $('ai-status').textContent = t('aicloud.copyFailed');
  }
}

function aiCloudMessageNode(message) {
  const answer = message.role !== 'user';
  const node = element('div', null, `ai-message ${answer ? 'ai-assistant' : 'ai-user'}`);
  node.dataset.role = answer ? 'assistant' : 'user';
  if (answer) node.append(element('span', null, 'zivi-avatar'));
  const body = element('div', null, 'ai-body');
  body.append(element('p', t(answer ? 'aicloud.assistant' : 'aicloud.you'), 'ai-speaker'));
  if (message.attachment && typeof ziviFileChipNode === 'function') {
    body.append(ziviFileChipNode(message.attachment.name, message.attachment.truncated));
  }
  if (message.pending && !message.content) {
    body.append(element('p', t('aicloud.writing'), 'ai-writing'));
  } else {
    const decorator = answer && !message.pending && typeof ziviChangeDecorator === 'function' ? ziviChangeDecorator(message) : null;
    body.append(aiCloudFormat(message.content, decorator));
  }
  if (message.cancelled) body.append(element('p', t('aicloud.stoppedNote'), 'ai-note'));
  if (message.truncated) body.append(element('p', t('aicloud.truncated'), 'ai-note'));
  if (message.plan && typeof ziviPlanCard === 'function') {
    const card = ziviPlanCard(message);
    if (card) body.append(card);
  }
  if (answer && !message.pending && message.content) {
    const copy = element('button', t('aicloud.copy'), 'ai-copy');
    copy.type = 'button';
    copy.addEventListener('click', () => aiCopyAnswer(message));
    body.append(copy);
  }
  node.append(body);
  message.node = node;
  return node;
}

function aiCloudWelcome() {
  const box = element('div', null, 'ai-welcome');
  const figure = element('img');
  figure.src = ziviFigureSource('02-welcome');
  figure.alt = '';
  figure.width = 120;
  figure.height = 120;
  box.append(figure, element('p', t('aicloud.empty'), 'ai-empty'));
  const ideas = element('div', null, 'ai-ideas');
  for (const idea of aiIdeas) {
    const button = element('button', null, 'ai-idea');
    button.type = 'button';
    button.dataset.idea = idea;
    button.append(element('strong', t(`aicloud.idea.${idea}`)), element('span', t(`aicloud.idea.${idea}Hint`)));
    button.addEventListener('click', () => {
      $('ai-question').value = t(`aicloud.idea.${idea}`);
      aiCloudSend(false);
    });
    ideas.append(button);
  }
  box.append(ideas);
  return box;
}

function aiCloudRender(follow = false) {
  const list = $('ai-messages');
  const near = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
  const focused = document.activeElement;
  const keep = focused && list.contains(focused) && focused.dataset.keepFocus ? focused.dataset.keepFocus : '';
  list.replaceChildren();
  if (!aiCloud.messages.length) list.append(aiCloudWelcome());
  for (const message of aiCloud.messages) list.append(aiCloudMessageNode(message));
  if (keep) {
    const again = [...list.querySelectorAll('[data-keep-focus]')].find((node) => node.dataset.keepFocus === keep);
    if (again) again.focus();
  }
  if (follow || near) list.scrollTop = list.scrollHeight;
  aiZiviState($('ai-panel').dataset.mood);
}

function aiCloudRenderMessage(message) {
  const old = message.node;
  if (!old || !old.isConnected) {
    aiCloudRender();
    return;
  }
  const list = $('ai-messages');
  const bottom = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
  const top = list.scrollTop;
  old.replaceWith(aiCloudMessageNode(message));
  list.scrollTop = bottom ? list.scrollHeight : top;
}

function aiChatAutosize() {
  const field = $('ai-question');
  field.style.height = 'auto';
  const line = parseFloat(getComputedStyle(field).lineHeight) || 20;
  field.style.height = `${Math.min(field.scrollHeight + 2, line * 6 + 16)}px`;
}

// History ------------------------------------------------------------------------

function aiHistoryList() {
  return aiHistoryParse(readStored('corvidel-ai-history'));
}

function aiHistorySave(list) {
  writeStored('corvidel-ai-history', list.length ? JSON.stringify(list) : null);
}

function aiHistoryArchive() {
  const entry = aiHistoryEntryOf(aiCloud.messages, { id: aiCloud.historyId, now: Date.now() });
  if (entry) aiHistorySave(aiHistoryWith(aiHistoryList(), entry));
}

function aiHistoryRender() {
  const entries = aiHistoryList();
  const list = $('ai-history-list');
  list.replaceChildren();
  for (const entry of entries) {
    const item = element('li', null, 'ai-history-entry');
    const open = element('button', null, 'ai-history-open');
    open.type = 'button';
    open.setAttribute('aria-label', t('aicloud.historyOpen', { title: entry.title }));
    open.append(element('strong', entry.title),
      element('span', t('aicloud.historyCount', { count: entry.messages.length, time: formatTime(entry.time) })));
    open.addEventListener('click', () => aiHistoryOpen(entry.id));
    const remove = element('button', '×', 'ai-history-delete');
    remove.type = 'button';
    remove.setAttribute('aria-label', t('aicloud.historyDelete', { title: entry.title }));
    remove.addEventListener('click', () => {
      aiHistorySave(aiHistoryList().filter((old) => old.id !== entry.id));
      aiHistoryRender();
      $('ai-history-button').focus();
    });
    item.append(open, remove);
    list.append(item);
  }
  $('ai-history-empty').hidden = entries.length > 0;
  $('ai-history-clear').hidden = entries.length === 0;
}

function aiHistoryOpen(id) {
  const entry = aiHistoryList().find((old) => old.id === id);
  if (!entry) return;
  aiCloudReset();
  aiHistorySave(aiHistoryList().filter((old) => old.id !== id));
  aiCloud.messages = entry.messages.map((message) => ({ role: message.role, content: message.content }));
  aiCloud.historyId = entry.id;
  aiCloudChoose('cloud');
  aiCloudRender(true);
  aiCloseMenus();
  $('ai-question').focus();
}

// The local model ------------------------------------------------------------

function aiBusy(busy) {
  $('ai-model').disabled = busy;
  $('ai-reload').disabled = busy;
  $('ai-explain').disabled = busy || !$('ai-model').value;
  $('ai-cancel').hidden = !busy;
}

function aiStartRequest() {
  if (aiController) aiController.abort();
  aiController = new AbortController();
  aiSequence += 1;
  return { sequence: aiSequence, signal: aiController.signal };
}

async function loadAIModels() {
  const { sequence, signal } = aiStartRequest();
  aiBusy(true);
  fillProblemBox($('ai-local-error'), null);
  $('ai-local-status').textContent = t('ai.looking');
  const result = await request('ai-models', {}, { signal, quiet: true });
  if (sequence !== aiSequence || !aiPanelShown()) return;
  aiController = null;
  const select = $('ai-model');
  const chosen = select.value;
  const first = element('option', t('html.load-your-models-first'));
  first.value = '';
  first.dataset.i18n = 'html.load-your-models-first';
  select.replaceChildren(first);
  const models = Array.isArray(result.models) ? result.models.filter((name) => typeof name === 'string') : [];
  takeAssistantReach({ local: models.length > 0 });
  for (const name of models) {
    const option = element('option', name);
    option.value = name;
    select.append(option);
  }
  if (models.includes(chosen)) select.value = chosen;
  else if (models.length) select.value = models[0];
  aiBusy(false);
  fillProblemBox($('ai-local-error'), result.error || null);
  aiZiviState(result.error ? 'error' : 'idle');
  $('ai-local-status').textContent = result.error ? '' : t(models.length ? 'ai.choose' : 'ai.none');
}

async function askAI() {
  const model = $('ai-model').value;
  if (!model) return;
  const { sequence, signal } = aiStartRequest();
  aiBusy(true);
  fillProblemBox($('ai-local-error'), null);
  $('ai-answer').hidden = true;
  $('ai-local-status').textContent = t('ai.asking');
  aiZiviState('thinking');
  const fields = { model, diagnosticCode: textField(aiProblem && aiProblem.code), profile: { protocol: aiProtocol } };
  const result = await request('ai-explain', fields, { signal });
  if (sequence !== aiSequence) return;
  aiController = null;
  aiBusy(false);
  if (result.error || typeof result.advice !== 'string') {
    fillProblemBox($('ai-local-error'), result.error || { code: 'AI_RESPONSE', title: t('aicloud.failed') });
    $('ai-local-status').textContent = '';
    aiZiviState('error');
    return;
  }
  const answer = $('ai-answer');
  answer.textContent = result.advice;
  answer.hidden = false;
  $('ai-local-status').textContent = t('ai.ready');
  aiZiviState('idle');
  aiPanelFocus(answer);
}

function cancelAI() {
  aiSequence += 1;
  if (aiController) aiController.abort();
  aiController = null;
  aiBusy(false);
}

// Wiring ------------------------------------------------------------------------

function aiPanelKey(event) {
  if (event.key !== 'Escape' || event.defaultPrevented) return;
  for (const [button, menu] of aiMenuPairs()) {
    if (!menu.hidden) {
      event.preventDefault();
      event.stopPropagation();
      aiCloseMenus();
      button.focus();
      return;
    }
  }
  event.preventDefault();
  event.stopPropagation();
  closeAI({ returnFocus: true });
}

function aiQuestionKey(event) {
  if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
  event.preventDefault();
  aiCloudSend(false);
}

function wireAssistant() {
  const panel = $('ai-panel');
  $('sidebar-ai').hidden = false;
  $('support-ai').hidden = false;
  $('sidebar-ai').addEventListener('click', () => openAI(null, visibleProtocol()));
  panel.addEventListener('keydown', aiPanelKey);
  document.addEventListener('pointerdown', (event) => {
    if (!event.target.closest || !event.target.closest('.ai-menu-wrap')) aiCloseMenus();
  });
  for (const [button, menu] of aiMenuPairs()) button.addEventListener('click', () => aiToggleMenu(button, menu));
  $('ai-source-cloud').addEventListener('change', () => aiCloudChoose('cloud'));
  $('ai-source-local').addEventListener('change', () => aiCloudChoose('local'));
  $('ai-history-clear').addEventListener('click', () => {
    aiHistorySave([]);
    aiHistoryRender();
    $('ai-history-button').focus();
  });
  $('ai-new').addEventListener('click', aiCloudNew);
  $('ai-full').addEventListener('click', () => aiFullScreen(panel.dataset.full !== 'true'));
  $('ai-close').addEventListener('click', () => closeAI({ returnFocus: true }));
  $('ai-about-button').addEventListener('click', () => {
    const about = $('ai-about');
    about.hidden = !about.hidden;
    $('ai-about-button').setAttribute('aria-expanded', about.hidden ? 'false' : 'true');
  });
  $('ai-consent-check').addEventListener('change', () => {
    $('ai-consent-accept').disabled = !$('ai-consent-check').checked;
  });
  $('ai-consent-accept').addEventListener('click', () => {
    if ($('ai-consent-check').checked) aiCloudConsent(true);
  });
  $('settings-ai-withdraw').addEventListener('click', () => aiCloudConsent(false, true));
  $('ai-form').addEventListener('submit', (event) => {
    event.preventDefault();
    aiCloudSend(false);
  });
  const field = $('ai-question');
  field.addEventListener('keydown', aiQuestionKey);
  field.addEventListener('input', () => {
    $('ai-secret').hidden = true;
    aiChatAutosize();
  });
  $('ai-secret-edit').addEventListener('click', () => {
    $('ai-secret').hidden = true;
    field.focus();
  });
  $('ai-secret-send').addEventListener('click', () => aiCloudSend(true));
  $('ai-stop').addEventListener('click', aiCloudStop);
  $('ai-local-form').addEventListener('submit', (event) => {
    event.preventDefault();
    askAI();
  });
  $('ai-model').addEventListener('change', () => aiBusy(false));
  $('ai-reload').addEventListener('click', loadAIModels);
  $('ai-cancel').addEventListener('click', () => {
    cancelAI();
    $('ai-local-status').textContent = '';
    $('ai-model').focus();
  });
  wireAIResize();
  window.addEventListener('pagehide', aiHistoryArchive);
  if (typeof wireZiviActivity === 'function') wireZiviActivity();
  if (typeof wireZiviFile === 'function') wireZiviFile();
  if (typeof wireZiviChange === 'function') wireZiviChange();
  if (typeof wireZiviPlan === 'function') wireZiviPlan();
  // At start: the width comes back, the panel starts closed, and opens again
  // without taking focus when it was left open.
  aiApplyWidth(aiPanelWidthOf(readStored('corvidel-ai-panel-width'), window.innerWidth));
  aiSetOpen(false, false);
  aiZiviState('idle');
  aiCloudRender();
  aiCloudShow();
  if (readStored('corvidel-ai-panel') === 'open') openAI(null, visibleProtocol(), { focus: false });
  $('ai-unavailable-local').addEventListener('click', () => aiCloudChoose('local'));
  renderAssistantReach();
  checkAssistantReach();
}

registerFeature('assistant', {
  wire() {
    wireAssistant();
    $('support-ai').addEventListener('click', () => {
      $('support-dialog').close();
      openAI(null, visibleProtocol());
    });
  },
  language() {
    aiCloudShow();
    aiCloudRender();
    aiCloudSettings();
  },
  // Every problem but the assistant's own can be taken to the assistant.
  problem(box, problem, protocol) {
    if (String(localizeIssue(problem || {}).code).startsWith('AI_')) return;
    const ask = element('button', t('diag.askAI'), 'ask-ai');
    ask.type = 'button';
    ask.hidden = !assistantAvailable();
    ask.addEventListener('click', () => openAI(problem, protocol || visibleProtocol()));
    box.append(ask);
  },
});
