// Texts of the panel views: columns, icon view and thumbnails.
defineTexts('views', {
  'panel.permissions': 'Permissions {mode}',
  'view.sortBy': 'Sort by {column}',
  'view.remoteThumbnails': 'Thumbnails for server files',
  'view.iconView': 'Icon view',
}, {
  'panel.permissions': 'Rettigheder {mode}',
  'view.sortBy': 'Sortér efter {column}',
  'view.remoteThumbnails': 'Miniaturer af filer på serveren',
  'view.iconView': 'Ikonvisning',
});
