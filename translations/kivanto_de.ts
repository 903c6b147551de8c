<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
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
        <translation>Der Kivanto-Systemdienst läuft nicht.

Starten Sie ihn mit:
    sudo systemctl start kivanto</translation>
    </message>
    <message>
        <source>Failed to connect to the Kivanto system service.

Check: sudo systemctl status kivanto</source>
        <translation>Verbindung zum Kivanto-Systemdienst fehlgeschlagen.

Prüfen Sie: sudo systemctl status kivanto</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Das Passwort muss mindestens 7 Zeichen lang sein.</translation>
    </message>
    <message>
        <source>Password must contain at least one lowercase letter.</source>
        <translation>Das Passwort muss mindestens einen Kleinbuchstaben enthalten.</translation>
    </message>
    <message>
        <source>Password must contain at least one uppercase letter.</source>
        <translation>Das Passwort muss mindestens einen Großbuchstaben enthalten.</translation>
    </message>
    <message>
        <source>Password must contain at least one digit.</source>
        <translation>Das Passwort muss mindestens eine Ziffer enthalten.</translation>
    </message>
    <message>
        <source>Password must be at most 256 characters.</source>
        <translation>Das Passwort darf höchstens 256 Zeichen lang sein.</translation>
    </message>
    <message>
        <source>%1 s ago</source>
        <translation>vor %1 s</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>vor %1 min</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>vor %1 h</translation>
    </message>
    <message>
        <source>%1 d ago</source>
        <translation>vor %1 d</translation>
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
        <translation>Nachricht eingeben…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Senden</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Ich</translation>
    </message>
</context>
<context>
    <name>kivanto::CompanyClientsDialog</name>
    <message>
        <source>Company Clients</source>
        <translation>Firmengeräte</translation>
    </message>
    <message>
        <source>Search by ID, name or label...</source>
        <translation>Nach ID, Name oder Bezeichnung suchen...</translation>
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
        <translation>Kivanto - Verbinden</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Server:</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Benutzername</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Passwort</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Anmelden</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Benutzername:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Passwort:</translation>
    </message>
    <message>
        <source>Password (min 7 chars)</source>
        <translation>Passwort (mind. 7 Zeichen)</translation>
    </message>
    <message>
        <source>My PC</source>
        <translation>Mein PC</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>Registrieren</translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation>Gerätename:</translation>
    </message>
    <message>
        <source>Authentication Error</source>
        <translation>Authentifizierungsfehler</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Please fill in all fields.</source>
        <translation>Bitte füllen Sie alle Felder aus.</translation>
    </message>
    <message>
        <source>Please fill in username and password.</source>
        <translation>Bitte geben Sie Benutzername und Passwort ein.</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Das Passwort muss mindestens 7 Zeichen lang sein.</translation>
    </message>
</context>
<context>
    <name>kivanto::FileManagerDialog</name>
    <message>
        <source>File Manager</source>
        <translation>Dateimanager</translation>
    </message>
    <message>
        <source>Go up one directory</source>
        <translation>Eine Ebene nach oben</translation>
    </message>
    <message>
        <source>&lt;b&gt;Remote Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Entfernter Computer&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Größe</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Typ</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>Download selected remote file to local</source>
        <translation>Ausgewählte entfernte Datei herunterladen</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Upload</translation>
    </message>
    <message>
        <source>Upload selected local file to remote</source>
        <translation>Ausgewählte lokale Datei hochladen</translation>
    </message>
    <message>
        <source>&lt;b&gt;Local Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Lokaler Computer&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Loading remote directory...</source>
        <translation>Entferntes Verzeichnis wird geladen...</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>Ordner</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Datei</translation>
    </message>
    <message>
        <source>%1 items</source>
        <translation>%1 Einträge</translation>
    </message>
    <message>
        <source>Select one or more remote files to download.</source>
        <translation>Wählen Sie eine oder mehrere entfernte Dateien zum Herunterladen aus.</translation>
    </message>
    <message>
        <source>No files selected (folders are skipped).</source>
        <translation>Keine Dateien ausgewählt (Ordner werden übersprungen).</translation>
    </message>
    <message>
        <source>These files already exist locally and will be overwritten:
%1

Continue?</source>
        <translation>Diese Dateien existieren lokal bereits und werden überschrieben:
%1

Fortfahren?</translation>
    </message>
    <message>
        <source>Select one or more local files to upload.</source>
        <translation>Wählen Sie eine oder mehrere lokale Dateien zum Hochladen aus.</translation>
    </message>
    <message>
        <source>These files already exist on the remote and will be overwritten:
%1

Continue?</source>
        <translation>Diese Dateien existieren auf dem entfernten Computer bereits und werden überschrieben:
%1

Fortfahren?</translation>
    </message>
    <message>
        <source>Overwrite?</source>
        <translation>Überschreiben?</translation>
    </message>
    <message>
        <source>Downloading %1 of %2: %3</source>
        <translation>Herunterladen %1 von %2: %3</translation>
    </message>
    <message>
        <source>Uploading %1 of %2: %3</source>
        <translation>Hochladen %1 von %2: %3</translation>
    </message>
    <message>
        <source>Downloaded: %1 — %2 remaining</source>
        <translation>Heruntergeladen: %1 — %2 verbleibend</translation>
    </message>
    <message>
        <source>All downloads complete.</source>
        <translation>Alle Downloads abgeschlossen.</translation>
    </message>
    <message>
        <source>All uploads complete.</source>
        <translation>Alle Uploads abgeschlossen.</translation>
    </message>
    <message>
        <source>Error: %1</source>
        <translation>Fehler: %1</translation>
    </message>
