// Texts of copies between servers, and the Danish wordings of their engine
// problems.
defineTexts('relay', {
  'relay.copyTo': 'Copy to {label}…',
  'relay.copyToAnother': 'Copy to another server…',
  'relay.source': 'From {label}: {path}',
  'relay.queued': '{name} was added to the queue: copy to {to}.',
  'relay.chooseFolder': 'Choose a connection tab and enter a server folder that starts with /.',
  'relay.job': '{from} → {to} · {path}',
  'relay.phase.download': 'Downloading {step}/{steps}',
  'relay.phase.upload': 'Uploading {step}/{steps}',
  'relay.history': 'Server to server',
  'html.copy-to-another-server': 'Copy to another server…',
  'html.destination-connection': 'Destination connection',
  'html.relay-hint': 'The item passes through a private temporary folder on this computer and is removed from it afterwards. Up to 20 GiB per copy.',
  'html.add-to-queue': 'Add to queue',
}, {
  'relay.copyTo': 'Kopiér til {label}…',
  'relay.copyToAnother': 'Kopiér til en anden server…',
  'relay.source': 'Fra {label}: {path}',
  'relay.queued': '{name} blev føjet til køen: kopi til {to}.',
  'relay.chooseFolder': 'Vælg en forbindelsesfane, og skriv en servermappe, der begynder med /.',
  'relay.job': '{from} → {to} · {path}',
  'relay.phase.download': 'Henter {step}/{steps}',
  'relay.phase.upload': 'Sender {step}/{steps}',
  'relay.history': 'Server til server',
  'html.copy-to-another-server': 'Kopiér til en anden server…',
  'html.destination-connection': 'Destinationsforbindelse',
  'html.relay-hint': 'Elementet passerer gennem en privat midlertidig mappe på denne computer og fjernes derfra bagefter. Op til 20 GiB pr. kopi.',
  'html.add-to-queue': 'Føj til køen',
});

defineEngineTexts('relay', {
  RELAY_INVALID: [
    ['Choose a server item and a destination on another connection', 'Vælg et element på serveren og en destination på en anden forbindelse'],
    ['Open the item in one connection tab and the destination folder in another, then try again.', 'Åbn elementet i én forbindelsesfane og destinationsmappen i en anden, og prøv så igen.'],
  ],
  RELAY_FOLDER_FTP: [
    ['Folders are copied between servers only when one of them uses SFTP', 'Mapper kopieres kun mellem servere, når en af dem bruger SFTP'],
    ['Copy the files one by one, or connect one of the servers with SFTP.', 'Kopiér filerne én ad gangen, eller opret forbindelse til en af serverne med SFTP.'],
  ],
  RELAY_SIZE_UNKNOWN: [
    ['The source server did not report the size', 'Kildeserveren oplyste ikke størrelsen'],
    ['Corvidel checks the size before copying between servers. Download the item and upload it yourself instead.', 'Corvidel kontrollerer størrelsen, før der kopieres mellem servere. Hent elementet, og send det selv i stedet.'],
  ],
  RELAY_TOO_LARGE: [
    ['This is larger than 20 GiB, the most Corvidel copies between servers at once', 'Dette er større end 20 GiB, det meste Corvidel kopierer mellem servere ad gangen'],
    ['Nothing was copied. Copy a smaller folder or fewer files, or download the item and upload it yourself.', 'Intet blev kopieret. Kopiér en mindre mappe eller færre filer, eller hent elementet, og send det selv.'],
  ],
  RELAY_NO_SPACE: [
    ['There is not enough free space on this computer', 'Der er ikke nok ledig plads på denne computer'],
    ['A copy between servers passes through a temporary folder here. Free some space on the system disk, then try again.', 'En kopi mellem servere passerer gennem en midlertidig mappe her. Frigør plads på systemdisken, og prøv så igen.'],
  ],
});
