// Commands by word: the one guarded way the shell's menu (and later the
// palette) runs what a button does, and the other hooks the shell calls.

const keyboardCommands = new Set(['transfer', 'new-folder', 'rename', 'delete', 'refresh']);

const commandButtons = {
  files: 'files-nav', transfers: 'transfers-nav', servers: 'connect-open', help: 'support-open', hidden: 'hidden-toggle',
  compare: 'compare-open', theme: 'theme-toggle', settings: 'settings-open', transfer: 'transfer', pause: 'pause-queue',
  'clear-finished': 'clear-finished', disconnect: 'disconnect', 'pick-folder': 'pick-folder',
};

const panelCommandButtons = {
  'new-folder': 'new-folder', bookmark: 'bookmark', bookmarks: 'bookmarks', refresh: 'refresh', back: 'back',
  forward: 'forward', parent: 'up',
};

// A shortcut typed where text is edited, or while a dialog holds the page,
// belongs to that field or dialog.
function shortcutBlocked(target) {
  if (anyDialogOpen()) return true;
  if (!target || !target.closest) return false;
  if (target.closest('dialog') || target.closest('[role="menu"]') || target.closest('[role="listbox"]')) return true;
  if (target.isContentEditable || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT') return true;
  if (target.tagName === 'INPUT') return !(target.classList.contains('file-select') && target.closest('.file-list'));
  return false;
}

function pressable(button) {
  return !!button && !button.disabled && !button.hidden && !button.closest('[hidden]') && !button.closest('[inert]');
}

function pressButton(id) {
  const button = $(id);
  if (!pressable(button)) return false;
  button.click();
  return true;
}

function workspaceCommand(command) {
  if (anyDialogOpen()) {
    if (command === 'theme') return pressButton('theme-toggle');
    if (command === 'servers' && savedServersOpen()) return focusSavedServersSearch();
    return false;
  }
  switch (command) {
    case 'new-server':
      return openNewServer();
    case 'ssh-keys':
      return openSSHKeys();
    case 'ai':
      if (!assistantAvailable()) return false;
      openAI(null, visibleProtocol());
      return true;
    case 'ai-toggle':
      return toggleAI();
    case 'whats-new':
      return openWhatsNew();
    case 'rename':
    case 'delete':
      return itemShortcut(command, document.activeElement);
    case 'location': {
      const input = $(`${activePanel}-input`);
      if (!panelListing(activePanel) || browseLocked(activePanel) || !pressable(input)) return false;
      input.focus();
      input.select();
      return true;
    }
    default:
      break;
  }
  if (Object.hasOwn(panelCommandButtons, command)) return pressButton(`${activePanel}-${panelCommandButtons[command]}`);
  if (!Object.hasOwn(commandButtons, command)) return false;
  const pressed = pressButton(commandButtons[command]);
  if (!pressed && command === 'disconnect' && state.profile) explainBlockedDisconnect(disconnectBlockReason());
  return pressed;
}

window.corvidelCommand = (command, viaKey = false) => {
  const word = String(command);
  if (viaKey && keyboardCommands.has(word) && shortcutBlocked(document.activeElement)) return false;
  return workspaceCommand(word);
};

// The folder picker exists only inside the shell.
function wireShellHooks() {
  if (!shellHandler('corvidelPick')) return;
  window.corvidelPicked = (kind, pathname) => {
    if (kind === 'folder') openFolder('local', String(pathname), true);
    else if (kind === 'key') pickedKey(String(pathname));
  };
  const pick = $('pick-folder');
  pick.hidden = false;
  pick.addEventListener('click', () => postToShell('corvidelPick', 'folder'));
}

registerFeature('commands', {
  wire: wireShellHooks,
});
