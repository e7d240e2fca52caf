// Texts of the desktop shell's bridge: its notifications, the footer's
// preview key and the notification switch in the settings.
defineTexts('desktop', {
  'mac.footer.quickLook': 'Preview',
  'mac.notify.done.body': { one: '{count} transfer complete.', other: '{count} transfers complete.' },
  'mac.notify.done.title': 'Transfers finished',
  'mac.notify.doneFailed.body': '{done} complete, {failed} failed.',
  'mac.notify.failed.body': '{name} on {host}',
  'mac.notify.failed.title': 'Transfer failed',
  'mac.settings.notify': 'Notify when transfers finish or fail while Corvidel is in the background',
}, {
  'mac.footer.quickLook': 'Forhåndsvisning',
  'mac.notify.done.body': { one: '{count} overførsel er færdig.', other: '{count} overførsler er færdige.' },
  'mac.notify.done.title': 'Overførslerne er afsluttet',
  'mac.notify.doneFailed.body': '{done} færdige, {failed} mislykkedes.',
  'mac.notify.failed.body': '{name} på {host}',
  'mac.notify.failed.title': 'Overførslen mislykkedes',
  'mac.settings.notify': 'Giv besked, når overførsler afsluttes eller mislykkes, mens Corvidel er i baggrunden',
});
