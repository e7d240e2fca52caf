// Texts of drag and drop with the file manager in the desktop shell.
defineTexts('finder', {
  'finder.busy.title': 'Files cannot be transferred right now',
  'finder.busy.next': 'Connect to a server and open a folder, or wait for the current operation to finish, then drag again.',
  'finder.drop.open': 'Open in the local panel',
  'finder.drop.upload': 'Upload to this server folder',
  'finder.invalid.title': 'These items cannot be used',
  'finder.invalid.next': 'Drag files or folders from the file manager. Links to folders are not transferred.',
  'finder.skipped': { one: '{count} item was skipped.', other: '{count} items were skipped.' },
  'finder.promise.stopped': 'The download was stopped or removed from the queue.',
}, {
  'finder.busy.title': 'Filerne kan ikke overføres lige nu',
  'finder.busy.next': 'Opret forbindelse til en server, og åbn en mappe, eller vent, til den aktuelle handling er færdig, og træk så igen.',
  'finder.drop.open': 'Åbn i det lokale panel',
  'finder.drop.upload': 'Upload til denne servermappe',
  'finder.invalid.title': 'Disse elementer kan ikke bruges',
  'finder.invalid.next': 'Træk filer eller mapper fra filhåndteringen. Links til mapper overføres ikke.',
  'finder.skipped': { one: '{count} element blev sprunget over.', other: '{count} elementer blev sprunget over.' },
  'finder.promise.stopped': 'Downloaden blev stoppet eller fjernet fra køen.',
});
