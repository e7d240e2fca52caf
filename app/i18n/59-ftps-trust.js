// Texts of FTPS certificate trust (the review box of the connect dialog;
// its button text trust.trustConnect is shared with the host-key review),
// and the Danish wordings of the FTP and FTPS problems of the engine.
defineTexts('ftps-trust', {
  'cert.changed': 'This server now presents a different certificate than the one you trusted. That happens when a host renews or replaces a self-signed certificate, but it can also mean someone is intercepting the connection (a man-in-the-middle attack) to read your password and files. Continue only if your hosting provider confirmed the new fingerprint.',
  'cert.confirm': 'I compared this fingerprint with my hosting provider and trust this certificate',
  'cert.fingerprint': 'SHA-256 fingerprint',
  'cert.issuer': 'Issuer',
  'cert.new': 'New server certificate',
  'cert.previous': 'Previously trusted',
  'cert.subject': 'Subject',
  'cert.title': 'Server certificate',
  'cert.untrusted': 'Your system does not trust this certificate: it is self-signed, expired or issued for another name. Someone intercepting the connection (a man-in-the-middle attack) could present such a certificate to read your password and files. Trust it only if the fingerprint matches the one supplied by your hosting provider.',
  'cert.validFrom': 'Valid from',
  'cert.validUntil': 'Valid until',
}, {
  'cert.changed': 'Serveren viser nu et andet certifikat end det, du har godkendt. Det sker, når en udbyder fornyer eller udskifter et selvsigneret certifikat, men det kan også betyde, at nogen opsnapper forbindelsen (et man-in-the-middle-angreb) for at læse din adgangskode og dine filer. Fortsæt kun, hvis din udbyder har bekræftet det nye fingeraftryk.',
  'cert.confirm': 'Jeg har sammenlignet fingeraftrykket med min udbyders og stoler på dette certifikat',
  'cert.fingerprint': 'SHA-256-fingeraftryk',
  'cert.issuer': 'Udsteder',
  'cert.new': 'Nyt servercertifikat',
  'cert.previous': 'Tidligere godkendt',
  'cert.subject': 'Emne',
  'cert.title': 'Servercertifikat',
  'cert.untrusted': 'Dit system stoler ikke på dette certifikat: Det er selvsigneret, udløbet eller udstedt til et andet navn. En, der opsnapper forbindelsen (et man-in-the-middle-angreb), kan vise sådan et certifikat for at læse din adgangskode og dine filer. Stol kun på det, hvis fingeraftrykket svarer til det, din udbyder har givet dig.',
  'cert.validFrom': 'Gyldigt fra',
  'cert.validUntil': 'Gyldigt til',
});

defineEngineTexts('ftp', {
  FTPS_CERT_CHANGED: [
    ['The server certificate changed', 'Servercertifikatet er ændret'],
    ['This server presents a different certificate than the one you trusted. Continue only if your hosting provider confirmed the new fingerprint.', 'Serveren viser et andet certifikat end det, du har godkendt. Fortsæt kun, hvis din udbyder har bekræftet det nye fingeraftryk.'],
  ],
  FTPS_CERT_UNTRUSTED: [
    ['Verify this server certificate', 'Kontrollér servercertifikatet'],
    ['The certificate is self-signed, expired or issued for another name. Compare its fingerprint with the one supplied by your hosting provider before trusting it.', 'Certifikatet er selvsigneret, udløbet eller udstedt til et andet navn. Sammenlign fingeraftrykket med det, din udbyder har givet dig, før du stoler på det.'],
  ],
  FTPS_DATA_PROTECTION: [
    ['The server could not protect the file channel', 'Serveren kunne ikke beskytte filkanalen'],
    ['Check that the server supports private FTPS data connections.', 'Kontrollér, at serveren understøtter private FTPS-dataforbindelser.'],
  ],
  FTPS_DATA_TLS: [
    ['The secure file channel could not start', 'Den sikre filkanal kunne ikke starte'],
    ['Check that the FTPS server supports encrypted passive transfers.', 'Kontrollér, at FTPS-serveren understøtter krypterede passive overførsler.'],
  ],
  FTPS_TLS: [
    ['The encrypted connection could not be verified', 'Den krypterede forbindelse kunne ikke bekræftes'],
    ['Check the server name and certificate with your hosting provider.', 'Kontrollér servernavnet og certifikatet hos din udbyder.'],
    ['The demo server could not start encryption', 'Demoserveren kunne ikke starte kryptering'],
    ['Choose FTP to use the demo server without encryption.', 'Vælg FTP for at bruge demoserveren uden kryptering.'],
  ],
  FTPS_UNAVAILABLE: [
    ['The server did not start encrypted FTP', 'Serveren startede ikke krypteret FTP'],
    ['Verify the host, port and explicit FTPS support with your provider.', 'Kontrollér vært, port og understøttelse af eksplicit FTPS hos din udbyder.'],
  ],
  FTP_CONNECTION: [
    ['The file server stopped responding', 'Filserveren holdt op med at svare'],
    ['The server refused the connection', 'Serveren afviste forbindelsen'],
    ['Check the host and port, and that the server is running, then try again.', 'Kontrollér vært og port, og at serveren kører, og prøv så igen.'],
    ['Check the host, port and network. Reconnect before trying the operation again.', 'Kontrollér vært, port og netværk. Opret forbindelse igen, før du prøver handlingen igen.'],
    ['Refresh the parent folder to check whether the server created it before trying again.', 'Opdater den overordnede mappe for at se, om serveren oprettede den, før du prøver igen.'],
    ['Refresh the parent folder to check whether the server removed the item before trying again.', 'Opdater den overordnede mappe for at se, om serveren fjernede elementet, før du prøver igen.'],
  ],
  FTP_REPLY_TOO_LARGE: [
    ['The server sent a reply that is too large', 'Serveren sendte et svar, der er for stort'],
    ['Ask your hosting provider to shorten the FTP welcome or status message, or connect with SFTP.', 'Bed din udbyder om at forkorte FTP-velkomst- eller statusbeskeden, eller forbind med SFTP.'],
  ],
});
