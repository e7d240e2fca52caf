// Danish wordings of the problems of SFTP over OpenSSH, host-key trust and
// the connection registry, by problem code.
defineEngineTexts('ssh', {
  ASKPASS_UNAVAILABLE: [
    ['Corvidel could not pass the password to OpenSSH', 'Corvidel kunne ikke give adgangskoden videre til OpenSSH'],
    ['Check that Corvidel can use its temporary folder, then try again.', 'Kontrollér, at Corvidel kan bruge sin midlertidige mappe, og prøv så igen.'],
  ],
  CONNECTION_LIMIT: [
    ['Too many open connections', 'For mange åbne forbindelser'],
    ['Disconnect a server tab before opening another connection.', 'Afbryd en serverfane, før du åbner en ny forbindelse.'],
  ],
  DEMO_FTP_ONLY: [
    ['The demo server uses FTPS or FTP', 'Demoserveren bruger FTPS eller FTP'],
    ['Choose FTPS (or FTP) as the protocol, with username kiwi and password kiwi.', 'Vælg FTPS (eller FTP) som protokol med brugernavnet kiwi og adgangskoden kiwi.'],
  ],
  HOST_KEY_REJECTED: [
    ['The server identity could not be verified', 'Serverens identitet kunne ikke bekræftes'],
    ['Check the fingerprint with your host before updating the trusted key.', 'Kontrollér fingeraftrykket hos din udbyder, før du opdaterer den betroede nøgle.'],
  ],
  INVALID_HOST_KEY: [
    ['Choose a saved server key', 'Vælg en gemt servernøgle'],
    ['Reopen Saved servers and choose the key again.', 'Åbn Gemte servere igen, og vælg nøglen på ny.'],
  ],
  INVALID_PROTOCOL: [
    ['Choose a connection protocol', 'Vælg en forbindelsesprotokol'],
    ['Select SFTP, FTP or FTPS.', 'Vælg SFTP, FTP eller FTPS.'],
    ['Choose how FTPS starts encryption', 'Vælg, hvordan FTPS starter krypteringen'],
    ['Select Automatic, Explicit (AUTH TLS) or Implicit TLS.', 'Vælg Automatisk, Eksplicit (AUTH TLS) eller Implicit TLS.'],
    ['Only SFTP and FTPS servers have saved keys', 'Kun SFTP- og FTPS-servere har gemte nøgler'],
    ['Choose an SFTP or FTPS server.', 'Vælg en SFTP- eller FTPS-server.'],
  ],
  KEY_PATH: [
    ['Enter the full path to your SSH key', 'Skriv den fulde sti til din SSH-nøgle'],
    ['Use an absolute path to the private key on this computer.', 'Brug en fuld sti til den private nøgle på denne computer.'],
    ['This SSH key path cannot be used', 'Stien til SSH-nøglen kan ikke bruges'],
    ['Choose a key file whose path has no control characters and no ${ sequence.', 'Vælg en nøglefil, hvis sti ikke har kontroltegn og ingen ${-sekvens.'],
    ['The SSH key was not found', 'SSH-nøglen blev ikke fundet'],
    ['Check that the private key file exists and you can access it.', 'Kontrollér, at den private nøglefil findes, og at du har adgang til den.'],
  ],
  LOGIN_REJECTED: [
    ['The server refused your sign-in', 'Serveren afviste dit login'],
    ['Check your username and password, then try again.', 'Kontrollér brugernavn og adgangskode, og prøv så igen.'],
    ['Check your username and SSH key. If your key has a passphrase, unlock it in your SSH agent first.', 'Kontrollér brugernavn og SSH-nøgle. Har nøglen en adgangssætning, så lås den op i din SSH-agent først.'],
    ['This password cannot be used', 'Adgangskoden kan ikke bruges'],
    ['Passwords with line breaks are not supported. Check the password and try again.', 'Adgangskoder med linjeskift understøttes ikke. Kontrollér adgangskoden, og prøv igen.'],
  ],
  NO_HOST_KEY: [
    ['Could not read a server fingerprint', 'Serverens fingeraftryk kunne ikke læses'],
    ['Check the address and ask your host which server key types are supported.', 'Kontrollér adressen, og spørg din udbyder, hvilke typer servernøgler der understøttes.'],
  ],
  NO_SHARED_CONNECTION: [
    ['No shared connection is running', 'Der kører ingen delt forbindelse'],
    ['Corvidel continues with the sessions it already has.', 'Corvidel fortsætter med de sessioner, den allerede har.'],
  ],
  NOT_TRUSTED: [
    ['Connect to your server first', 'Opret forbindelse til din server først'],
    ['Open the connection and verify its fingerprint.', 'Åbn forbindelsen, og bekræft dens fingeraftryk.'],
  ],
  PASSWORD_REQUIRED: [
    ['This server asks for a password', 'Serveren beder om en adgangskode'],
    ['Enter the password for this account, or check that your SSH key is accepted by the server.', 'Skriv adgangskoden til kontoen, eller kontrollér, at serveren accepterer din SSH-nøgle.'],
  ],
  PROXY_PASSWORD: [
    ['Passwords cannot be used through ProxyJump', 'Adgangskoder kan ikke bruges gennem ProxyJump'],
    ['Your password could be offered to the jump server instead. Sign in with an SSH key or agent for this alias, or turn off \u201cUse my ~/.ssh/config\u201d.', 'Din adgangskode kunne blive givet til mellemserveren i stedet. Log ind med en SSH-nøgle eller agent for dette alias, eller slå \u201cBrug min ~/.ssh/config\u201d fra.'],
  ],
  PROXY_UNSUPPORTED: [
    ['Corvidel cannot verify a server behind ProxyJump yet', 'Corvidel kan endnu ikke bekræfte en server bag ProxyJump'],
    ['This alias reaches its server through ProxyJump or ProxyCommand, so Corvidel cannot read the server fingerprint for you to compare. This combination is not supported yet: connect to a server Corvidel can reach directly, or turn off \u201cUse my ~/.ssh/config\u201d.', 'Dette alias når sin server gennem ProxyJump eller ProxyCommand, så Corvidel kan ikke læse serverens fingeraftryk, som du skal sammenligne. Kombinationen understøttes endnu ikke: opret forbindelse til en server, som Corvidel kan nå direkte, eller slå \u201cBrug min ~/.ssh/config\u201d fra.'],
  ],
  RECONNECT_PAUSED: [
    ['Waiting before connecting again', 'Venter, før der oprettes forbindelse igen'],
    [/^The last attempt to connect or sign in failed\. Corvidel waits (\d+) s before the next attempt, so your host does not block your address for repeated attempts\.$/,
      'Sidste forsøg på at oprette forbindelse eller logge ind mislykkedes. Corvidel venter {1} s før næste forsøg, så din udbyder ikke spærrer din adresse efter gentagne forsøg.'],
  ],
  SESSION_FAILED: [
    ['Corvidel could not open SFTP', 'Corvidel kunne ikke åbne SFTP'],
    ['Check the address, login and whether your host provides SFTP.', 'Kontrollér adressen, login, og om din udbyder tilbyder SFTP.'],
  ],
  SSH_CONFIG: [
    ['Your SSH config is only used for SFTP', 'Din SSH-konfiguration bruges kun til SFTP'],
    ['Turn off \u201cUse my ~/.ssh/config\u201d, or choose SFTP.', 'Slå \u201cBrug min ~/.ssh/config\u201d fra, eller vælg SFTP.'],
    ['Corvidel could not read your SSH config', 'Corvidel kunne ikke læse din SSH-konfiguration'],
    ['Turn off \u201cUse my ~/.ssh/config\u201d for this server, then try again.', 'Slå \u201cBrug min ~/.ssh/config\u201d fra for denne server, og prøv så igen.'],
    ['Your home folder was not found', 'Din hjemmemappe blev ikke fundet'],
    ['Turn off \u201cUse my ~/.ssh/config\u201d for this server, or check your user account.', 'Slå \u201cBrug min ~/.ssh/config\u201d fra for denne server, eller kontrollér din brugerkonto.'],
    ['No SSH config was found', 'Der blev ikke fundet nogen SSH-konfiguration'],
    ['Create ~/.ssh/config, or turn off \u201cUse my ~/.ssh/config\u201d for this server.', 'Opret ~/.ssh/config, eller slå \u201cBrug min ~/.ssh/config\u201d fra for denne server.'],
    ['Your SSH config is not a regular file', 'Din SSH-konfiguration er ikke en almindelig fil'],
    ['Corvidel only reads ~/.ssh/config when it is a regular file, not a symbolic link. Replace the link with the file itself, or turn off \u201cUse my ~/.ssh/config\u201d.', 'Corvidel læser kun ~/.ssh/config, når den er en almindelig fil og ikke en symbolsk henvisning. Erstat henvisningen med selve filen, eller slå \u201cBrug min ~/.ssh/config\u201d fra.'],
    ['Your SSH config is not protected', 'Din SSH-konfiguration er ikke beskyttet'],
    ['~/.ssh/config must be owned by you and writable only by you (for example chmod 600 ~/.ssh/config).', '~/.ssh/config skal ejes af dig, og kun du må kunne skrive i den (for eksempel chmod 600 ~/.ssh/config).'],
    [/^Run \u201cssh -G (.+)\u201d in a terminal to see the error, or turn off \u201cUse my ~\/\.ssh\/config\u201d\.$/,
      'Kør \u201cssh -G {1}\u201d i en terminal for at se fejlen, eller slå \u201cBrug min ~/.ssh/config\u201d fra.'],
    ['Your SSH config names an address Corvidel cannot use', 'Din SSH-konfiguration angiver en adresse, som Corvidel ikke kan bruge'],
    [/^Check the HostName and Port for (.+) in ~\/\.ssh\/config\.$/, 'Kontrollér HostName og Port for {1} i ~/.ssh/config.'],
  ],
  SSH_MISSING: [
    ['OpenSSH could not be started', 'OpenSSH kunne ikke startes'],
    ['Enable OpenSSH on this computer and try again.', 'Slå OpenSSH til på denne computer, og prøv igen.'],
    ['OpenSSH is required', 'OpenSSH er påkrævet'],
    ['Enable the OpenSSH client on this computer and try again.', 'Slå OpenSSH-klienten til på denne computer, og prøv igen.'],
  ],
  START_FOLDER_UNAVAILABLE: [
    ['The start folder could not be opened, so Corvidel opened the home folder', 'Startmappen kunne ikke åbnes, så Corvidel åbnede hjemmemappen'],
    ['Check that the folder still exists, or change the start folder under Advanced settings in Saved servers.', 'Kontrollér, at mappen stadig findes, eller skift startmappen under Avancerede indstillinger i Gemte servere.'],
  ],
  SUBSYSTEM: [
    ['The server did not enable SFTP', 'Serveren har ikke slået SFTP til'],
    ['Ask your hosting provider to enable SFTP for this account.', 'Bed din udbyder om at slå SFTP til for kontoen.'],
  ],
  TRUST_STORE: [
    ['Could not read saved server trust', 'Gemte servertillid kunne ikke læses'],
    ['Check that Corvidel can access its settings folder.', 'Kontrollér, at Corvidel har adgang til sin indstillingsmappe.'],
    ['Could not save server trust', 'Servertilliden kunne ikke gemmes'],
    ['Check that Corvidel can write to its settings folder.', 'Kontrollér, at Corvidel kan skrive i sin indstillingsmappe.'],
    ['Could not remove the saved server key', 'Den gemte servernøgle kunne ikke fjernes'],
    ['The saved key of this server cannot be used', 'Den gemte nøgle til denne server kan ikke bruges'],
    ['Remove its key under Trusted server keys, then connect again and verify its fingerprint.', 'Fjern nøglen under Betroede servernøgler, opret så forbindelse igen, og kontrollér serverens fingeraftryk.'],
    ...storeCauseTextsDa,
  ],
  UNREACHABLE: [
    ['Could not reach the server', 'Serveren kunne ikke nås'],
    ['The server refused the connection', 'Serveren afviste forbindelsen'],
    ['Check the host and port, and that the server is running, then try again.', 'Kontrollér vært og port, og at serveren kører, og prøv så igen.'],
    ['Check the address, port and network, then try again.', 'Kontrollér adresse, port og netværk, og prøv så igen.'],
    ['Check the server address, port and your connection, then try again.', 'Kontrollér serverens adresse, port og din forbindelse, og prøv så igen.'],
  ],
  VERIFY_HOST: [
    ['Verify this server', 'Bekræft denne server'],
    ['Compare one fingerprint with the one supplied by your hosting provider before trusting it.', 'Sammenlign et fingeraftryk med det, din udbyder har givet dig, før du stoler på det.'],
  ],
});