</context>
<context>
    <name>kivanto::MainWindow</name>
    <message>
        <source>Chat</source>
        <translation>Chat</translation>
    </message>
    <message>
        <source>Chat  (Ctrl+Shift+C)</source>
        <translation>Chat  (Strg+Umschalt+C)</translation>
    </message>
    <message>
        <source>Remote</source>
        <translation>Gegenseite</translation>
    </message>
    <message>
        <source>Chat (!)</source>
        <translation>Chat (!)</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Ich</translation>
    </message>
    <message>
        <source>Add this device at</source>
        <translation>Dieses Gerät hinzufügen unter</translation>
    </message>
    <message>
        <source>Report issue to HelpDesk</source>
        <translation>Problem an den HelpDesk melden</translation>
    </message>
    <message>
        <source>Server unavailable — retrying...</source>
        <translation>Server nicht erreichbar — neuer Versuch...</translation>
    </message>
    <message>
        <source>Admin Panel</source>
        <translation>Admin-Bereich</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>YOUR ID</source>
        <translation>IHRE ID</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Verbinde...</translation>
    </message>
    <message>
        <source>Copy ID</source>
        <translation>ID kopieren</translation>
    </message>
    <message>
        <source>PASSWORD</source>
        <translation>PASSWORT</translation>
    </message>
    <message>
        <source>Copy Password</source>
        <translation>Passwort kopieren</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Passwort ändern</translation>
    </message>
    <message>
        <source>CONNECT TO PARTNER</source>
        <translation>MIT PARTNER VERBINDEN</translation>
    </message>
    <message>
        <source>Partner ID  (XXX XXX XXX)</source>
        <translation>Partner-ID  (XXX XXX XXX)</translation>
    </message>
    <message>
        <source>Company Clients</source>
        <translation>Firmengeräte</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Passwort</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Verbinden</translation>
    </message>
    <message>
        <source>Wake-on-LAN</source>
        <translation>Wake-on-LAN</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Trennen</translation>
    </message>
    <message>
        <source>REMOTE SESSION ACTIVE</source>
        <translation>FERNSITZUNG AKTIV</translation>
    </message>
    <message>
        <source>Connected from:</source>
        <translation>Verbunden von:</translation>
    </message>
    <message>
        <source>Uptime:</source>
        <translation>Dauer:</translation>
    </message>
    <message>
        <source>Disconnect Remote</source>
        <translation>Fernsitzung trennen</translation>
    </message>
    <message>
        <source>PAIRING HASH</source>
        <translation>KOPPLUNGS-HASH</translation>
    </message>
    <message>
        <source>Copy Pairing Hash</source>
        <translation>Kopplungs-Hash kopieren</translation>
    </message>
    <message>
        <source>Change Session Password</source>
        <translation>Sitzungspasswort ändern</translation>
    </message>
    <message>
        <source>New password (min 7 chars, uppercase + lowercase + digit):</source>
        <translation>Neues Passwort (mind. 7 Zeichen, Groß- und Kleinbuchstaben und Ziffer):</translation>
    </message>
    <message>
        <source>Invalid Password</source>
        <translation>Ungültiges Passwort</translation>
    </message>
    <message>
        <source>Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):</source>
        <translation>MAC-Adresse dieses Partners eingeben (XX:XX:XX:XX:XX:XX):</translation>
    </message>
    <message>
        <source>WoL</source>
        <translation>WoL</translation>
    </message>
    <message>
        <source>Invalid MAC address.</source>
        <translation>Ungültige MAC-Adresse.</translation>
    </message>
    <message>
        <source>Wake-on-LAN packet sent to %1</source>
        <translation>Wake-on-LAN-Paket an %1 gesendet</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Please enter a partner Client ID.</source>
        <translation>Bitte geben Sie die Client-ID des Partners ein.</translation>
    </message>
    <message>
        <source>Partner ID must be exactly 9 digits.</source>
        <translation>Die Partner-ID muss genau 9 Ziffern haben.</translation>
    </message>
    <message>
        <source>Please enter the partner&apos;s password.</source>
        <translation>Bitte geben Sie das Passwort des Partners ein.</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Bereit</translation>
    </message>
    <message>
        <source>Ready. Your ID: %1</source>
        <translation>Bereit. Ihre ID: %1</translation>
    </message>
    <message>
        <source>Online (Ready)</source>
        <translation>Online (bereit)</translation>
    </message>
    <message>
        <source>Initiating session...</source>
        <translation>Sitzung wird gestartet...</translation>
    </message>
    <message>
        <source>Exchanging keys...</source>
        <translation>Schlüssel werden ausgetauscht...</translation>
    </message>
    <message>
        <source>Establishing transport...</source>
        <translation>Verbindung wird aufgebaut...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Wird getrennt...</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Verbunden</translation>
    </message>
    <message>
        <source>Remote session</source>
        <translation>Fernsitzung</translation>
    </message>
    <message>
        <source>Remote session active — sharing your screen.</source>
        <translation>Fernsitzung aktiv — Ihr Bildschirm wird geteilt.</translation>
    </message>
    <message>
        <source>Session failed</source>
        <translation>Sitzung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Session failed.</source>
        <translation>Sitzung fehlgeschlagen.</translation>
    </message>
    <message>
        <source>Reconnect failed after %1s.</source>
        <translation>Neuverbindung nach %1 s fehlgeschlagen.</translation>
    </message>
    <message>
        <source>Reconnecting... (%1s)</source>
        <translation>Neuverbindung... (%1 s)</translation>
    </message>
    <message>
        <source>Session Error</source>
        <translation>Sitzungsfehler</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>Nicht verbunden</translation>
    </message>
    <message>
        <source>Service disconnected — reconnecting...</source>
        <translation>Dienst getrennt — neue Verbindung...</translation>
    </message>
    <message>
        <source>Application minimized to system tray.</source>
        <translation>Die Anwendung wurde in den Infobereich minimiert.</translation>
    </message>
    <message>
        <source>File Transfer  (Ctrl+Shift+F)</source>
        <translation>Dateiübertragung  (Strg+Umschalt+F)</translation>
    </message>
    <message>
        <source>Fit to Window</source>
        <translation>An Fenster anpassen</translation>
    </message>
    <message>
        <source>Stretch to Fill</source>
        <translation>Strecken und füllen</translation>
    </message>
    <message>
        <source>Original Size</source>
        <translation>Originalgröße</translation>
    </message>
    <message>
        <source>Scale Mode  (Ctrl+Shift+Q)</source>
        <translation>Skalierung  (Strg+Umschalt+Q)</translation>
    </message>
    <message>
        <source>Switch Monitor</source>
        <translation>Monitor wechseln</translation>
    </message>
    <message>
        <source>Ctrl+Alt+Del</source>
        <translation>Strg+Alt+Entf</translation>
    </message>
    <message>
        <source>Send Keys</source>
        <translation>Tasten senden</translation>
    </message>
    <message>
        <source>Auto (match window)</source>
        <translation>Automatisch (an Fenster anpassen)</translation>
    </message>
    <message>
        <source>Native</source>
        <translation>Nativ</translation>
    </message>
    <message>
        <source>Encode Resolution</source>
        <translation>Kodierauflösung</translation>
    </message>
    <message>
        <source>Fullscreen  (F11)</source>
        <translation>Vollbild  (F11)</translation>
    </message>
    <message>
        <source>Disconnect  (Ctrl+Shift+D)</source>
        <translation>Trennen  (Strg+Umschalt+D)</translation>
    </message>
    <message>
        <source>Monitor %1</source>
        <translation>Monitor %1</translation>
    </message>
    <message>
        <source>Kivanto</source>
        <translation>Kivanto</translation>
    </message>
    <message>
        <source>Update available: v%1</source>
        <translation>Update verfügbar: v%1</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>Jetzt aktualisieren</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Wird heruntergeladen...</translation>
    </message>
    <message>
        <source>Update Downloaded</source>
        <translation>Update heruntergeladen</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>Wird heruntergeladen... %1%</translation>
    </message>
    <message>
        <source>Update Failed</source>
        <translation>Update fehlgeschlagen</translation>
    </message>
    <message>
        <source>The new version has been downloaded to:

%1

Replace your existing %2 with this file and relaunch Kivanto to apply the update.</source>
        <translation>Die neue Version wurde hierhin heruntergeladen:

%1

Ersetzen Sie Ihre vorhandene Datei %2 durch diese Datei und starten Sie Kivanto neu, um das Update anzuwenden.</translation>
    </message>
    <message>
        <source>Sending logs...</source>
        <translation>Protokolle werden gesendet...</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Suche nach Updates...</translation>
    </message>
    <message>
        <source>Chat (!)  (Ctrl+Shift+C)</source>
        <translation>Chat (!)  (Strg+Umschalt+C)</translation>
    </message>
</context>
<context>
    <name>kivanto::ServiceIpcClient</name>
    <message>
        <source>Failed to start screen capture in the user session (portal denied or X11 unavailable).</source>
        <translation>Bildschirmaufnahme in der Benutzersitzung konnte nicht gestartet werden (Portal verweigert oder X11 nicht verfügbar).</translation>
    </message>
    <message>
        <source>The server cannot be reached, so the session could not be started. Check the network connection and try again.</source>
        <translation>Der Server ist nicht erreichbar, daher konnte die Sitzung nicht gestartet werden. Prüfen Sie die Netzwerkverbindung und versuchen Sie es erneut.</translation>
    </message>
