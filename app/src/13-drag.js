// Dragging items from one panel to the other: the dragged item, or the whole
// selection when the item belongs to it, dropped on the other panel's folder
// or on a folder row in it, is queued as a transfer there. Files dragged in
// from outside are refused.

const panelDragType = 'application/x-corvidel-panel';
let panelDrag = null;

function startPanelDrag(event, side) {
  const found = listFocus(event.target);
  const entry = found && found.file;
  if (!entry || !found.item || !selectableEntry(entry) || transferBlocked()) {
    event.preventDefault();
    return false;
  }
  const selection = state.selection;
  const files = selection && selection.side === side && selection.files.has(entry.path)
    ? new Map(selection.files)
    : new Map([[entry.path, entry]]);
  panelDrag = { side, files };
  panelViews[side].dragging = true;
  event.dataTransfer.effectAllowed = 'copy';
  event.dataTransfer.setData(panelDragType, side);
  return true;
}

function endPanelDrag() {
  panelDrag = null;
  for (const side of panelSides) {
    panelViews[side].dragging = false;
    markDropTarget(side, null, false);
  }
}

function dropDestination(event, side) {
  if (!panelDrag || panelDrag.side === side || transferBlocked()) return null;
  const listing = panelListing(side);
  if (!listing) return null;
  const found = listFocus(event.target);
  const entry = found && found.item ? found.file : null;
  if (entry && entry.kind === 'folder' && !entry.link) return { path: entry.path, item: found.item };
  return { path: listing.path, item: null };
}

function markDropTarget(side, item, zone = true) {
  const list = $(`${side}-list`);
  list.classList.toggle('drop-zone', zone);
  for (const marked of list.querySelectorAll('.drop-target')) if (marked !== item) marked.classList.remove('drop-target');
  if (item) item.classList.add('drop-target');
}

function draggingFiles(event) {
  return !!event.dataTransfer && [...event.dataTransfer.types].includes('Files') && !panelDrag;
}

// Files dragged in from outside are never opened or uploaded by the page.
function refuseOutsideDrops() {
  for (const type of ['dragover', 'drop']) {
    document.addEventListener(type, (event) => {
      if (!draggingFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'none';
    });
  }
}

// Wiring ---------------------------------------------------------------------------

function wirePanelDrag(side) {
  const list = $(`${side}-list`);
  list.addEventListener('dragstart', (event) => startPanelDrag(event, side));
  list.addEventListener('dragend', endPanelDrag);
  list.addEventListener('dragover', (event) => {
    const destination = dropDestination(event, side);
    if (!destination) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    markDropTarget(side, destination.item);
  });
  list.addEventListener('dragleave', (event) => {
    if (!list.contains(event.relatedTarget)) markDropTarget(side, null, false);
  });
  list.addEventListener('drop', (event) => {
    const destination = dropDestination(event, side);
    if (!destination) return;
    event.preventDefault();
    const drag = panelDrag;
    endPanelDrag();
    transferItems(drag.side, drag.files, destination.path);
  });
}
