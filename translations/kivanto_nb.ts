<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="nb_NO">
<context>
    <name>QObject</name>
    <message>
        <source>Kivanto</source>
        <translation>Kivanto</translation>
    </message>
    <message>
        <source>The Kivanto system service is not running.

Start it with:
    sudo systemctl start kivanto</source>
        <translation>Systemtjenesten Kivanto kjører ikke.

Start den med:
    sudo systemctl start kivanto</translation>
    </message>
    <message>
        <source>Failed to connect to the Kivanto system service.

Check: sudo systemctl status kivanto</source>
        <translation>Kunne ikke koble til systemtjenesten Kivanto.

Kontroller: sudo systemctl status kivanto</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Passordet må ha minst 7 tegn.</translation>
    </message>
    <message>
        <source>Password must contain at least one lowercase letter.</source>
        <translation>Passordet må inneholde minst én liten bokstav.</translation>
    </message>
    <message>
        <source>Password must contain at least one uppercase letter.</source>
        <translation>Passordet må inneholde minst én stor bokstav.</translation>
    </message>
    <message>
        <source>Password must contain at least one digit.</source>
        <translation>Passordet må inneholde minst ett siffer.</translation>
    </message>
    <message>
        <source>Password must be at most 256 characters.</source>
        <translation>Passordet kan ha høyst 256 tegn.</translation>
    </message>
    <message>
        <source>%1 s ago</source>
        <translation>for %1 s siden</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>for %1 min siden</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>for %1 t siden</translation>
    </message>
    <message>
        <source>%1 d ago</source>
        <translation>for %1 d siden</translation>
    </message>
</context>
<context>
    <name>kivanto::ChatDialog</name>
    <message>
        <source>Chat</source>
        <translation>Chat</translation>
    </message>
    <message>
        <source>Type a message…</source>
        <translation>Skriv en melding…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Send</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Meg</translation>
    </message>
</context>
<context>
    <name>kivanto::CompanyClientsDialog</name>
    <message>
        <source>Company Clients</source>
        <translation>Bedriftsenheter</translation>
    </message>
    <message>
        <source>Search by ID, name or label...</source>
        <translation>Søk etter ID, navn eller etikett...</translation>
    </message>
    <message>
        <source>ONLINE (%1)</source>
        <translation>ONLINE (%1)</translation>
    </message>
    <message>
        <source>OFFLINE (%1)</source>
        <translation>OFFLINE (%1)</translation>
    </message>
</context>
<context>
    <name>kivanto::ConnectionDialog</name>
    <message>
        <source>Kivanto - Connect</source>
        <translation>Kivanto - Koble til</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Server:</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Brukernavn</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Passord</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Logg på</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Brukernavn:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Passord:</translation>
    </message>
    <message>
        <source>Password (min 7 chars)</source>
        <translation>Passord (minst 7 tegn)</translation>
    </message>
    <message>
        <source>My PC</source>
        <translation>Min PC</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>Registrer</translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation>Enhetsnavn:</translation>
    </message>
    <message>
        <source>Authentication Error</source>
        <translation>Autentiseringsfeil</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Feil</translation>
    </message>
    <message>
        <source>Please fill in all fields.</source>
        <translation>Fyll ut alle feltene.</translation>
    </message>
    <message>
        <source>Please fill in username and password.</source>
        <translation>Skriv inn brukernavn og passord.</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Passordet må ha minst 7 tegn.</translation>
    </message>
</context>
<context>
    <name>kivanto::FileManagerDialog</name>
    <message>
        <source>File Manager</source>
        <translation>Filbehandler</translation>
    </message>
    <message>
        <source>Go up one directory</source>
        <translation>Gå opp ett nivå</translation>
    </message>
    <message>
        <source>&lt;b&gt;Remote Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Ekstern datamaskin&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Navn</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Størrelse</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Last ned</translation>
    </message>
    <message>
        <source>Download selected remote file to local</source>
        <translation>Last ned valgt ekstern fil til denne maskinen</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Last opp</translation>
    </message>
    <message>
        <source>Upload selected local file to remote</source>
        <translation>Last opp valgt lokal fil til den eksterne maskinen</translation>
    </message>
    <message>
        <source>&lt;b&gt;Local Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Lokal datamaskin&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Loading remote directory...</source>
        <translation>Laster inn ekstern mappe...</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>Mappe</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Fil</translation>
    </message>
    <message>
        <source>%1 items</source>
        <translation>%1 elementer</translation>
    </message>
    <message>
        <source>Select one or more remote files to download.</source>
        <translation>Velg én eller flere eksterne filer som skal lastes ned.</translation>
    </message>
    <message>
        <source>No files selected (folders are skipped).</source>
        <translation>Ingen filer valgt (mapper hoppes over).</translation>
    </message>
    <message>
        <source>These files already exist locally and will be overwritten:
