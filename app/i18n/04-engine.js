// Danish wordings of the engine's own problems (start-up, requests, local
// folders, new folders, settings, the system services, a disk that is full or
// read-only, and a server that stops answering a listing, a scan, an edit's
// download or a read of a file it hashes), by problem code.
// Each pair is the engine's exact English text and its Danish text; a text the
// table does not know stays English. In a pattern's Danish side {1} is what
// the pattern caught with Danish numbers, {=1} what it caught as it stands (a
// folder's path).

// What kept the data folder from being written, told by every store's
// problem under its own code: the folder (with its blank in front) may be
// missing from the text.
const storeCauseTextsDa = [
  [/^The disk that holds Corvidel's settings folder( .+)? is full: (.+) free, (.+) needed\. Free some space on it, then try again\.$/,
    'Disken med Corvidels indstillingsmappe{=1} er fuld: {2} ledigt, {3} nødvendigt. Frigør plads på den, og prøv så igen.'],
  [/^The disk that holds Corvidel's settings folder( .+)? is full: (.+) free\. Free some space on it, then try again\.$/,
    'Disken med Corvidels indstillingsmappe{=1} er fuld: {2} ledigt. Frigør plads på den, og prøv så igen.'],
  [/^The disk that holds Corvidel's settings folder( .+)? is full\. Free some space on it, then try again\.$/,
    'Disken med Corvidels indstillingsmappe{=1} er fuld. Frigør plads på den, og prøv så igen.'],
  [/^Your quota is used up on the disk that holds Corvidel's settings folder( .+)?\. Remove files you no longer need or ask your administrator for a larger quota, then try again\.$/,
    'Din kvote er brugt op på disken med Corvidels indstillingsmappe{=1}. Slet filer, du ikke længere har brug for, eller bed din administrator om en større kvote, og prøv så igen.'],
  [/^Corvidel's settings folder( .+)? is on a disk mounted read-only\. Make that disk writable, then try again\.$/,
    'Corvidels indstillingsmappe{=1} ligger på en skrivebeskyttet disk. Gør disken skrivbar, og prøv så igen.'],
  ['Too many files are open on this computer. Wait for other transfers to finish or close programs you do not need, then try again.',
    'Der er for mange åbne filer på denne computer. Vent, til andre overførsler er færdige, eller luk programmer, du ikke bruger, og prøv så igen.'],
];

