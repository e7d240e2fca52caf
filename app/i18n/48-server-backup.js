// Texts of the server backup: export and import of the own server list.
defineTexts('backup', {
  'backup.exported': {
    one: 'Exported {count} server with its groups and bookmarks. Passwords and SSH keys are not in the file.',
    other: 'Exported {count} servers with their groups and bookmarks. Passwords and SSH keys are not in the file.',
  },
  'backup.tooLarge.title': 'This backup is too large to import',
  'backup.tooLarge.next': 'Choose a Corvidel server backup of at most 3 MB.',
  'html.export-servers': 'Export servers…',
  'html.import-servers': 'Import servers…',
}, {
  'backup.exported': {
    one: 'Eksporterede {count} server med dens grupper og bogmærker. Adgangskoder og SSH-nøgler er ikke i filen.',
    other: 'Eksporterede {count} servere med deres grupper og bogmærker. Adgangskoder og SSH-nøgler er ikke i filen.',
  },
  'backup.tooLarge.title': 'Sikkerhedskopien er for stor til at blive importeret',
  'backup.tooLarge.next': 'Vælg en sikkerhedskopi af Corvidels servere på højst 3 MB.',
  'html.export-servers': 'Eksportér servere…',
  'html.import-servers': 'Importér servere…',
});

defineEngineTexts('backup', {
  BACKUP_TOO_LARGE: [
    ['This backup is too large to import', 'Sikkerhedskopien er for stor til at blive importeret'],
    ['Choose a Corvidel server backup of at most 3 MB.', 'Vælg en sikkerhedskopi af Corvidels servere på højst 3 MB.'],
    ['This backup is too large to import again', 'Sikkerhedskopien er for stor til at blive importeret igen'],
    ['Corvidel imports backups of at most 3 MB. Remove bookmarks or servers you no longer need, then export again.', 'Corvidel importerer sikkerhedskopier på højst 3 MB. Fjern bogmærker eller servere, du ikke længere bruger, og eksportér igen.'],
  ],
  BACKUP_VERSION: [
    ['This backup was made by a newer Corvidel', 'Sikkerhedskopien er lavet af en nyere Corvidel'],
    ['Update Corvidel, then import the backup again.', 'Opdater Corvidel, og importér sikkerhedskopien igen.'],
  ],
  BACKUP_INVALID: [
    ['This backup could not be read', 'Sikkerhedskopien kunne ikke læses'],
    ['Choose a file made with Export servers… in Corvidel.', 'Vælg en fil, der er lavet med Eksportér servere… i Corvidel.'],
  ],
});