%1

Continue?</source>
        <translation>Disse filene finnes allerede lokalt og blir overskrevet:
%1

Vil du fortsette?</translation>
    </message>
    <message>
        <source>Select one or more local files to upload.</source>
        <translation>Velg én eller flere lokale filer som skal lastes opp.</translation>
    </message>
    <message>
        <source>These files already exist on the remote and will be overwritten:
%1

Continue?</source>
        <translation>Disse filene finnes allerede på den eksterne maskinen og blir overskrevet:
%1

Vil du fortsette?</translation>
    </message>
    <message>
        <source>Overwrite?</source>
        <translation>Overskrive?</translation>
    </message>
    <message>
        <source>Downloading %1 of %2: %3</source>
        <translation>Laster ned %1 av %2: %3</translation>
    </message>
    <message>
        <source>Uploading %1 of %2: %3</source>
        <translation>Laster opp %1 av %2: %3</translation>
    </message>
    <message>
        <source>Downloaded: %1 — %2 remaining</source>
        <translation>Lastet ned: %1 — %2 gjenstår</translation>
    </message>
    <message>
        <source>All downloads complete.</source>
        <translation>Alle nedlastinger er fullført.</translation>
    </message>
    <message>
        <source>All uploads complete.</source>
        <translation>Alle opplastinger er fullført.</translation>
    </message>
    <message>
        <source>Error: %1</source>
        <translation>Feil: %1</translation>
    </message>
