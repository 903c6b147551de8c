<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="sv_SE">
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
        <translation>Systemtjänsten Kivanto körs inte.

Starta den med:
    sudo systemctl start kivanto</translation>
    </message>
    <message>
        <source>Failed to connect to the Kivanto system service.

Check: sudo systemctl status kivanto</source>
        <translation>Det gick inte att ansluta till systemtjänsten Kivanto.

Kontrollera: sudo systemctl status kivanto</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Lösenordet måste innehålla minst 7 tecken.</translation>
    </message>
    <message>
        <source>Password must contain at least one lowercase letter.</source>
        <translation>Lösenordet måste innehålla minst en liten bokstav.</translation>
    </message>
    <message>
        <source>Password must contain at least one uppercase letter.</source>
        <translation>Lösenordet måste innehålla minst en stor bokstav.</translation>
    </message>
    <message>
        <source>Password must contain at least one digit.</source>
        <translation>Lösenordet måste innehålla minst en siffra.</translation>
    </message>
    <message>
        <source>Password must be at most 256 characters.</source>
        <translation>Lösenordet får innehålla högst 256 tecken.</translation>
    </message>
    <message>
        <source>%1 s ago</source>
        <translation>för %1 s sedan</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>för %1 min sedan</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>för %1 h sedan</translation>
    </message>
    <message>
        <source>%1 d ago</source>
        <translation>för %1 d sedan</translation>
    </message>
</context>
<context>
    <name>kivanto::ChatDialog</name>
    <message>
        <source>Chat</source>
        <translation>Chatt</translation>
    </message>
    <message>
        <source>Type a message…</source>
        <translation>Skriv ett meddelande…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Skicka</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Jag</translation>
    </message>
</context>
<context>
    <name>kivanto::CompanyClientsDialog</name>
    <message>
        <source>Company Clients</source>
        <translation>Företagsenheter</translation>
    </message>
    <message>
        <source>Search by ID, name or label...</source>
        <translation>Sök på ID, namn eller etikett...</translation>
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
        <translation>Kivanto - Anslut</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Server:</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Användarnamn</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Lösenord</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Logga in</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Användarnamn:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Lösenord:</translation>
    </message>
    <message>
        <source>Password (min 7 chars)</source>
        <translation>Lösenord (minst 7 tecken)</translation>
    </message>
    <message>
        <source>My PC</source>
        <translation>Min dator</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>Registrera</translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation>Enhetsnamn:</translation>
    </message>
    <message>
        <source>Authentication Error</source>
        <translation>Autentiseringsfel</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fel</translation>
    </message>
    <message>
        <source>Please fill in all fields.</source>
        <translation>Fyll i alla fält.</translation>
    </message>
    <message>
        <source>Please fill in username and password.</source>
        <translation>Ange användarnamn och lösenord.</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Lösenordet måste innehålla minst 7 tecken.</translation>
    </message>
</context>
<context>
    <name>kivanto::FileManagerDialog</name>
    <message>
        <source>File Manager</source>
        <translation>Filhanterare</translation>
    </message>
    <message>
        <source>Go up one directory</source>
        <translation>Gå upp en nivå</translation>
    </message>
    <message>
        <source>&lt;b&gt;Remote Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Fjärrdator&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Namn</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Storlek</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Typ</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Ladda ned</translation>
    </message>
    <message>
        <source>Download selected remote file to local</source>
        <translation>Ladda ned vald fjärrfil till den här datorn</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Ladda upp</translation>
    </message>
    <message>
        <source>Upload selected local file to remote</source>
        <translation>Ladda upp vald lokal fil till fjärrdatorn</translation>
    </message>
    <message>
        <source>&lt;b&gt;Local Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Lokal dator&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Loading remote directory...</source>
        <translation>Läser in fjärrmapp...</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>Mapp</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Fil</translation>
    </message>
    <message>
        <source>%1 items</source>
        <translation>%1 objekt</translation>
    </message>
    <message>
        <source>Select one or more remote files to download.</source>
        <translation>Välj en eller flera fjärrfiler att ladda ned.</translation>
    </message>
    <message>
        <source>No files selected (folders are skipped).</source>
        <translation>Inga filer valda (mappar hoppas över).</translation>
    </message>
    <message>
        <source>These files already exist locally and will be overwritten:
%1

Continue?</source>
        <translation>Dessa filer finns redan lokalt och kommer att skrivas över:
%1

Fortsätta?</translation>
    </message>
    <message>
        <source>Select one or more local files to upload.</source>
        <translation>Välj en eller flera lokala filer att ladda upp.</translation>
    </message>
    <message>
        <source>These files already exist on the remote and will be overwritten:
%1

Continue?</source>
        <translation>Dessa filer finns redan på fjärrdatorn och kommer att skrivas över:
%1

Fortsätta?</translation>
    </message>
    <message>
        <source>Overwrite?</source>
        <translation>Skriva över?</translation>
    </message>
    <message>
        <source>Downloading %1 of %2: %3</source>
        <translation>Laddar ned %1 av %2: %3</translation>
    </message>
    <message>
        <source>Uploading %1 of %2: %3</source>
        <translation>Laddar upp %1 av %2: %3</translation>
    </message>
    <message>
        <source>Downloaded: %1 — %2 remaining</source>
        <translation>Nedladdad: %1 — %2 återstår</translation>
    </message>
    <message>
        <source>All downloads complete.</source>
        <translation>Alla nedladdningar är klara.</translation>
    </message>
    <message>
        <source>All uploads complete.</source>
        <translation>Alla uppladdningar är klara.</translation>
    </message>
    <message>
        <source>Error: %1</source>
        <translation>Fel: %1</translation>
    </message>
