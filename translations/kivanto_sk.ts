<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="sk_SK">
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
        <translation>Systémová služba Kivanto nie je spustená.

Spustite ju príkazom:
    sudo systemctl start kivanto</translation>
    </message>
    <message>
        <source>Failed to connect to the Kivanto system service.

Check: sudo systemctl status kivanto</source>
        <translation>Nepodarilo sa pripojiť k systémovej službe Kivanto.

Skontrolujte: sudo systemctl status kivanto</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Heslo musí mať aspoň 7 znakov.</translation>
    </message>
    <message>
        <source>Password must contain at least one lowercase letter.</source>
        <translation>Heslo musí obsahovať aspoň jedno malé písmeno.</translation>
    </message>
    <message>
        <source>Password must contain at least one uppercase letter.</source>
        <translation>Heslo musí obsahovať aspoň jedno veľké písmeno.</translation>
    </message>
    <message>
        <source>Password must contain at least one digit.</source>
        <translation>Heslo musí obsahovať aspoň jednu číslicu.</translation>
    </message>
    <message>
        <source>Password must be at most 256 characters.</source>
        <translation>Heslo môže mať najviac 256 znakov.</translation>
    </message>
    <message>
        <source>%1 s ago</source>
        <translation>pred %1 s</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>pred %1 min</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>pred %1 h</translation>
    </message>
    <message>
        <source>%1 d ago</source>
        <translation>pred %1 d</translation>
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
        <translation>Napíšte správu…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Odoslať</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Ja</translation>
    </message>
</context>
<context>
    <name>kivanto::CompanyClientsDialog</name>
    <message>
        <source>Company Clients</source>
        <translation>Firemné zariadenia</translation>
    </message>
    <message>
        <source>Search by ID, name or label...</source>
        <translation>Hľadať podľa ID, názvu alebo označenia...</translation>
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
        <translation>Kivanto - Pripojiť</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Server:</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Používateľské meno</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Heslo</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Prihlásiť sa</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Používateľské meno:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Heslo:</translation>
    </message>
    <message>
        <source>Password (min 7 chars)</source>
        <translation>Heslo (min. 7 znakov)</translation>
    </message>
    <message>
        <source>My PC</source>
        <translation>Môj počítač</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>Registrovať</translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation>Názov zariadenia:</translation>
    </message>
    <message>
        <source>Authentication Error</source>
        <translation>Chyba overenia</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Chyba</translation>
    </message>
    <message>
        <source>Please fill in all fields.</source>
        <translation>Vyplňte všetky polia.</translation>
    </message>
    <message>
        <source>Please fill in username and password.</source>
        <translation>Zadajte používateľské meno a heslo.</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Heslo musí mať aspoň 7 znakov.</translation>
    </message>
</context>
<context>
    <name>kivanto::FileManagerDialog</name>
    <message>
        <source>File Manager</source>
        <translation>Správca súborov</translation>
    </message>
    <message>
        <source>Go up one directory</source>
        <translation>O úroveň vyššie</translation>
    </message>
    <message>
        <source>&lt;b&gt;Remote Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Vzdialený počítač&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Názov</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Veľkosť</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Typ</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Stiahnuť</translation>
    </message>
    <message>
        <source>Download selected remote file to local</source>
        <translation>Stiahnuť vybraný vzdialený súbor do tohto počítača</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Nahrať</translation>
    </message>
    <message>
        <source>Upload selected local file to remote</source>
        <translation>Nahrať vybraný lokálny súbor do vzdialeného počítača</translation>
    </message>
    <message>
        <source>&lt;b&gt;Local Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Lokálny počítač&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Loading remote directory...</source>
        <translation>Načítava sa vzdialený priečinok...</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>Priečinok</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Súbor</translation>
    </message>
    <message>
        <source>%1 items</source>
        <translation>Položky: %1</translation>
    </message>
    <message>
        <source>Select one or more remote files to download.</source>
        <translation>Vyberte jeden alebo viac vzdialených súborov na stiahnutie.</translation>
    </message>
    <message>
        <source>No files selected (folders are skipped).</source>
        <translation>Nie sú vybrané žiadne súbory (priečinky sa preskakujú).</translation>
    </message>
    <message>
        <source>These files already exist locally and will be overwritten:
%1

Continue?</source>
        <translation>Tieto súbory už lokálne existujú a budú prepísané:
%1

Pokračovať?</translation>
    </message>
    <message>
        <source>Select one or more local files to upload.</source>
        <translation>Vyberte jeden alebo viac lokálnych súborov na nahratie.</translation>
    </message>
    <message>
        <source>These files already exist on the remote and will be overwritten:
%1

Continue?</source>
        <translation>Tieto súbory už na vzdialenom počítači existujú a budú prepísané:
%1

Pokračovať?</translation>
    </message>
    <message>
        <source>Overwrite?</source>
        <translation>Prepísať?</translation>
    </message>
    <message>
        <source>Downloading %1 of %2: %3</source>
        <translation>Sťahuje sa %1 z %2: %3</translation>
    </message>
    <message>
        <source>Uploading %1 of %2: %3</source>
        <translation>Nahráva sa %1 z %2: %3</translation>
    </message>
    <message>
        <source>Downloaded: %1 — %2 remaining</source>
        <translation>Stiahnuté: %1 — zostáva: %2</translation>
    </message>
    <message>
        <source>All downloads complete.</source>
        <translation>Všetky súbory sú stiahnuté.</translation>
    </message>
    <message>
        <source>All uploads complete.</source>
        <translation>Všetky súbory sú nahraté.</translation>
    </message>
    <message>
        <source>Error: %1</source>
        <translation>Chyba: %1</translation>
    </message>
