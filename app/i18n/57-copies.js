// Texts of Duplicate and Copy to…, and the Danish wordings of the copy's and
// the move's engine problems.
defineTexts('copies', {
  'copy.copied': { one: 'Copied {items} item to {path}.', other: 'Copied {items} items to {path}.' },
  'copy.copyHere': 'Copy here',
  'copy.copying': 'Copying',
  'copy.duplicated': 'Duplicated {name} as {copy}.',
  'copy.duplicatedMany': { one: 'Duplicated {items} item.', other: 'Duplicated {items} items.' },
  'copy.duplicating': 'Duplicating',
  'copy.invalid': 'Enter the full path of a folder.',
  'copy.title': 'Copy {name} to…',
  'copy.whereLocal': 'Choose a folder on this computer.',
  'copy.whereServer': 'Choose a folder on the server.',
  'html.duplicate': 'Duplicate',
  'html.copy-to': 'Copy to…',
  'html.copy-to-2': 'Copy to',
  'html.up-one-folder': 'Up one folder',
  'html.folders': 'Folders',
  'html.the-copy-keeps-its-name': 'The copy keeps its name. When the name is taken, it gets a free name such as “name copy”. Nothing is replaced and links are not copied.',
  'html.copy-here': 'Copy here',
}, {
  'copy.copied': { one: 'Kopierede {items} element til {path}.', other: 'Kopierede {items} elementer til {path}.' },
  'copy.copyHere': 'Kopiér hertil',
  'copy.copying': 'Kopierer',
  'copy.duplicated': 'Duplikerede {name} som {copy}.',
  'copy.duplicatedMany': { one: 'Duplikerede {items} element.', other: 'Duplikerede {items} elementer.' },
  'copy.duplicating': 'Duplikerer',
  'copy.invalid': 'Skriv mappens fulde sti.',
  'copy.title': 'Kopiér {name} til…',
  'copy.whereLocal': 'Vælg en mappe på denne computer.',
  'copy.whereServer': 'Vælg en mappe på serveren.',
  'html.duplicate': 'Duplikér',
  'html.copy-to': 'Kopiér til…',
  'html.copy-to-2': 'Kopiér til',
  'html.up-one-folder': 'Én mappe op',
  'html.folders': 'Mapper',
  'html.the-copy-keeps-its-name': 'Kopien beholder sit navn. Er navnet optaget, får den et ledigt navn som “navn (kopi)”. Intet erstattes, og links kopieres ikke.',
  'html.copy-here': 'Kopiér hertil',
});

defineEngineTexts('copies', {
  COPY_INVALID: [
    ['Choose items to copy', 'Vælg de elementer, der skal kopieres'],
    ['Refresh the folder and select the items again.', 'Opdater mappen, og vælg elementerne igen.'],
  ],
  COPY_TOO_LARGE: [
    ['This is too much to copy at once', 'Det er for meget at kopiere på én gang'],
    ['Corvidel copies up to 100,000 items and 50 GiB at a time. Nothing was copied. Choose fewer items.', 'Corvidel kopierer op til 100.000 elementer og 50 GiB ad gangen. Intet blev kopieret. Vælg færre elementer.'],
  ],
  COPY_INTO_ITSELF: [
    ['A folder cannot be copied into itself', 'En mappe kan ikke kopieres ind i sig selv'],
    ['Choose a destination folder outside the folder you copy.', 'Vælg en destinationsmappe uden for den mappe, du kopierer.'],
  ],
  COPY_NOTHING: [
    ['There is nothing to copy', 'Der er intet at kopiere'],
    ['The selection holds only links or special files, which Corvidel does not copy.', 'Markeringen indeholder kun links eller specielle filer, som Corvidel ikke kopierer.'],
  ],
  COPY_NAME_UNAVAILABLE: [
    ['No free name was found for the copy', 'Der blev ikke fundet et ledigt navn til kopien'],
    ['Rename or remove earlier copies, then try again.', 'Omdøb eller fjern tidligere kopier, og prøv så igen.'],
  ],
  COPY_CANCELLED: [
    ['Copy stopped', 'Kopieringen blev stoppet'],
    ['Items finished before the stop are kept. The unfinished copy was removed.', 'Elementer, der blev færdige før stoppet, bevares. Den ufærdige kopi blev fjernet.'],
  ],
  COPY_STALLED: [
    ['The copy stopped making progress', 'Kopieringen gik i stå'],
    ['Items finished before it stopped are kept. Check the drive and the connection, then try again.', 'Elementer, der blev færdige, før den gik i stå, bevares. Kontrollér drevet og forbindelsen, og prøv så igen.'],
  ],
  DUPLICATE_FILES_ONLY: [
    ['Only files can be duplicated on the server', 'Kun filer kan duplikeres på serveren'],
    ['Select a file. Server folders are not duplicated.', 'Vælg en fil. Mapper på serveren duplikeres ikke.'],
  ],
  MOVE_UNAVAILABLE: [
    ['This location does not support a safe move', 'Denne placering understøtter ikke en sikker flytning'],
    ['Move within the same drive, or use your system file manager to copy and verify the item first.', 'Flyt inden for det samme drev, eller brug systemets filhåndtering til først at kopiere og kontrollere elementet.'],
    ['Use SFTP to move server items', 'Brug SFTP til at flytte elementer på serveren'],
    ['Connect using SFTP to move an item without replacing an existing destination.', 'Opret forbindelse med SFTP for at flytte et element uden at erstatte en eksisterende destination.'],
  ],
});