</context>
<context>
    <name>kivanto::MainWindow</name>
    <message>
        <source>Add this device at</source>
        <translation>Lägg till den här enheten på</translation>
    </message>
    <message>
        <source>Report issue to HelpDesk</source>
        <translation>Rapportera problem till HelpDesk</translation>
    </message>
    <message>
        <source>Server unavailable — retrying...</source>
        <translation>Servern är inte tillgänglig — försöker igen...</translation>
    </message>
    <message>
        <source>Admin Panel</source>
        <translation>Adminpanel</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Inställningar</translation>
    </message>
    <message>
        <source>YOUR ID</source>
        <translation>DITT ID</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Ansluter...</translation>
    </message>
    <message>
        <source>Copy ID</source>
        <translation>Kopiera ID</translation>
    </message>
    <message>
        <source>PASSWORD</source>
        <translation>LÖSENORD</translation>
    </message>
    <message>
        <source>Copy Password</source>
        <translation>Kopiera lösenord</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Byt lösenord</translation>
    </message>
    <message>
        <source>CONNECT TO PARTNER</source>
        <translation>ANSLUT TILL PARTNER</translation>
    </message>
    <message>
        <source>Partner ID  (XXX XXX XXX)</source>
        <translation>Partner-ID  (XXX XXX XXX)</translation>
    </message>
    <message>
        <source>Company Clients</source>
        <translation>Företagsenheter</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Lösenord</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Anslut</translation>
    </message>
    <message>
        <source>Wake-on-LAN</source>
        <translation>Wake-on-LAN</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Koppla från</translation>
    </message>
    <message>
        <source>REMOTE SESSION ACTIVE</source>
        <translation>FJÄRRSESSION AKTIV</translation>
    </message>
    <message>
        <source>Connected from:</source>
        <translation>Ansluten från:</translation>
    </message>
    <message>
        <source>Uptime:</source>
        <translation>Varaktighet:</translation>
    </message>
    <message>
        <source>Disconnect Remote</source>
        <translation>Avsluta fjärrsession</translation>
    </message>
    <message>
        <source>PAIRING HASH</source>
        <translation>PARKOPPLINGSHASH</translation>
    </message>
    <message>
        <source>Copy Pairing Hash</source>
        <translation>Kopiera parkopplingshash</translation>
    </message>
    <message>
        <source>Change Session Password</source>
        <translation>Byt sessionslösenord</translation>
    </message>
    <message>
        <source>New password (min 7 chars, uppercase + lowercase + digit):</source>
        <translation>Nytt lösenord (minst 7 tecken, stor + liten bokstav + siffra):</translation>
    </message>
    <message>
        <source>Invalid Password</source>
        <translation>Ogiltigt lösenord</translation>
    </message>
    <message>
        <source>Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):</source>
        <translation>Ange MAC-adress för den här partnern (XX:XX:XX:XX:XX:XX):</translation>
    </message>
    <message>
        <source>WoL</source>
        <translation>WoL</translation>
    </message>
    <message>
        <source>Invalid MAC address.</source>
        <translation>Ogiltig MAC-adress.</translation>
    </message>
    <message>
        <source>Wake-on-LAN packet sent to %1</source>
        <translation>Wake-on-LAN-paket skickat till %1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fel</translation>
    </message>
    <message>
        <source>Please enter a partner Client ID.</source>
        <translation>Ange partnerns klient-ID.</translation>
    </message>
    <message>
        <source>Partner ID must be exactly 9 digits.</source>
        <translation>Partner-ID måste bestå av exakt 9 siffror.</translation>
    </message>
    <message>
        <source>Please enter the partner&apos;s password.</source>
        <translation>Ange partnerns lösenord.</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Klar</translation>
    </message>
    <message>
        <source>Ready. Your ID: %1</source>
        <translation>Klar. Ditt ID: %1</translation>
    </message>
    <message>
        <source>Online (Ready)</source>
        <translation>Online (klar)</translation>
    </message>
    <message>
        <source>Initiating session...</source>
        <translation>Startar session...</translation>
    </message>
    <message>
        <source>Exchanging keys...</source>
        <translation>Utbyter nycklar...</translation>
    </message>
    <message>
        <source>Establishing transport...</source>
        <translation>Upprättar anslutning...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Kopplar från...</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Ansluten</translation>
    </message>
    <message>
        <source>Remote session</source>
        <translation>Fjärrsession</translation>
    </message>
    <message>
        <source>Remote session active — sharing your screen.</source>
        <translation>Fjärrsession aktiv — din skärm delas.</translation>
    </message>
    <message>
        <source>Session failed</source>
        <translation>Sessionen misslyckades</translation>
    </message>
    <message>
        <source>Session failed.</source>
        <translation>Sessionen misslyckades.</translation>
    </message>
    <message>
        <source>Reconnect failed after %1s.</source>
        <translation>Återanslutningen misslyckades efter %1 s.</translation>
    </message>
    <message>
        <source>Reconnecting... (%1s)</source>
        <translation>Återansluter... (%1 s)</translation>
    </message>
    <message>
        <source>Session Error</source>
        <translation>Sessionsfel</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>Inte ansluten</translation>
    </message>
    <message>
        <source>Service disconnected — reconnecting...</source>
        <translation>Tjänsten frånkopplad — återansluter...</translation>
    </message>
    <message>
        <source>Application minimized to system tray.</source>
        <translation>Programmet har minimerats till meddelandefältet.</translation>
    </message>
    <message>
        <source>Chat  (Ctrl+Shift+C)</source>
        <translation>Chatt  (Ctrl+Skift+C)</translation>
    </message>
    <message>
        <source>File Transfer  (Ctrl+Shift+F)</source>
        <translation>Filöverföring  (Ctrl+Skift+F)</translation>
    </message>
    <message>
        <source>Fit to Window</source>
        <translation>Anpassa till fönstret</translation>
    </message>
    <message>
        <source>Stretch to Fill</source>
        <translation>Sträck ut för att fylla</translation>
    </message>
    <message>
        <source>Original Size</source>
        <translation>Originalstorlek</translation>
    </message>
    <message>
        <source>Scale Mode  (Ctrl+Shift+Q)</source>
        <translation>Skalning  (Ctrl+Skift+Q)</translation>
    </message>
    <message>
        <source>Switch Monitor</source>
        <translation>Byt skärm</translation>
    </message>
    <message>
        <source>Ctrl+Alt+Del</source>
        <translation>Ctrl+Alt+Del</translation>
    </message>
    <message>
        <source>Send Keys</source>
        <translation>Skicka tangenter</translation>
    </message>
    <message>
        <source>Auto (match window)</source>
        <translation>Automatisk (efter fönstret)</translation>
    </message>
    <message>
        <source>Native</source>
        <translation>Ursprunglig</translation>
    </message>
    <message>
        <source>Encode Resolution</source>
        <translation>Kodningsupplösning</translation>
    </message>
    <message>
        <source>Fullscreen  (F11)</source>
        <translation>Helskärm  (F11)</translation>
    </message>
    <message>
        <source>Disconnect  (Ctrl+Shift+D)</source>
        <translation>Koppla från  (Ctrl+Skift+D)</translation>
    </message>
    <message>
        <source>Monitor %1</source>
        <translation>Skärm %1</translation>
    </message>
    <message>
        <source>Chat</source>
        <translation>Chatt</translation>
    </message>
    <message>
        <source>Remote</source>
        <translation>Motpart</translation>
    </message>
    <message>
        <source>Chat (!)</source>
        <translation>Chatt (!)</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Jag</translation>
    </message>
    <message>
        <source>Kivanto</source>
        <translation>Kivanto</translation>
    </message>
    <message>
        <source>Update available: v%1</source>
        <translation>Uppdatering tillgänglig: v%1</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>Uppdatera nu</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Laddar ned...</translation>
    </message>
    <message>
        <source>Update Downloaded</source>
        <translation>Uppdatering nedladdad</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>Laddar ned... %1%</translation>
    </message>
    <message>
        <source>Update Failed</source>
        <translation>Uppdateringen misslyckades</translation>
    </message>
    <message>
        <source>The new version has been downloaded to:

%1

Replace your existing %2 with this file and relaunch Kivanto to apply the update.</source>
        <translation>Den nya versionen har laddats ned till:

%1

Ersätt din befintliga %2 med den här filen och starta om Kivanto för att installera uppdateringen.</translation>
    </message>
    <message>
        <source>Sending logs...</source>
        <translation>Skickar loggar...</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Söker efter uppdateringar...</translation>
    </message>
    <message>
        <source>Chat (!)  (Ctrl+Shift+C)</source>
        <translation>Chatt (!)  (Ctrl+Skift+C)</translation>
    </message>
</context>
<context>
    <name>kivanto::ServiceIpcClient</name>
    <message>
        <source>Failed to start screen capture in the user session (portal denied or X11 unavailable).</source>
        <translation>Det gick inte att starta skärmfångsten i användarsessionen (portalen nekade eller X11 är inte tillgängligt).</translation>
    </message>
    <message>
        <source>The server cannot be reached, so the session could not be started. Check the network connection and try again.</source>
        <translation>Servern kan inte nås, så sessionen kunde inte startas. Kontrollera nätverksanslutningen och försök igen.</translation>
    </message>
</context>
<context>
    <name>kivanto::SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation>Inställningar</translation>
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
        <translation>Programmets språk. Börjar gälla efter omstart.</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>Språk:</translation>
    </message>
    <message>
        <source>Optimize Quality</source>
        <translation>Optimera kvalitet</translation>
    </message>
    <message>
        <source>Optimize Speed</source>
        <translation>Optimera hastighet</translation>
    </message>
    <message>
        <source>Quality: %1 fps, sharp image, higher bandwidth.</source>
        <translation>Kvalitet: %1 fps, skarp bild, högre bandbredd.</translation>
    </message>
    <message>
        <source>Speed: %1 fps, lower bandwidth and CPU usage.</source>
        <translation>Hastighet: %1 fps, lägre bandbredd och CPU-användning.</translation>
    </message>
    <message>
        <source>Display mode:</source>
        <translation>Visningsläge:</translation>
    </message>
    <message>
        <source>Select which monitor to share when someone connects to this device.</source>
        <translation>Välj vilken skärm som delas när någon ansluter till den här enheten.</translation>
    </message>
    <message>
        <source>Capture monitor:</source>
        <translation>Skärm att dela:</translation>
    </message>
    <message>
        <source>Enable clipboard sharing</source>
        <translation>Aktivera delning av urklipp</translation>
    </message>
    <message>
        <source>Synchronise clipboard content between the local and remote machines.</source>
        <translation>Synkronisera urklippets innehåll mellan den lokala datorn och fjärrdatorn.</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Nätverk</translation>
    </message>
    <message>
        <source>Auto-reconnect on disconnect</source>
        <translation>Återanslut automatiskt vid frånkoppling</translation>
    </message>
    <message>
        <source>Automatically attempt to re-establish the connection after an unexpected disconnect.</source>
        <translation>Försök automatiskt återupprätta anslutningen efter en oväntad frånkoppling.</translation>
    </message>
    <message>
        <source>Maximum number of consecutive reconnection attempts before giving up.</source>
        <translation>Högsta antal återanslutningsförsök i följd innan försöken avbryts.</translation>
    </message>
    <message>
        <source>Max reconnect attempts:</source>
        <translation>Max återanslutningsförsök:</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Avancerat</translation>
    </message>
    <message>
        <source>Unattended access</source>
        <translation>Obevakad åtkomst</translation>
    </message>
    <message>
        <source>Allow incoming connections while no one is at this computer.</source>
        <translation>Tillåt inkommande anslutningar när ingen sitter vid den här datorn.</translation>
    </message>
    <message>
        <source>A user must be logged in to the desktop: without one, connections are declined.</source>
        <translation>En användare måste vara inloggad på skrivbordet: annars nekas anslutningar.</translation>
    </message>
    <message>
        <source>Minimize to tray on close</source>
        <translation>Minimera till meddelandefältet vid stängning</translation>
    </message>
    <message>
        <source>Keep the application running in the system tray when the window is closed.</source>
        <translation>Låt programmet fortsätta köras i meddelandefältet när fönstret stängs.</translation>
    </message>
    <message>
        <source>Language Changed</source>
        <translation>Språket har ändrats</translation>
    </message>
    <message>
        <source>Please restart the application to apply the new language.</source>
        <translation>Starta om programmet för att använda det nya språket.</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Starta vid inloggning</translation>
    </message>
    <message>
        <source>Automatically start Kivanto when you log in.</source>
        <translation>Starta Kivanto automatiskt när du loggar in.</translation>
    </message>