</context>
<context>
    <name>kivanto::MainWindow</name>
    <message>
        <source>Add this device at</source>
        <translation>Pridajte toto zariadenie na adrese</translation>
    </message>
    <message>
        <source>Report issue to HelpDesk</source>
        <translation>Nahlásiť problém na HelpDesk</translation>
    </message>
    <message>
        <source>Server unavailable — retrying...</source>
        <translation>Server je nedostupný — nový pokus...</translation>
    </message>
    <message>
        <source>Admin Panel</source>
        <translation>Panel správcu</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Nastavenia</translation>
    </message>
    <message>
        <source>YOUR ID</source>
        <translation>VAŠE ID</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Pripája sa...</translation>
    </message>
    <message>
        <source>Copy ID</source>
        <translation>Kopírovať ID</translation>
    </message>
    <message>
        <source>PASSWORD</source>
        <translation>HESLO</translation>
    </message>
    <message>
        <source>Copy Password</source>
        <translation>Kopírovať heslo</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Zmeniť heslo</translation>
    </message>
    <message>
        <source>CONNECT TO PARTNER</source>
        <translation>PRIPOJIŤ SA K PARTNEROVI</translation>
    </message>
    <message>
        <source>Partner ID  (XXX XXX XXX)</source>
        <translation>ID partnera  (XXX XXX XXX)</translation>
    </message>
    <message>
        <source>Company Clients</source>
        <translation>Firemné zariadenia</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Heslo</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Pripojiť</translation>
    </message>
    <message>
        <source>Wake-on-LAN</source>
        <translation>Wake-on-LAN</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Odpojiť</translation>
    </message>
    <message>
        <source>REMOTE SESSION ACTIVE</source>
        <translation>VZDIALENÁ RELÁCIA AKTÍVNA</translation>
    </message>
    <message>
        <source>Connected from:</source>
        <translation>Pripojené z:</translation>
    </message>
    <message>
        <source>Uptime:</source>
        <translation>Trvanie:</translation>
    </message>
    <message>
        <source>Disconnect Remote</source>
        <translation>Ukončiť vzdialenú reláciu</translation>
    </message>
    <message>
        <source>PAIRING HASH</source>
        <translation>HASH PÁROVANIA</translation>
    </message>
    <message>
        <source>Copy Pairing Hash</source>
        <translation>Kopírovať hash párovania</translation>
    </message>
    <message>
        <source>Change Session Password</source>
        <translation>Zmeniť heslo relácie</translation>
    </message>
    <message>
        <source>New password (min 7 chars, uppercase + lowercase + digit):</source>
        <translation>Nové heslo (min. 7 znakov, veľké + malé písmeno + číslica):</translation>
    </message>
    <message>
        <source>Invalid Password</source>
        <translation>Neplatné heslo</translation>
    </message>
    <message>
        <source>Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):</source>
        <translation>Zadajte MAC adresu tohto partnera (XX:XX:XX:XX:XX:XX):</translation>
    </message>
    <message>
        <source>WoL</source>
        <translation>WoL</translation>
    </message>
    <message>
        <source>Invalid MAC address.</source>
        <translation>Neplatná MAC adresa.</translation>
    </message>
    <message>
        <source>Wake-on-LAN packet sent to %1</source>
        <translation>Paket Wake-on-LAN bol odoslaný na %1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Chyba</translation>
    </message>
    <message>
        <source>Please enter a partner Client ID.</source>
        <translation>Zadajte ID klienta partnera.</translation>
    </message>
    <message>
        <source>Partner ID must be exactly 9 digits.</source>
        <translation>ID partnera musí mať presne 9 číslic.</translation>
    </message>
    <message>
        <source>Please enter the partner&apos;s password.</source>
        <translation>Zadajte heslo partnera.</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Pripravené</translation>
    </message>
    <message>
        <source>Ready. Your ID: %1</source>
        <translation>Pripravené. Vaše ID: %1</translation>
    </message>
    <message>
        <source>Online (Ready)</source>
        <translation>Online (pripravené)</translation>
    </message>
    <message>
        <source>Initiating session...</source>
        <translation>Spúšťa sa relácia...</translation>
    </message>
    <message>
        <source>Exchanging keys...</source>
        <translation>Vymieňajú sa kľúče...</translation>
    </message>
    <message>
        <source>Establishing transport...</source>
        <translation>Nadväzuje sa spojenie...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Odpája sa...</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Pripojené</translation>
    </message>
    <message>
        <source>Remote session</source>
        <translation>Vzdialená relácia</translation>
    </message>
    <message>
        <source>Remote session active — sharing your screen.</source>
        <translation>Vzdialená relácia je aktívna — vaša obrazovka sa zdieľa.</translation>
    </message>
    <message>
        <source>Session failed</source>
        <translation>Relácia zlyhala</translation>
    </message>
    <message>
        <source>Session failed.</source>
        <translation>Relácia zlyhala.</translation>
    </message>
    <message>
        <source>Reconnect failed after %1s.</source>
        <translation>Opätovné pripojenie zlyhalo po %1 s.</translation>
    </message>
    <message>
        <source>Reconnecting... (%1s)</source>
        <translation>Opätovné pripájanie... (%1 s)</translation>
    </message>
    <message>
        <source>Session Error</source>
        <translation>Chyba relácie</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>Nepripojené</translation>
    </message>
    <message>
        <source>Service disconnected — reconnecting...</source>
        <translation>Služba je odpojená — znova sa pripája...</translation>
    </message>
    <message>
        <source>Application minimized to system tray.</source>
        <translation>Aplikácia bola minimalizovaná do oblasti oznámení.</translation>
    </message>
    <message>
        <source>Chat  (Ctrl+Shift+C)</source>
        <translation>Chat  (Ctrl+Shift+C)</translation>
    </message>
    <message>
        <source>File Transfer  (Ctrl+Shift+F)</source>
        <translation>Prenos súborov  (Ctrl+Shift+F)</translation>
    </message>
    <message>
        <source>Fit to Window</source>
        <translation>Prispôsobiť oknu</translation>
    </message>
    <message>
        <source>Stretch to Fill</source>
        <translation>Roztiahnuť na celú plochu</translation>
    </message>
    <message>
        <source>Original Size</source>
        <translation>Pôvodná veľkosť</translation>
    </message>
    <message>
        <source>Scale Mode  (Ctrl+Shift+Q)</source>
        <translation>Režim mierky  (Ctrl+Shift+Q)</translation>
    </message>
    <message>
        <source>Switch Monitor</source>
        <translation>Prepnúť monitor</translation>
    </message>
    <message>
        <source>Ctrl+Alt+Del</source>
        <translation>Ctrl+Alt+Del</translation>
    </message>
    <message>
        <source>Send Keys</source>
        <translation>Odoslať klávesy</translation>
    </message>
    <message>
        <source>Auto (match window)</source>
        <translation>Automaticky (podľa okna)</translation>
    </message>
    <message>
        <source>Native</source>
        <translation>Natívne</translation>
    </message>
    <message>
        <source>Encode Resolution</source>
        <translation>Rozlíšenie kódovania</translation>
    </message>
    <message>
        <source>Fullscreen  (F11)</source>
        <translation>Celá obrazovka  (F11)</translation>
    </message>
    <message>
        <source>Disconnect  (Ctrl+Shift+D)</source>
        <translation>Odpojiť  (Ctrl+Shift+D)</translation>
    </message>
    <message>
        <source>Monitor %1</source>
        <translation>Monitor %1</translation>
    </message>
    <message>
        <source>Chat</source>
        <translation>Chat</translation>
    </message>
    <message>
        <source>Remote</source>
        <translation>Druhá strana</translation>
    </message>
    <message>
        <source>Chat (!)</source>
        <translation>Chat (!)</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Ja</translation>
    </message>
    <message>
        <source>Kivanto</source>
        <translation>Kivanto</translation>
    </message>
    <message>
        <source>Update available: v%1</source>
        <translation>K dispozícii je aktualizácia: v%1</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>Aktualizovať teraz</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Sťahuje sa...</translation>
    </message>
    <message>
        <source>Update Downloaded</source>
        <translation>Aktualizácia stiahnutá</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>Sťahuje sa... %1%</translation>
    </message>
    <message>
        <source>Update Failed</source>
        <translation>Aktualizácia zlyhala</translation>
    </message>
    <message>
        <source>The new version has been downloaded to:

%1

Replace your existing %2 with this file and relaunch Kivanto to apply the update.</source>
        <translation>Nová verzia bola stiahnutá do:

%1

Nahraďte týmto súborom existujúci súbor %2 a znova spustite Kivanto, aby sa aktualizácia použila.</translation>
    </message>
    <message>
        <source>Sending logs...</source>
        <translation>Odosielajú sa záznamy...</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Hľadajú sa aktualizácie...</translation>
    </message>
    <message>
        <source>Chat (!)  (Ctrl+Shift+C)</source>
        <translation>Chat (!)  (Ctrl+Shift+C)</translation>
    </message>
</context>
<context>
    <name>kivanto::ServiceIpcClient</name>
    <message>
        <source>Failed to start screen capture in the user session (portal denied or X11 unavailable).</source>
        <translation>Nepodarilo sa spustiť snímanie obrazovky v relácii používateľa (portál prístup zamietol alebo X11 nie je dostupný).</translation>
    </message>
    <message>
        <source>The server cannot be reached, so the session could not be started. Check the network connection and try again.</source>
        <translation>Server nie je dostupný, a preto nebolo možné reláciu spustiť. Skontrolujte sieťové pripojenie a skúste to znova.</translation>
    </message>
</context>
<context>
    <name>kivanto::SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation>Nastavenia</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Zobrazenie</translation>
    </message>
    <message>
        <source>System default</source>
        <translation>Podľa systému</translation>
    </message>
    <message>
        <source>Application language. Requires restart to take effect.</source>
        <translation>Jazyk aplikácie. Zmena sa prejaví po reštarte.</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>Jazyk:</translation>
    </message>
    <message>
        <source>Optimize Quality</source>
        <translation>Optimalizovať kvalitu</translation>
    </message>
    <message>
        <source>Optimize Speed</source>
        <translation>Optimalizovať rýchlosť</translation>
    </message>
    <message>
        <source>Quality: %1 fps, sharp image, higher bandwidth.</source>
        <translation>Kvalita: %1 fps, ostrý obraz, vyššie nároky na pásmo.</translation>
    </message>
    <message>
        <source>Speed: %1 fps, lower bandwidth and CPU usage.</source>
        <translation>Rýchlosť: %1 fps, nižšie zaťaženie pásma a CPU.</translation>
    </message>
    <message>
        <source>Display mode:</source>
        <translation>Režim zobrazenia:</translation>
    </message>
    <message>
        <source>Select which monitor to share when someone connects to this device.</source>
        <translation>Vyberte monitor, ktorý sa bude zdieľať, keď sa niekto pripojí k tomuto zariadeniu.</translation>
    </message>
    <message>
        <source>Capture monitor:</source>
        <translation>Snímaný monitor:</translation>
    </message>
    <message>
        <source>Enable clipboard sharing</source>
        <translation>Povoliť zdieľanie schránky</translation>
    </message>
    <message>
        <source>Synchronise clipboard content between the local and remote machines.</source>
        <translation>Synchronizovať obsah schránky medzi lokálnym a vzdialeným počítačom.</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Sieť</translation>
    </message>
    <message>
        <source>Auto-reconnect on disconnect</source>
        <translation>Po odpojení automaticky znova pripojiť</translation>
    </message>
    <message>
        <source>Automatically attempt to re-establish the connection after an unexpected disconnect.</source>
        <translation>Po neočakávanom odpojení sa automaticky pokúsiť obnoviť spojenie.</translation>
    </message>
    <message>
        <source>Maximum number of consecutive reconnection attempts before giving up.</source>
        <translation>Maximálny počet po sebe idúcich pokusov o opätovné pripojenie, potom sa pokusy ukončia.</translation>
    </message>
    <message>
        <source>Max reconnect attempts:</source>
        <translation>Max. počet pokusov:</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Rozšírené</translation>
    </message>
    <message>
        <source>Unattended access</source>
        <translation>Bezobslužný prístup</translation>
    </message>
    <message>
        <source>Allow incoming connections while no one is at this computer.</source>
        <translation>Povoliť prichádzajúce pripojenia, keď pri tomto počítači nikto nie je.</translation>
    </message>
    <message>
        <source>A user must be logged in to the desktop: without one, connections are declined.</source>
        <translation>Na pracovnej ploche musí byť prihlásený používateľ: bez neho sa pripojenia odmietnu.</translation>
    </message>
    <message>
        <source>Minimize to tray on close</source>
        <translation>Pri zatvorení minimalizovať do oblasti oznámení</translation>
    </message>
    <message>
        <source>Keep the application running in the system tray when the window is closed.</source>
        <translation>Po zatvorení okna nechať aplikáciu bežať v oblasti oznámení.</translation>
    </message>
    <message>
        <source>Language Changed</source>
        <translation>Jazyk bol zmenený</translation>
    </message>
    <message>
        <source>Please restart the application to apply the new language.</source>
        <translation>Reštartujte aplikáciu, aby sa použil nový jazyk.</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Spúšťať po prihlásení</translation>
    </message>
    <message>
        <source>Automatically start Kivanto when you log in.</source>
        <translation>Automaticky spustiť Kivanto po prihlásení.</translation>
    </message>