</context>
<context>
    <name>kivanto::MainWindow</name>
    <message>
        <source>Add this device at</source>
        <translation>Legg til denne enheten på</translation>
    </message>
    <message>
        <source>Report issue to HelpDesk</source>
        <translation>Rapporter problem til HelpDesk</translation>
    </message>
    <message>
        <source>Server unavailable — retrying...</source>
        <translation>Serveren er utilgjengelig — prøver igjen...</translation>
    </message>
    <message>
        <source>Admin Panel</source>
        <translation>Adminpanel</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Innstillinger</translation>
    </message>
    <message>
        <source>YOUR ID</source>
        <translation>DIN ID</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Kobler til...</translation>
    </message>
    <message>
        <source>Copy ID</source>
        <translation>Kopier ID</translation>
    </message>
    <message>
        <source>PASSWORD</source>
        <translation>PASSORD</translation>
    </message>
    <message>
        <source>Copy Password</source>
        <translation>Kopier passord</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Endre passord</translation>
    </message>
    <message>
        <source>CONNECT TO PARTNER</source>
        <translation>KOBLE TIL PARTNER</translation>
    </message>
    <message>
        <source>Partner ID  (XXX XXX XXX)</source>
        <translation>Partner-ID  (XXX XXX XXX)</translation>
    </message>
    <message>
        <source>Company Clients</source>
        <translation>Bedriftsenheter</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Passord</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Koble til</translation>
    </message>
    <message>
        <source>Wake-on-LAN</source>
        <translation>Wake-on-LAN</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Koble fra</translation>
    </message>
    <message>
        <source>REMOTE SESSION ACTIVE</source>
        <translation>FJERNØKT AKTIV</translation>
    </message>
    <message>
        <source>Connected from:</source>
        <translation>Tilkoblet fra:</translation>
    </message>
    <message>
        <source>Uptime:</source>
        <translation>Varighet:</translation>
    </message>
    <message>
        <source>Disconnect Remote</source>
        <translation>Avslutt fjernøkt</translation>
    </message>
    <message>
        <source>PAIRING HASH</source>
        <translation>PARINGSHASH</translation>
    </message>
    <message>
        <source>Copy Pairing Hash</source>
        <translation>Kopier paringshash</translation>
    </message>
    <message>
        <source>Change Session Password</source>
        <translation>Endre øktpassord</translation>
    </message>
    <message>
        <source>New password (min 7 chars, uppercase + lowercase + digit):</source>
        <translation>Nytt passord (minst 7 tegn, stor + liten bokstav + siffer):</translation>
    </message>
    <message>
        <source>Invalid Password</source>
        <translation>Ugyldig passord</translation>
    </message>
    <message>
        <source>Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):</source>
        <translation>Skriv inn MAC-adressen til denne partneren (XX:XX:XX:XX:XX:XX):</translation>
    </message>
    <message>
        <source>WoL</source>
        <translation>WoL</translation>
    </message>
    <message>
        <source>Invalid MAC address.</source>
        <translation>Ugyldig MAC-adresse.</translation>
    </message>
    <message>
        <source>Wake-on-LAN packet sent to %1</source>
        <translation>Wake-on-LAN-pakke sendt til %1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Feil</translation>
    </message>
    <message>
        <source>Please enter a partner Client ID.</source>
        <translation>Skriv inn partnerens klient-ID.</translation>
    </message>
    <message>
        <source>Partner ID must be exactly 9 digits.</source>
        <translation>Partner-ID må ha nøyaktig 9 sifre.</translation>
    </message>
    <message>
        <source>Please enter the partner&apos;s password.</source>
        <translation>Skriv inn partnerens passord.</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Klar</translation>
    </message>
    <message>
        <source>Ready. Your ID: %1</source>
        <translation>Klar. Din ID: %1</translation>
    </message>
    <message>
        <source>Online (Ready)</source>
        <translation>Online (klar)</translation>
    </message>
    <message>
        <source>Initiating session...</source>
        <translation>Starter økt...</translation>
    </message>
    <message>
        <source>Exchanging keys...</source>
        <translation>Utveksler nøkler...</translation>
    </message>
    <message>
        <source>Establishing transport...</source>
        <translation>Oppretter forbindelse...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Kobler fra...</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Tilkoblet</translation>
    </message>
    <message>
        <source>Remote session</source>
        <translation>Fjernøkt</translation>
    </message>
    <message>
        <source>Remote session active — sharing your screen.</source>
        <translation>Fjernøkt aktiv — skjermen din deles.</translation>
    </message>
    <message>
        <source>Session failed</source>
        <translation>Økten mislyktes</translation>
    </message>
    <message>
        <source>Session failed.</source>
        <translation>Økten mislyktes.</translation>
    </message>
    <message>
        <source>Reconnect failed after %1s.</source>
        <translation>Ny tilkobling mislyktes etter %1 s.</translation>
    </message>
    <message>
        <source>Reconnecting... (%1s)</source>
        <translation>Kobler til på nytt... (%1 s)</translation>
    </message>
    <message>
        <source>Session Error</source>
        <translation>Øktfeil</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>Ikke tilkoblet</translation>
    </message>
    <message>
        <source>Service disconnected — reconnecting...</source>
        <translation>Tjenesten er frakoblet — kobler til på nytt...</translation>
    </message>
    <message>
        <source>Application minimized to system tray.</source>
        <translation>Programmet er minimert til systemstatusfeltet.</translation>
    </message>
    <message>
        <source>Chat  (Ctrl+Shift+C)</source>
        <translation>Chat  (Ctrl+Skift+C)</translation>
    </message>
    <message>
        <source>File Transfer  (Ctrl+Shift+F)</source>
        <translation>Filoverføring  (Ctrl+Skift+F)</translation>
    </message>
    <message>
        <source>Fit to Window</source>
        <translation>Tilpass til vindu</translation>
    </message>
    <message>
        <source>Stretch to Fill</source>
        <translation>Strekk for å fylle</translation>
    </message>
    <message>
        <source>Original Size</source>
        <translation>Opprinnelig størrelse</translation>
    </message>
    <message>
        <source>Scale Mode  (Ctrl+Shift+Q)</source>
        <translation>Skalering  (Ctrl+Skift+Q)</translation>
    </message>
    <message>
        <source>Switch Monitor</source>
        <translation>Bytt skjerm</translation>
    </message>
    <message>
        <source>Ctrl+Alt+Del</source>
        <translation>Ctrl+Alt+Del</translation>
    </message>
    <message>
        <source>Send Keys</source>
        <translation>Send taster</translation>
    </message>
    <message>
        <source>Auto (match window)</source>
        <translation>Automatisk (etter vinduet)</translation>
    </message>
    <message>
        <source>Native</source>
        <translation>Opprinnelig</translation>
    </message>
    <message>
        <source>Encode Resolution</source>
        <translation>Kodingsoppløsning</translation>
    </message>
    <message>
        <source>Fullscreen  (F11)</source>
        <translation>Fullskjerm  (F11)</translation>
    </message>
    <message>
        <source>Disconnect  (Ctrl+Shift+D)</source>
        <translation>Koble fra  (Ctrl+Skift+D)</translation>
    </message>
    <message>
        <source>Monitor %1</source>
        <translation>Skjerm %1</translation>
    </message>
    <message>
        <source>Chat</source>
        <translation>Chat</translation>
    </message>
    <message>
        <source>Remote</source>
        <translation>Motpart</translation>
    </message>
    <message>
        <source>Chat (!)</source>
        <translation>Chat (!)</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Meg</translation>
    </message>
    <message>
        <source>Kivanto</source>
        <translation>Kivanto</translation>
    </message>
    <message>
        <source>Update available: v%1</source>
        <translation>Oppdatering tilgjengelig: v%1</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>Oppdater nå</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Laster ned...</translation>
    </message>
    <message>
        <source>Update Downloaded</source>
        <translation>Oppdatering lastet ned</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>Laster ned... %1%</translation>
    </message>
    <message>
        <source>Update Failed</source>
        <translation>Oppdateringen mislyktes</translation>
    </message>
    <message>
        <source>The new version has been downloaded to:

%1

Replace your existing %2 with this file and relaunch Kivanto to apply the update.</source>
        <translation>Den nye versjonen er lastet ned til:

%1

Erstatt den eksisterende %2 med denne filen, og start Kivanto på nytt for å ta i bruk oppdateringen.</translation>
    </message>
    <message>
        <source>Sending logs...</source>
        <translation>Sender logger...</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Ser etter oppdateringer...</translation>
    </message>
    <message>
        <source>Chat (!)  (Ctrl+Shift+C)</source>
        <translation>Chat (!)  (Ctrl+Skift+C)</translation>
    </message>
</context>
<context>
    <name>kivanto::ServiceIpcClient</name>
    <message>
        <source>Failed to start screen capture in the user session (portal denied or X11 unavailable).</source>
        <translation>Kunne ikke starte skjermopptak i brukerøkten (portalen avslo eller X11 er utilgjengelig).</translation>
    </message>
    <message>
        <source>The server cannot be reached, so the session could not be started. Check the network connection and try again.</source>
        <translation>Serveren kan ikke nås, så økten kunne ikke startes. Kontroller nettverkstilkoblingen og prøv igjen.</translation>
    </message>
</context>
<context>
    <name>kivanto::SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation>Innstillinger</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Visning</translation>
    </message>
    <message>
        <source>System default</source>
        <translation>Systemstandard</translation>
    </message>
    <message>
        <source>Application language. Requires restart to take effect.</source>
        <translation>Programspråk. Trer i kraft etter omstart.</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>Språk:</translation>
    </message>
    <message>
        <source>Optimize Quality</source>
        <translation>Optimaliser kvalitet</translation>
    </message>
    <message>
        <source>Optimize Speed</source>
        <translation>Optimaliser hastighet</translation>
    </message>
    <message>
        <source>Quality: %1 fps, sharp image, higher bandwidth.</source>
        <translation>Kvalitet: %1 fps, skarpt bilde, høyere båndbredde.</translation>
    </message>
    <message>
        <source>Speed: %1 fps, lower bandwidth and CPU usage.</source>
        <translation>Hastighet: %1 fps, lavere båndbredde og CPU-bruk.</translation>
    </message>
    <message>
        <source>Display mode:</source>
        <translation>Visningsmodus:</translation>
    </message>
    <message>
        <source>Select which monitor to share when someone connects to this device.</source>
        <translation>Velg hvilken skjerm som deles når noen kobler til denne enheten.</translation>
    </message>
    <message>
        <source>Capture monitor:</source>
        <translation>Skjerm som deles:</translation>
    </message>
    <message>
        <source>Enable clipboard sharing</source>
        <translation>Aktiver deling av utklippstavle</translation>
    </message>
    <message>
        <source>Synchronise clipboard content between the local and remote machines.</source>
        <translation>Synkroniser innholdet på utklippstavlen mellom den lokale og den eksterne maskinen.</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Nettverk</translation>
    </message>
    <message>
        <source>Auto-reconnect on disconnect</source>
        <translation>Koble til automatisk på nytt ved brudd</translation>
    </message>
    <message>
        <source>Automatically attempt to re-establish the connection after an unexpected disconnect.</source>
        <translation>Prøv automatisk å gjenopprette forbindelsen etter et uventet brudd.</translation>
    </message>
    <message>
        <source>Maximum number of consecutive reconnection attempts before giving up.</source>
        <translation>Maksimalt antall tilkoblingsforsøk på rad før det gis opp.</translation>
    </message>
    <message>
        <source>Max reconnect attempts:</source>
        <translation>Maks. antall forsøk:</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Avansert</translation>
    </message>
    <message>
        <source>Unattended access</source>
        <translation>Tilgang uten tilsyn</translation>
    </message>
    <message>
        <source>Allow incoming connections while no one is at this computer.</source>
        <translation>Tillat innkommende tilkoblinger når ingen sitter ved denne datamaskinen.</translation>
    </message>
    <message>
        <source>A user must be logged in to the desktop: without one, connections are declined.</source>
        <translation>En bruker må være logget på skrivebordet: ellers avvises tilkoblinger.</translation>
    </message>
    <message>
        <source>Minimize to tray on close</source>
        <translation>Minimer til systemstatusfeltet ved lukking</translation>
    </message>
    <message>
        <source>Keep the application running in the system tray when the window is closed.</source>
        <translation>La programmet kjøre videre i systemstatusfeltet når vinduet lukkes.</translation>
    </message>
    <message>
        <source>Language Changed</source>
        <translation>Språket er endret</translation>
    </message>
    <message>
        <source>Please restart the application to apply the new language.</source>
        <translation>Start programmet på nytt for å ta i bruk det nye språket.</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Start ved pålogging</translation>
    </message>
    <message>
        <source>Automatically start Kivanto when you log in.</source>
        <translation>Start Kivanto automatisk når du logger på.</translation>
    </message>