</context>
<context>
    <name>kivanto::SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Anzeige</translation>
    </message>
    <message>
        <source>System default</source>
        <translation>Systemstandard</translation>
    </message>
    <message>
        <source>Application language. Requires restart to take effect.</source>
        <translation>Sprache der Anwendung. Wird nach einem Neustart wirksam.</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>Sprache:</translation>
    </message>
    <message>
        <source>Optimize Quality</source>
        <translation>Qualität optimieren</translation>
    </message>
    <message>
        <source>Optimize Speed</source>
        <translation>Geschwindigkeit optimieren</translation>
    </message>
    <message>
        <source>Quality: %1 fps, sharp image, higher bandwidth.</source>
        <translation>Qualität: %1 fps, scharfes Bild, höhere Bandbreite.</translation>
    </message>
    <message>
        <source>Speed: %1 fps, lower bandwidth and CPU usage.</source>
        <translation>Geschwindigkeit: %1 fps, weniger Bandbreite und CPU-Last.</translation>
    </message>
    <message>
        <source>Display mode:</source>
        <translation>Anzeigemodus:</translation>
    </message>
    <message>
        <source>Select which monitor to share when someone connects to this device.</source>
        <translation>Wählen Sie den Monitor, der geteilt wird, wenn sich jemand mit diesem Gerät verbindet.</translation>
    </message>
    <message>
        <source>Capture monitor:</source>
        <translation>Aufnahmemonitor:</translation>
    </message>
    <message>
        <source>Enable clipboard sharing</source>
        <translation>Zwischenablage teilen</translation>
    </message>
    <message>
        <source>Synchronise clipboard content between the local and remote machines.</source>
        <translation>Inhalt der Zwischenablage zwischen lokalem und entferntem Rechner abgleichen.</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Netzwerk</translation>
    </message>
    <message>
        <source>Auto-reconnect on disconnect</source>
        <translation>Nach Verbindungsabbruch automatisch neu verbinden</translation>
    </message>
    <message>
        <source>Automatically attempt to re-establish the connection after an unexpected disconnect.</source>
        <translation>Nach einem unerwarteten Abbruch automatisch versuchen, die Verbindung wiederherzustellen.</translation>
    </message>
    <message>
        <source>Maximum number of consecutive reconnection attempts before giving up.</source>
        <translation>Höchstzahl aufeinanderfolgender Verbindungsversuche, bevor aufgegeben wird.</translation>
    </message>
    <message>
        <source>Max reconnect attempts:</source>
        <translation>Max. Verbindungsversuche:</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Erweitert</translation>
    </message>
    <message>
        <source>Unattended access</source>
        <translation>Unbeaufsichtigter Zugriff</translation>
    </message>
    <message>
        <source>Allow incoming connections while no one is at this computer.</source>
        <translation>Eingehende Verbindungen erlauben, während niemand an diesem Computer ist.</translation>
    </message>
    <message>
        <source>A user must be logged in to the desktop: without one, connections are declined.</source>
        <translation>Ein Benutzer muss am Desktop angemeldet sein: Ohne ihn werden Verbindungen abgelehnt.</translation>
    </message>
    <message>
        <source>Minimize to tray on close</source>
        <translation>Beim Schließen in den Infobereich minimieren</translation>
    </message>
    <message>
        <source>Keep the application running in the system tray when the window is closed.</source>
        <translation>Die Anwendung läuft im Infobereich weiter, wenn das Fenster geschlossen wird.</translation>
    </message>
    <message>
        <source>Language Changed</source>
        <translation>Sprache geändert</translation>
    </message>
    <message>
        <source>Please restart the application to apply the new language.</source>
        <translation>Bitte starten Sie die Anwendung neu, um die neue Sprache zu übernehmen.</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Bei der Anmeldung starten</translation>
    </message>
    <message>
        <source>Automatically start Kivanto when you log in.</source>
        <translation>Kivanto bei der Anmeldung automatisch starten.</translation>
    </message>
</context>
<context>
    <name>kivanto::SystemTrayIcon</name>
    <message>
        <source>Show</source>
        <translation>Anzeigen</translation>
    </message>
    <message>
        <source>Status: Disconnected</source>
        <translation>Status: Getrennt</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Trennen</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Nach Updates suchen</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Incoming Connection</source>
        <translation>Eingehende Verbindung</translation>
    </message>
    <message>
        <source>Client %1 is requesting a remote connection.</source>
        <translation>Client %1 fordert eine Fernverbindung an.</translation>
    </message>
</context>
<context>
    <name>kivanto::UpdateService</name>
    <message>
        <source>Update aborted: missing signature.</source>
        <translation>Update abgebrochen: Signatur fehlt.</translation>
    </message>
    <message>
        <source>Update aborted: signature verification failed.</source>
        <translation>Update abgebrochen: Signaturprüfung fehlgeschlagen.</translation>
    </message>
    <message>
        <source>Update aborted: the file is too large.</source>
        <translation>Update abgebrochen: Die Datei ist zu groß.</translation>
    </message>
    <message>
        <source>Downloaded file is too small — update aborted.</source>
        <translation>Heruntergeladene Datei ist zu klein — Update abgebrochen.</translation>
    </message>
    <message>
        <source>Update aborted: integrity check failed.</source>
        <translation>Update abgebrochen: Integritätsprüfung fehlgeschlagen.</translation>
    </message>
    <message>
        <source>Cannot write to %1.</source>
        <translation>In %1 kann nicht geschrieben werden.</translation>
    </message>
</context>
</TS>