</context>
<context>
    <name>kivanto::SystemTrayIcon</name>
    <message>
        <source>Show</source>
        <translation>Zobraziť</translation>
    </message>
    <message>
        <source>Status: Disconnected</source>
        <translation>Stav: Odpojené</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Odpojiť</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Skontrolovať aktualizácie</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Ukončiť</translation>
    </message>
    <message>
        <source>Incoming Connection</source>
        <translation>Prichádzajúce pripojenie</translation>
    </message>
    <message>
        <source>Client %1 is requesting a remote connection.</source>
        <translation>Klient %1 žiada o vzdialené pripojenie.</translation>
    </message>
</context>
<context>
    <name>kivanto::UpdateService</name>
    <message>
        <source>Update aborted: missing signature.</source>
        <translation>Aktualizácia prerušená: chýba podpis.</translation>
    </message>
    <message>
        <source>Update aborted: signature verification failed.</source>
        <translation>Aktualizácia prerušená: overenie podpisu zlyhalo.</translation>
    </message>
    <message>
        <source>Update aborted: the file is too large.</source>
        <translation>Aktualizácia prerušená: súbor je príliš veľký.</translation>
    </message>
    <message>
        <source>Downloaded file is too small — update aborted.</source>
        <translation>Stiahnutý súbor je príliš malý — aktualizácia prerušená.</translation>
    </message>
    <message>
        <source>Update aborted: integrity check failed.</source>
        <translation>Aktualizácia prerušená: kontrola integrity zlyhala.</translation>
    </message>
    <message>
        <source>Cannot write to %1.</source>
        <translation>Do priečinka %1 nie je možné zapisovať.</translation>
    </message>
</context>
</TS>