</context>
<context>
    <name>kivanto::SystemTrayIcon</name>
    <message>
        <source>Show</source>
        <translation>Visa</translation>
    </message>
    <message>
        <source>Status: Disconnected</source>
        <translation>Status: Frånkopplad</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Koppla från</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Sök efter uppdateringar</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Avsluta</translation>
    </message>
    <message>
        <source>Incoming Connection</source>
        <translation>Inkommande anslutning</translation>
    </message>
    <message>
        <source>Client %1 is requesting a remote connection.</source>
        <translation>Klient %1 begär en fjärranslutning.</translation>
    </message>
</context>
<context>
    <name>kivanto::UpdateService</name>
    <message>
        <source>Update aborted: missing signature.</source>
        <translation>Uppdateringen avbröts: signatur saknas.</translation>
    </message>
    <message>
        <source>Update aborted: signature verification failed.</source>
        <translation>Uppdateringen avbröts: signaturen kunde inte verifieras.</translation>
    </message>
    <message>
        <source>Update aborted: the file is too large.</source>
        <translation>Uppdateringen avbröts: filen är för stor.</translation>
    </message>
    <message>
        <source>Downloaded file is too small — update aborted.</source>
        <translation>Den nedladdade filen är för liten — uppdateringen avbröts.</translation>
    </message>
    <message>
        <source>Update aborted: integrity check failed.</source>
        <translation>Uppdateringen avbröts: integritetskontrollen misslyckades.</translation>
    </message>
    <message>
        <source>Cannot write to %1.</source>
        <translation>Kan inte skriva till %1.</translation>
    </message>
</context>
</TS>
