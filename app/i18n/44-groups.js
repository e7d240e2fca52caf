// Texts of server groups: the grouped list, renaming and the editor's field.
defineTexts('groups', {
  'groups.count': { one: '{count} server', other: '{count} servers' },
  'groups.rename': 'Rename',
  'groups.renameName': 'Rename group {name}',
  'groups.newName': 'New name for group {name}',
  'groups.suggest': 'This name looks like it includes a folder. Move the server to the group “{group}” and name it “{name}”?',
  'html.no-group': 'No group',
  'html.group-hint': 'Use / for subgroups, such as Clients/Company A. At most 3 levels.',
  'html.use-as-group': 'Use as group',
}, {
  'groups.count': { one: '{count} server', other: '{count} servere' },
  'groups.rename': 'Omdøb',
  'groups.renameName': 'Omdøb gruppen {name}',
  'groups.newName': 'Nyt navn til gruppen {name}',
  'groups.suggest': 'Navnet ser ud til at indeholde en mappe. Vil du flytte serveren til gruppen “{group}” og kalde den “{name}”?',
  'html.no-group': 'Ingen gruppe',
  'html.group-hint': 'Brug / til undergrupper, f.eks. Kunder/Firma A. Højst 3 niveauer.',
  'html.use-as-group': 'Brug som gruppe',
});

defineEngineTexts('groups', {
  GROUP_NOT_FOUND: [
    ['This group is no longer in Saved servers', 'Gruppen findes ikke længere i Gemte servere'],
    ['Refresh the server list and choose the group again.', 'Opdater serverlisten, og vælg gruppen igen.'],
  ],
});
