// Danish wordings of the problems of folder transfers, resumed downloads and
// FTP file transfers, by problem code.
defineEngineTexts('folders', {
  ALREADY_PRESENT: [
    [/^Folder resumed\. (\d+) already present file\(s\) were kept$/, 'Mappen blev genoptaget. {1} fil(er), der allerede fandtes, blev bevaret'],
    ['These files matched the source size and date, so they were not copied again.', 'Filerne havde samme størrelse og dato som kilden, så de blev ikke kopieret igen.'],
  ],
  TREE_LIMIT: [
    ['This folder exceeds the transfer limit', 'Mappen overskrider grænsen for overførsler'],
    ['Choose a smaller folder (up to 100,000 items and 128 nested levels).', 'Vælg en mindre mappe (op til 100.000 elementer og 128 niveauer af undermapper).'],
    ['Choose a smaller folder with fewer than 100,000 items.', 'Vælg en mindre mappe med færre end 100.000 elementer.'],
    ['The folder size is too large', 'Mappen er for stor'],
    ['Choose a smaller folder.', 'Vælg en mindre mappe.'],
    [/^Choose a smaller folder \(up to 100,000 items and 128 nested levels\)\. First item: (.+)\.$/, 'Vælg en mindre mappe (op til 100.000 elementer og 128 niveauer af undermapper). Første element: {1}.'],
    [/^Choose a smaller folder with fewer than 100,000 items\. First item: (.+)\.$/, 'Vælg en mindre mappe med færre end 100.000 elementer. Første element: {1}.'],
    [/^Choose a smaller folder\. First item: (.+)\.$/, 'Vælg en mindre mappe. Første element: {1}.'],
  ],
  TREE_REDIRECT: [
    ['The source folder points to another location', 'Kildemappen peger et andet sted hen'],
    ['Select a regular folder instead of a link or redirected path.', 'Vælg en almindelig mappe i stedet for et link eller en omdirigeret sti.'],
    [/^Select a regular folder instead of a link or redirected path\. First item: (.+)\.$/, 'Vælg en almindelig mappe i stedet for et link eller en omdirigeret sti. Første element: {1}.'],
  ],
  TREE_INVALID_NAME: [
    ['A source name cannot be copied', 'Et navn i kilden kan ikke kopieres'],
    [/^Check the names in (.+) before transferring again\.$/, 'Kontrollér navnene i {1}, før du overfører igen.'],
    [/^Check the names in (.+) before transferring again\. First item: (.+)\.$/, 'Kontrollér navnene i {1}, før du overfører igen. Første element: {2}.'],
  ],
  TREE_SPECIAL_FILE: [
    ['This folder contains a link or special file', 'Mappen indeholder et link eller en særlig fil'],
    [/^Copy regular files and folders only\. Review: (.+)$/, 'Kopiér kun almindelige filer og mapper. Se: {1}'],
    ['Select a regular folder', 'Vælg en almindelig mappe'],
    ['Folder links are not followed.', 'Links til mapper følges ikke.'],
  ],
  FTP_MERGE_UNAVAILABLE: [
    ['Use SFTP to update an existing server folder', 'Brug SFTP til at opdatere en eksisterende mappe på serveren'],
    ['FTP folder uploads create a new copy. Connect with SFTP to merge folders, resume a folder or replace matching files.', 'Mapper, der uploades med FTP, bliver en ny kopi. Opret forbindelse med SFTP for at flette mapper, genoptage en mappe eller erstatte filer med samme navn.'],
  ],
  FTP_REPLACE_UNAVAILABLE: [
    ['Use SFTP to replace server files', 'Brug SFTP til at erstatte filer på serveren'],
    ['FTP uploads create a separate copy. Use SFTP for confirmed replacement.', 'Uploads med FTP bliver en separat kopi. Brug SFTP til en bekræftet erstatning.'],
  ],
  FTP_RENAMED_FILE: [
    ['The server changed a filename', 'Serveren ændrede et filnavn'],
    [/^Expected (.+) but received (.+)\. Use SFTP to preserve this folder's filenames\.$/, 'Ventede {1}, men fik {2}. Brug SFTP for at bevare filnavnene i mappen.'],
  ],
  FTP_STOU_UNAVAILABLE: [
    ['This server does not accept unique uploads', 'Serveren tager ikke imod uploads med unikke navne'],
    ['Connect with SFTP or ask your host to enable the FTP STOU command.', 'Opret forbindelse med SFTP, eller bed din udbyder om at slå FTP-kommandoen STOU til.'],
  ],
  FTP_SIZE_MISMATCH: [
    ['The download size did not match', 'Størrelsen på overførslen passede ikke'],
    ['Refresh the folder and try again. If it repeats, ask the hosting provider to check the file.', 'Opdater mappen, og prøv igen. Sker det igen, så bed udbyderen om at kontrollere filen.'],
    ['The upload size did not match', 'Størrelsen på uploaden passede ikke'],
    ['The server did not store every byte that was sent. Try again. If it repeats, ask the hosting provider to check the space left on the server.', 'Serveren gemte ikke alle de bytes, der blev sendt. Prøv igen. Sker det igen, så bed udbyderen om at kontrollere den ledige plads på serveren.'],
    [/^The server does not show (.+) with the size that was sent\. Check that file before uploading again\.$/, 'Serveren viser ikke {1} med den størrelse, der blev sendt. Kontrollér filen, før du uploader igen.'],
  ],
  FTP_UPLOAD_NAME_UNKNOWN: [
    ['The server did not confirm a filename', 'Serveren bekræftede ikke et filnavn'],
    ['Check the server folder for an empty file before uploading again.', 'Se efter en tom fil i mappen på serveren, før du uploader igen.'],
  ],
});