defineEngineTexts('engine', {
  BUSY: [
    ['This operation is already running', 'Handlingen kører allerede'],
    ['Corvidel is working on another request', 'Corvidel er i gang med en anden opgave'],
    ['Wait for it to finish, then try again.', 'Vent, til den er færdig, og prøv så igen.'],
    ['Corvidel is already reading several folders on this server', 'Corvidel læser allerede flere mapper på denne server'],
    ['Corvidel is already reading several folders on this computer', 'Corvidel læser allerede flere mapper på denne computer'],
    ['Wait a moment, then try again.', 'Vent et øjeblik, og prøv så igen.'],
  ],
  CONNECTION_CLOSED: [
    ['The connection ended', 'Forbindelsen blev afbrudt'],
    ['Reconnect and check the destination before trying again.', 'Opret forbindelse igen, og kontrollér destinationen, før du prøver igen.'],
    ['Check the network and reconnect. An unfinished transfer may leave a temporary file.', 'Kontrollér netværket, og opret forbindelse igen. En ufærdig overførsel kan efterlade en midlertidig fil.'],
    ['Reconnect and refresh the parent folder to check whether the change went through before trying again.', 'Opret forbindelse igen, og opdater den overordnede mappe for at se, om ændringen gik igennem, før du prøver igen.'],
    ['The server stopped answering', 'Serveren holdt op med at svare'],
    ['The folder could not be listed in time. Check the network and the server, then refresh the folder.', 'Mappen kunne ikke vises i tide. Kontrollér netværket og serveren, og opdater så mappen.'],
    ['Reconnect, then refresh the folder.', 'Opret forbindelse igen, og opdater så mappen.'],
    ["The server sent later parts of this file but never an earlier one, so Corvidel ended the session. Reconnect and try again. If this keeps happening, ask your hosting provider to check the server's SFTP service.", 'Serveren sendte senere dele af filen, men aldrig en tidligere del, så Corvidel afsluttede sessionen. Opret forbindelse igen, og prøv igen. Sker det igen, så bed din hostingudbyder om at kontrollere serverens SFTP-tjeneste.'],
  ],
  CREDENTIAL_CLEANUP: [
    ['The previous stored password could not be removed', 'Den tidligere gemte adgangskode kunne ikke fjernes'],
    ['Use your system credential settings to remove the old Corvidel entry if needed.', 'Fjern om nødvendigt den gamle Corvidel-post i systemets indstillinger for adgangskoder.'],
  ],
  CREDENTIAL_STORE: [
    ['The saved password is unavailable', 'Den gemte adgangskode er ikke tilgængelig'],
    ['Enter the password again. Check that your system credential store is unlocked.', 'Skriv adgangskoden igen. Kontrollér, at systemets lager til adgangskoder er låst op.'],
  ],
  DEFAULT_FOLDER_INVALID: [
    ['Enter the full path of a folder', 'Skriv mappens fulde sti'],
    ['Use a complete path such as /Users/me/Sites, or leave the field empty to start in your home folder.', 'Brug en fuld sti som /Users/mig/Sites, eller lad feltet være tomt for at starte i din hjemmemappe.'],
  ],
  DEFAULT_FOLDER_MISSING: [
    ['This folder does not exist on this computer', 'Mappen findes ikke på denne computer'],
    ['Choose a folder that exists, or leave the field empty to start in your home folder.', 'Vælg en mappe, der findes, eller lad feltet være tomt for at starte i din hjemmemappe.'],
  ],
  DESTINATION_EXISTS: [
    ['Nothing was extracted. Replace them, or choose another destination folder.', 'Intet blev pakket ud. Erstat dem, eller vælg en anden destinationsmappe.'],
    ['Choose a different archive name. The existing item was kept.', 'Vælg et andet arkivnavn. Det eksisterende element blev bevaret.'],
    ['A file with this name already exists', 'Der findes allerede en fil med dette navn'],
    ['The original file was kept. Choose another destination folder or rename the source file.', 'Den oprindelige fil er bevaret. Vælg en anden destinationsmappe, eller omdøb kildefilen.'],
    ['This name is already in use', 'Navnet er allerede i brug'],
    ['Choose a different name for the new folder.', 'Vælg et andet navn til den nye mappe.'],
    ['Choose a different name. The existing item was kept.', 'Vælg et andet navn. Det eksisterende element er bevaret.'],
  ],
  FTP_550: [
    ['The server refused to create the folder', 'Serveren afviste at oprette mappen'],
    ['Refresh the folder to check whether the name is taken, and confirm you have write permission.', 'Opdater mappen for at se, om navnet er optaget, og kontrollér, at du har skriveadgang.'],
    ['Check that the folder is empty and that your account can delete it.', 'Kontrollér, at mappen er tom, og at din konto må slette den.'],
    ['The server could not find this file', 'Serveren kunne ikke finde filen'],
    ['Refresh the server folder and select the file again.', 'Opdater mappen på serveren, og vælg filen igen.'],
  ],
  INVALID_CONNECTION: [
    ['This connection is unavailable', 'Forbindelsen er ikke tilgængelig'],
    ['Close the tab and connect again.', 'Luk fanen, og opret forbindelse igen.'],
    ['Check the server details', 'Kontrollér serveroplysningerne'],
    ['Enter a server address such as sftp.example.com, your username and a valid port.', 'Skriv en serveradresse som sftp.example.com, dit brugernavn og en gyldig port.'],
  ],
  INVALID_FOLDER_NAME: [
    ['Choose a valid folder name', 'Vælg et gyldigt mappenavn'],
    ['Enter a visible folder name without slashes, control characters or spaces at either end.', 'Skriv et synligt mappenavn uden skråstreger, kontroltegn eller mellemrum i starten eller slutningen.'],
  ],
  INVALID_PATH: [
    ['Open the archive again', 'Åbn arkivet igen'],
    ['Go back to the folder that holds the .zip file and open it again.', 'Gå tilbage til mappen med .zip-filen, og åbn den igen.'],
    ['Open the local folder first', 'Åbn først den lokale mappe'],
    ['Refresh the local folder and try again.', 'Opdater den lokale mappe, og prøv igen.'],
    ['Open the parent folder first', 'Åbn først den overordnede mappe'],
    ['Open the local folder where you want to create the new folder.', 'Åbn den lokale mappe, hvor den nye mappe skal oprettes.'],
    ['Open the server folder where you want to create the new folder.', 'Åbn mappen på serveren, hvor den nye mappe skal oprettes.'],
  ],
  LOCAL_DISK_FULL: [
    ['The disk is full', 'Disken er fuld'],
    [/^The disk that holds (.+) is full: (.+) free, (.+) needed\. Free some space there or choose a folder on another disk, then try again\.$/,
      'Disken med {=1} er fuld: {2} ledigt, {3} nødvendigt. Frigør plads der, eller vælg en mappe på en anden disk, og prøv så igen.'],
    [/^The disk that holds (.+) is full: (.+) free\. Free some space there or choose a folder on another disk, then try again\.$/,
      'Disken med {=1} er fuld: {2} ledigt. Frigør plads der, eller vælg en mappe på en anden disk, og prøv så igen.'],
    [/^The disk that holds (.+) is full\. Free some space there or choose a folder on another disk, then try again\.$/,
      'Disken med {=1} er fuld. Frigør plads der, eller vælg en mappe på en anden disk, og prøv så igen.'],
    ['Free some space on the disk or choose a folder on another disk, then try again.', 'Frigør plads på disken, eller vælg en mappe på en anden disk, og prøv så igen.'],
  ],
  LOCAL_QUOTA_EXCEEDED: [
    ['Your disk quota is used up', 'Din diskkvote er brugt op'],
    [/^Your quota is used up on the disk that holds (.+): (.+) needed\. Remove files you no longer need or ask your administrator for a larger quota, then try again\.$/,
      'Din kvote er brugt op på disken med {=1}: {2} nødvendigt. Slet filer, du ikke længere har brug for, eller bed din administrator om en større kvote, og prøv så igen.'],
    [/^Your quota is used up on the disk that holds (.+)\. Remove files you no longer need or ask your administrator for a larger quota, then try again\.$/,
      'Din kvote er brugt op på disken med {=1}. Slet filer, du ikke længere har brug for, eller bed din administrator om en større kvote, og prøv så igen.'],
    ['Remove files you no longer need or ask your administrator for a larger quota, then try again.', 'Slet filer, du ikke længere har brug for, eller bed din administrator om en større kvote, og prøv så igen.'],
  ],
  LOCAL_READ_ONLY: [
    ['This disk is read-only', 'Disken er skrivebeskyttet'],
    [/^The disk that holds (.+) is mounted read-only, so Corvidel cannot write there\. Choose a folder on a disk you can write to\.$/,
      'Disken med {=1} er monteret skrivebeskyttet, så Corvidel kan ikke skrive der. Vælg en mappe på en disk, du kan skrive til.'],
    ['Choose a folder on a disk you can write to.', 'Vælg en mappe på en disk, du kan skrive til.'],
  ],
  LOCAL_TOO_MANY_FILES: [
    ['Too many files are open on this computer', 'Der er for mange åbne filer på denne computer'],
    ['Wait for other transfers to finish or close programs you do not need, then try again.', 'Vent, til andre overførsler er færdige, eller luk programmer, du ikke bruger, og prøv så igen.'],
  ],
  LOCAL_NOT_A_FOLDER: [
    ['A part of this local path is not a folder', 'En del af den lokale sti er ikke en mappe'],
    ['Refresh the local folder and choose a folder, then try again.', 'Opdater den lokale mappe, vælg en mappe, og prøv så igen.'],
  ],
  LOCAL_PATH_TOO_LONG: [
    ['This local path is longer than this file system allows', 'Den lokale sti er længere, end dette filsystem tillader'],
    ['A name in it can have at most 255 bytes and the whole path 4,096 bytes. Choose a shorter name or a folder with a shorter path.', 'Et navn i den kan højst have 255 byte og hele stien 4.096 byte. Vælg et kortere navn eller en mappe med en kortere sti.'],
  ],
  LOCAL_PATH_NOT_FOUND: [
    ['The local path was not found', 'Den lokale sti blev ikke fundet'],
    ['Refresh the local folder and select the current file or folder.', 'Opdater den lokale mappe, og vælg den aktuelle fil eller mappe.'],
  ],
  LOCAL_PERMISSION_DENIED: [
    ['Your computer denied access', 'Din computer nægtede adgang'],
    ['Choose a local path you can access, then try again.', 'Vælg en lokal sti, du har adgang til, og prøv så igen.'],
  ],
  NAME_TOO_LONG: [
    ['This name is longer than this file system allows (255 bytes)', 'Navnet er længere, end dette filsystem tillader (255 byte)'],
    [/^It has (\d[\d,]*) bytes\. Choose a shorter name: letters such as æ, ø and å take two bytes each, and some characters take four\.$/,
      'Det har {1} byte. Vælg et kortere navn: bogstaver som æ, ø og å fylder to byte hver, og nogle tegn fylder fire.'],
  ],
  OPERATION_FAILED: [
    ['Corvidel could not complete this step', 'Corvidel kunne ikke gennemføre dette trin'],
    ['Check the selected path and connection. The exact reason could not be confirmed.', 'Kontrollér den valgte sti og forbindelsen. Den præcise årsag kunne ikke bekræftes.'],
  ],
  SETTINGS_SET_ASIDE: [
    ['The saved settings could not be read', 'De gemte indstillinger kunne ikke læses'],
    [/^Corvidel uses the default settings now and kept the old file as (.+) in its settings folder\. Set your transfer filters, speed limit and folder at start again if they are still needed\.$/,
      'Corvidel bruger nu standardindstillingerne og har gemt den gamle fil som {1} i sin mappe med indstillinger. Angiv dine overførselsfiltre, din hastighedsgrænse og din startmappe igen, hvis du stadig har brug for dem.'],
  ],
  SETTINGS_STORE: [
    ['The settings could not be saved', 'Indstillingerne kunne ikke gemmes'],
    ["Check access to Corvidel's settings folder, then try again.", 'Kontrollér adgangen til Corvidels mappe med indstillinger, og prøv så igen.'],
    ...storeCauseTextsDa,
  ],
  SFTP_PATH_NOT_FOUND: [
    ['The server could not find this path', 'Serveren kunne ikke finde stien'],
    ['Refresh the server folder and select the file or folder again.', 'Opdater mappen på serveren, og vælg filen eller mappen igen.'],
  ],
  SFTP_PERMISSION_DENIED: [
    ['The server denied access', 'Serveren nægtede adgang'],
    ['Choose a server folder you can access or ask your hosting provider to check your permissions.', 'Vælg en mappe på serveren, du har adgang til, eller bed din hostingudbyder om at kontrollere dine rettigheder.'],
  ],
  TRANSFER_STALLED: [
    ['The folder scan stopped making progress', 'Mappescanningen gik i stå'],
    [/^No data moved for (.+)\. No files were changed\. Check the network and the server, then scan again\.$/, 'Ingen data blev flyttet i {1}. Ingen filer blev ændret. Kontrollér netværket og serveren, og scan så igen.'],
    ['The download stopped making progress', 'Hentningen gik i stå'],
    [/^No data moved for (.+)\. Nothing was opened\. Check the network and the server, then try again\.$/, 'Ingen data blev flyttet i {1}. Intet blev åbnet. Kontrollér netværket og serveren, og prøv så igen.'],
    ['The upload stopped making progress', 'Uploaden gik i stå'],
    [/^No data moved for (.+)\. Check the file on the server and the network, then upload again\. An unfinished upload may leave a temporary file beside the file\.$/, 'Ingen data blev flyttet i {1}. Kontrollér filen på serveren og netværket, og upload så igen. En ufærdig upload kan efterlade en midlertidig fil ved siden af filen.'],
    ['Saving the change stopped making progress', 'Gemningen af ændringen gik i stå'],
    [/^No data moved for (.+)\. Check the file on the server, then show the change again from Zivi's answer\. An unfinished save may leave a temporary file beside the file\.$/, 'Ingen data blev flyttet i {1}. Kontrollér filen på serveren, og vis så ændringen igen fra Zivis svar. En ufærdig gemning kan efterlade en midlertidig fil ved siden af filen.'],
    ['The permission change stopped making progress', 'Ændringen af rettigheder gik i stå'],
    [/^The server did not answer for (.+)\. Reconnect and refresh the folder to check which permissions changed before trying again\.$/, 'Serveren svarede ikke i {1}. Opret forbindelse igen, og opdater mappen for at se, hvilke rettigheder der blev ændret, før du prøver igen.'],
    [/^(\d+) of (\d+) items were changed before this stopped\. The server did not answer for (.+)\. Reconnect and refresh the folder to check which permissions changed before trying again\.$/, '{1} af {2} elementer blev ændret, før dette stoppede. Serveren svarede ikke i {3}. Opret forbindelse igen, og opdater mappen for at se, hvilke rettigheder der blev ændret, før du prøver igen.'],
  ],
  TRASH_UNAVAILABLE: [
    ['The Trash is unavailable here', 'Papirkurven er ikke tilgængelig her'],
    ['Nothing was deleted. Corvidel only moves local items to the Trash or Recycle Bin, and this computer or drive does not offer one. Use your system file manager if you want to delete it.', 'Intet blev slettet. Corvidel flytter kun lokale elementer til papirkurven, og denne computer eller dette drev har ingen. Brug systemets filhåndtering, hvis du vil slette elementet.'],
  ],
  UNKNOWN_ACTION: [
    ['This action is unavailable', 'Handlingen er ikke tilgængelig'],
    ['Return to Files and try again.', 'Gå tilbage til Filer, og prøv igen.'],
  ],
});