</context>
<context>
    <name>kivanto::SystemTrayIcon</name>
    <message>
        <source>Show</source>
        <translation>Vis</translation>
    </message>
    <message>
        <source>Status: Disconnected</source>
        <translation>Status: Frakoblet</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Koble fra</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Se etter oppdateringer</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Avslutt</translation>
    </message>
    <message>
        <source>Incoming Connection</source>
        <translation>Innkommende tilkobling</translation>
    </message>
    <message>
        <source>Client %1 is requesting a remote connection.</source>
        <translation>Klient %1 ber om en fjerntilkobling.</translation>
    </message>
</context>
<context>
    <name>kivanto::UpdateService</name>
    <message>
        <source>Update aborted: missing signature.</source>
        <translation>Oppdateringen ble avbrutt: signatur mangler.</translation>
    </message>
    <message>
        <source>Update aborted: signature verification failed.</source>
        <translation>Oppdateringen ble avbrutt: signaturen kunne ikke bekreftes.</translation>
    </message>
    <message>
        <source>Update aborted: the file is too large.</source>
        <translation>Oppdateringen ble avbrutt: filen er for stor.</translation>
    </message>
    <message>
        <source>Downloaded file is too small — update aborted.</source>
        <translation>Den nedlastede filen er for liten — oppdateringen ble avbrutt.</translation>
    </message>
    <message>
        <source>Update aborted: integrity check failed.</source>
        <translation>Oppdateringen ble avbrutt: integritetskontrollen mislyktes.</translation>
    </message>
    <message>
        <source>Cannot write to %1.</source>
        <translation>Kan ikke skrive til %1.</translation>
    </message>
</context>
</TS>
