// Texts of folder bookmarks: each panel's star and bookmark menu.
defineTexts('bookmarks', {
  'bm.add': 'Bookmark this folder',
  'bm.remove': 'Remove the bookmark for this folder',
  'bm.added': 'Bookmarked {name}.',
  'bm.removed': 'Removed the bookmark for {name}.',
  'bm.open': 'Open a bookmarked folder',
  'bm.saveFirst': 'Save this server in Saved servers to bookmark its folders.',
  'bm.emptyLocal': 'No bookmarks on this computer yet',
  'bm.emptyServer': 'No bookmarks for this server yet',
  'bm.hint': 'Enter opens · Delete removes · ☆ or ⌘D / Ctrl+D bookmarks the open folder',
  'bm.limit.title': 'You already have {count} bookmarks here',
  'bm.limit.next': 'Remove a bookmark before adding another.',
}, {
  'bm.add': 'Sæt bogmærke ved mappen',
  'bm.remove': 'Fjern bogmærket for mappen',
  'bm.added': 'Bogmærke sat ved {name}.',
  'bm.removed': 'Bogmærket for {name} er fjernet.',
  'bm.open': 'Åbn en mappe med bogmærke',
  'bm.saveFirst': 'Gem serveren under Gemte servere for at sætte bogmærker ved dens mapper.',
  'bm.emptyLocal': 'Ingen bogmærker på denne computer endnu',
  'bm.emptyServer': 'Ingen bogmærker for denne server endnu',
  'bm.hint': 'Enter åbner · Delete fjerner · ☆ eller ⌘D / Ctrl+D sætter bogmærke ved den åbne mappe',
  'bm.limit.title': 'Du har allerede {count} bogmærker her',
  'bm.limit.next': 'Fjern et bogmærke, før du tilføjer et nyt.',
});

defineEngineTexts('bookmarks', {
  BOOKMARK_SIDE: [
    ['Choose this computer or a saved server', 'Vælg denne computer eller en gemt server'],
    ['Bookmark a folder from one of the two panels.', 'Sæt bogmærke ved en mappe fra et af de to paneler.'],
  ],
  BOOKMARK_PATH: [
    ['This folder cannot be bookmarked', 'Der kan ikke sættes bogmærke ved mappen'],
    ['Open the folder in the panel and bookmark it there. Bookmarks need a full path without control characters.', 'Åbn mappen i panelet, og sæt bogmærket der. Bogmærker kræver en fuld sti uden kontroltegn.'],
  ],
  BOOKMARK_NAME: [
    ['Choose a shorter bookmark name', 'Vælg et kortere navn til bogmærket'],
    ['Use a name of at most 120 bytes without control characters.', 'Brug et navn på højst 120 byte uden kontroltegn.'],
  ],
  BOOKMARK_LIMIT: [
    ['You already have 100 bookmarks here', 'Du har allerede 100 bogmærker her'],
    ['Remove a bookmark before adding another.', 'Fjern et bogmærke, før du tilføjer et nyt.'],
  ],
});
