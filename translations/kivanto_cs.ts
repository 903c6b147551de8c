<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="cs_CZ">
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
        <translation>Systémová služba Kivanto není spuštěna.

Spusťte ji příkazem:
    sudo systemctl start kivanto</translation>
    </message>
    <message>
        <source>Failed to connect to the Kivanto system service.

Check: sudo systemctl status kivanto</source>
        <translation>Nepodařilo se připojit k systémové službě Kivanto.

Zkontrolujte: sudo systemctl status kivanto</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Heslo musí mít alespoň 7 znaků.</translation>
    </message>
    <message>
        <source>Password must contain at least one lowercase letter.</source>
        <translation>Heslo musí obsahovat alespoň jedno malé písmeno.</translation>
    </message>
    <message>
        <source>Password must contain at least one uppercase letter.</source>
        <translation>Heslo musí obsahovat alespoň jedno velké písmeno.</translation>
    </message>
    <message>
        <source>Password must contain at least one digit.</source>
        <translation>Heslo musí obsahovat alespoň jednu číslici.</translation>
    </message>
    <message>
        <source>Password must be at most 256 characters.</source>
        <translation>Heslo smí mít nejvýše 256 znaků.</translation>
    </message>
    <message>
        <source>%1 s ago</source>
        <translation>před %1 s</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>před %1 min</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>před %1 h</translation>
    </message>
    <message>
        <source>%1 d ago</source>
        <translation>před %1 d</translation>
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
        <translation>Napište zprávu…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Odeslat</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Já</translation>
    </message>
</context>
<context>
    <name>kivanto::CompanyClientsDialog</name>
    <message>
        <source>Company Clients</source>
        <translation>Firemní zařízení</translation>
    </message>
    <message>
        <source>Search by ID, name or label...</source>
        <translation>Hledat podle ID, názvu nebo štítku...</translation>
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
        <translation>Kivanto - Připojení</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Server:</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Uživatelské jméno</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Heslo</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Přihlásit</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Uživatelské jméno:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Heslo:</translation>
    </message>
    <message>
        <source>Password (min 7 chars)</source>
        <translation>Heslo (min. 7 znaků)</translation>
    </message>
    <message>
        <source>My PC</source>
        <translation>Můj počítač</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>Registrovat</translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation>Název zařízení:</translation>
    </message>
    <message>
        <source>Authentication Error</source>
        <translation>Chyba ověření</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Chyba</translation>
    </message>
    <message>
        <source>Please fill in all fields.</source>
        <translation>Vyplňte prosím všechna pole.</translation>
    </message>
    <message>
        <source>Please fill in username and password.</source>
        <translation>Zadejte prosím uživatelské jméno a heslo.</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Heslo musí mít alespoň 7 znaků.</translation>
    </message>
</context>
<context>
    <name>kivanto::FileManagerDialog</name>
    <message>
        <source>File Manager</source>
        <translation>Správce souborů</translation>
    </message>
    <message>
        <source>Go up one directory</source>
        <translation>O úroveň výš</translation>
    </message>
    <message>
        <source>&lt;b&gt;Remote Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Vzdálený počítač&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Název</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Velikost</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Typ</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Stáhnout</translation>
    </message>
    <message>
        <source>Download selected remote file to local</source>
        <translation>Stáhnout vybraný vzdálený soubor do tohoto počítače</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Nahrát</translation>
    </message>
    <message>
        <source>Upload selected local file to remote</source>
        <translation>Nahrát vybraný místní soubor do vzdáleného počítače</translation>
    </message>
    <message>
        <source>&lt;b&gt;Local Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Místní počítač&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Loading remote directory...</source>
        <translation>Načítání vzdálené složky...</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>Složka</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Soubor</translation>
    </message>
    <message>
        <source>%1 items</source>
        <translation>Položek: %1</translation>
    </message>
    <message>
        <source>Select one or more remote files to download.</source>
        <translation>Vyberte jeden nebo více vzdálených souborů ke stažení.</translation>
    </message>
    <message>
        <source>No files selected (folders are skipped).</source>
        <translation>Nejsou vybrány žádné soubory (složky se přeskakují).</translation>
    </message>
    <message>
        <source>These files already exist locally and will be overwritten:
%1

Continue?</source>
        <translation>Tyto soubory už v tomto počítači existují a budou přepsány:
%1

Pokračovat?</translation>
    </message>
    <message>
        <source>Select one or more local files to upload.</source>
        <translation>Vyberte jeden nebo více místních souborů k nahrání.</translation>
    </message>
    <message>
        <source>These files already exist on the remote and will be overwritten:
%1

Continue?</source>
        <translation>Tyto soubory už ve vzdáleném počítači existují a budou přepsány:
%1

Pokračovat?</translation>
    </message>
    <message>
        <source>Overwrite?</source>
        <translation>Přepsat?</translation>
    </message>
    <message>
        <source>Downloading %1 of %2: %3</source>
        <translation>Stahování %1 z %2: %3</translation>
    </message>
    <message>
        <source>Uploading %1 of %2: %3</source>
        <translation>Nahrávání %1 z %2: %3</translation>
    </message>
    <message>
        <source>Downloaded: %1 — %2 remaining</source>
        <translation>Staženo: %1 — zbývá %2</translation>
    </message>
    <message>
        <source>All downloads complete.</source>
        <translation>Všechna stahování dokončena.</translation>
    </message>
    <message>
        <source>All uploads complete.</source>
        <translation>Všechna nahrávání dokončena.</translation>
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
        <translation>Přidejte toto zařízení na</translation>
    </message>
    <message>
        <source>Report issue to HelpDesk</source>
        <translation>Nahlásit problém na HelpDesk</translation>
    </message>
    <message>
        <source>Server unavailable — retrying...</source>
        <translation>Server nedostupný — nový pokus...</translation>
    </message>
    <message>
        <source>Admin Panel</source>
        <translation>Administrace</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Nastavení</translation>
    </message>
    <message>
        <source>YOUR ID</source>
        <translation>VAŠE ID</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Připojování...</translation>
    </message>
    <message>
        <source>Copy ID</source>
        <translation>Kopírovat ID</translation>
    </message>
    <message>
        <source>PASSWORD</source>
        <translation>HESLO</translation>
    </message>
    <message>
        <source>Copy Password</source>
        <translation>Kopírovat heslo</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Změnit heslo</translation>
    </message>
    <message>
        <source>CONNECT TO PARTNER</source>
        <translation>PŘIPOJIT K PARTNEROVI</translation>
    </message>
    <message>
        <source>Partner ID  (XXX XXX XXX)</source>
        <translation>ID partnera  (XXX XXX XXX)</translation>
    </message>
    <message>
        <source>Company Clients</source>
        <translation>Firemní zařízení</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Heslo</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Připojit</translation>
    </message>
    <message>
        <source>Wake-on-LAN</source>
        <translation>Wake-on-LAN</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Odpojit</translation>
    </message>
    <message>
        <source>REMOTE SESSION ACTIVE</source>
        <translation>VZDÁLENÁ RELACE AKTIVNÍ</translation>
    </message>
    <message>
        <source>Connected from:</source>
        <translation>Připojeno z:</translation>
    </message>
    <message>
        <source>Uptime:</source>
        <translation>Trvání:</translation>
    </message>
    <message>
        <source>Disconnect Remote</source>
        <translation>Odpojit vzdálenou relaci</translation>
    </message>
    <message>
        <source>PAIRING HASH</source>
        <translation>PÁROVACÍ HASH</translation>
    </message>
    <message>
        <source>Copy Pairing Hash</source>
        <translation>Kopírovat párovací hash</translation>
    </message>
    <message>
        <source>Change Session Password</source>
        <translation>Změnit heslo relace</translation>
    </message>
    <message>
        <source>New password (min 7 chars, uppercase + lowercase + digit):</source>
        <translation>Nové heslo (min. 7 znaků, velké + malé písmeno + číslice):</translation>
    </message>
    <message>
        <source>Invalid Password</source>
        <translation>Neplatné heslo</translation>
    </message>
    <message>
        <source>Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):</source>
        <translation>Zadejte MAC adresu tohoto partnera (XX:XX:XX:XX:XX:XX):</translation>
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
        <translation>Paket Wake-on-LAN odeslán na %1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Chyba</translation>
    </message>
    <message>
        <source>Please enter a partner Client ID.</source>
        <translation>Zadejte prosím ID klienta partnera.</translation>
    </message>
    <message>
        <source>Partner ID must be exactly 9 digits.</source>
        <translation>ID partnera musí mít přesně 9 číslic.</translation>
    </message>
    <message>
        <source>Please enter the partner&apos;s password.</source>
        <translation>Zadejte prosím heslo partnera.</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Připraveno</translation>
    </message>
    <message>
        <source>Ready. Your ID: %1</source>
        <translation>Připraveno. Vaše ID: %1</translation>
    </message>
    <message>
        <source>Online (Ready)</source>
        <translation>Online (připraveno)</translation>
    </message>
    <message>
        <source>Initiating session...</source>
        <translation>Zahajování relace...</translation>
    </message>
    <message>
        <source>Exchanging keys...</source>
        <translation>Výměna klíčů...</translation>
    </message>
    <message>
        <source>Establishing transport...</source>
        <translation>Navazování spojení...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Odpojování...</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Připojeno</translation>
    </message>
    <message>
        <source>Remote session</source>
        <translation>Vzdálená relace</translation>
    </message>
    <message>
        <source>Remote session active — sharing your screen.</source>
        <translation>Vzdálená relace aktivní — vaše obrazovka je sdílena.</translation>
    </message>
    <message>
        <source>Session failed</source>
        <translation>Relace selhala</translation>
    </message>
    <message>
        <source>Session failed.</source>
        <translation>Relace selhala.</translation>
    </message>
    <message>
        <source>Reconnect failed after %1s.</source>
        <translation>Opětovné připojení selhalo po %1 s.</translation>
    </message>
    <message>
        <source>Reconnecting... (%1s)</source>
        <translation>Opětovné připojování... (%1 s)</translation>
    </message>
    <message>
        <source>Session Error</source>
        <translation>Chyba relace</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>Nepřipojeno</translation>
    </message>
    <message>
        <source>Service disconnected — reconnecting...</source>
        <translation>Služba odpojena — opětovné připojování...</translation>
    </message>
    <message>
        <source>Application minimized to system tray.</source>
        <translation>Aplikace byla minimalizována do oznamovací oblasti.</translation>
    </message>
    <message>
        <source>Chat  (Ctrl+Shift+C)</source>
        <translation>Chat  (Ctrl+Shift+C)</translation>
    </message>
    <message>
        <source>File Transfer  (Ctrl+Shift+F)</source>
        <translation>Přenos souborů  (Ctrl+Shift+F)</translation>
    </message>
    <message>
        <source>Fit to Window</source>
        <translation>Přizpůsobit oknu</translation>
    </message>
    <message>
        <source>Stretch to Fill</source>
        <translation>Roztáhnout na celé okno</translation>
    </message>
    <message>
        <source>Original Size</source>
        <translation>Původní velikost</translation>
    </message>
    <message>
        <source>Scale Mode  (Ctrl+Shift+Q)</source>
        <translation>Režim měřítka  (Ctrl+Shift+Q)</translation>
    </message>
    <message>
        <source>Switch Monitor</source>
        <translation>Přepnout monitor</translation>
    </message>
    <message>
        <source>Ctrl+Alt+Del</source>
        <translation>Ctrl+Alt+Del</translation>
    </message>
    <message>
        <source>Send Keys</source>
        <translation>Odeslat klávesy</translation>
    </message>
    <message>
        <source>Auto (match window)</source>
        <translation>Automaticky (podle okna)</translation>
    </message>
    <message>
        <source>Native</source>
        <translation>Nativní</translation>
    </message>
    <message>
        <source>Encode Resolution</source>
        <translation>Rozlišení kódování</translation>
    </message>
    <message>
        <source>Fullscreen  (F11)</source>
        <translation>Celá obrazovka  (F11)</translation>
    </message>
    <message>
        <source>Disconnect  (Ctrl+Shift+D)</source>
        <translation>Odpojit  (Ctrl+Shift+D)</translation>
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
        <translation>Protistrana</translation>
    </message>
    <message>
        <source>Chat (!)</source>
        <translation>Chat (!)</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Já</translation>
    </message>
    <message>
        <source>Kivanto</source>
        <translation>Kivanto</translation>
    </message>
    <message>
        <source>Update available: v%1</source>
        <translation>K dispozici je aktualizace: v%1</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>Aktualizovat nyní</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Stahování...</translation>
    </message>
    <message>
        <source>Update Downloaded</source>
        <translation>Aktualizace stažena</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>Stahování... %1%</translation>
    </message>
    <message>
        <source>Update Failed</source>
        <translation>Aktualizace selhala</translation>
    </message>
    <message>
        <source>The new version has been downloaded to:

%1

Replace your existing %2 with this file and relaunch Kivanto to apply the update.</source>
        <translation>Nová verze byla stažena do:

%1

Nahraďte stávající soubor %2 tímto souborem a restartujte Kivanto, aby se aktualizace projevila.</translation>
    </message>
    <message>
        <source>Sending logs...</source>
        <translation>Odesílání protokolů...</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Hledání aktualizací...</translation>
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
        <translation>Nepodařilo se spustit snímání obrazovky v uživatelské relaci (portál odmítl přístup nebo X11 není k dispozici).</translation>
    </message>
    <message>
        <source>The server cannot be reached, so the session could not be started. Check the network connection and try again.</source>
        <translation>Server není dostupný, a proto nebylo možné relaci zahájit. Zkontrolujte síťové připojení a zkuste to znovu.</translation>
    </message>
</context>
<context>
    <name>kivanto::SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation>Nastavení</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Zobrazení</translation>
    </message>
    <message>
        <source>System default</source>
        <translation>Podle systému</translation>
    </message>
    <message>
        <source>Application language. Requires restart to take effect.</source>
        <translation>Jazyk aplikace. Změna se projeví po restartu.</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>Jazyk:</translation>
    </message>
    <message>
        <source>Optimize Quality</source>
        <translation>Optimalizovat kvalitu</translation>
    </message>
    <message>
        <source>Optimize Speed</source>
        <translation>Optimalizovat rychlost</translation>
    </message>
    <message>
        <source>Quality: %1 fps, sharp image, higher bandwidth.</source>
        <translation>Kvalita: %1 fps, ostrý obraz, vyšší datový tok.</translation>
    </message>
    <message>
        <source>Speed: %1 fps, lower bandwidth and CPU usage.</source>
        <translation>Rychlost: %1 fps, nižší datový tok a zátěž CPU.</translation>
    </message>
    <message>
        <source>Display mode:</source>
        <translation>Režim zobrazení:</translation>
    </message>
    <message>
        <source>Select which monitor to share when someone connects to this device.</source>
        <translation>Vyberte monitor, který se bude sdílet, když se někdo připojí k tomuto zařízení.</translation>
    </message>
    <message>
        <source>Capture monitor:</source>
        <translation>Snímaný monitor:</translation>
    </message>
    <message>
        <source>Enable clipboard sharing</source>
        <translation>Povolit sdílení schránky</translation>
    </message>
    <message>
        <source>Synchronise clipboard content between the local and remote machines.</source>
        <translation>Synchronizovat obsah schránky mezi místním a vzdáleným počítačem.</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Síť</translation>
    </message>
    <message>
        <source>Auto-reconnect on disconnect</source>
        <translation>Po odpojení automaticky znovu připojit</translation>
    </message>
    <message>
        <source>Automatically attempt to re-establish the connection after an unexpected disconnect.</source>
        <translation>Po neočekávaném odpojení se automaticky pokusit obnovit spojení.</translation>
    </message>
    <message>
        <source>Maximum number of consecutive reconnection attempts before giving up.</source>
        <translation>Maximální počet po sobě jdoucích pokusů o opětovné připojení, poté se pokusy ukončí.</translation>
    </message>
    <message>
        <source>Max reconnect attempts:</source>
        <translation>Max. pokusů o připojení:</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Pokročilé</translation>
    </message>
    <message>
        <source>Unattended access</source>
        <translation>Bezobslužný přístup</translation>
    </message>
    <message>
        <source>Allow incoming connections while no one is at this computer.</source>
        <translation>Povolit příchozí připojení, když u tohoto počítače nikdo není.</translation>
    </message>
    <message>
        <source>A user must be logged in to the desktop: without one, connections are declined.</source>
        <translation>Na ploše musí být přihlášen uživatel: bez něj jsou připojení odmítnuta.</translation>
    </message>
    <message>
        <source>Minimize to tray on close</source>
        <translation>Při zavření minimalizovat do oznamovací oblasti</translation>
    </message>
    <message>
        <source>Keep the application running in the system tray when the window is closed.</source>
        <translation>Po zavření okna nechat aplikaci běžet v oznamovací oblasti.</translation>
    </message>
    <message>
        <source>Language Changed</source>
        <translation>Jazyk změněn</translation>
    </message>
    <message>
        <source>Please restart the application to apply the new language.</source>
        <translation>Restartujte prosím aplikaci, aby se použil nový jazyk.</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Spouštět po přihlášení</translation>
    </message>
    <message>
        <source>Automatically start Kivanto when you log in.</source>
        <translation>Automaticky spustit Kivanto po přihlášení.</translation>
    </message>
</context>
<context>
    <name>kivanto::SystemTrayIcon</name>
    <message>
        <source>Show</source>
        <translation>Zobrazit</translation>
    </message>
    <message>
        <source>Status: Disconnected</source>
        <translation>Stav: Odpojeno</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Odpojit</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Vyhledat aktualizace</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Ukončit</translation>
    </message>
    <message>
        <source>Incoming Connection</source>
        <translation>Příchozí připojení</translation>
    </message>
    <message>
        <source>Client %1 is requesting a remote connection.</source>
        <translation>Klient %1 žádá o vzdálené připojení.</translation>
    </message>
</context>
<context>
    <name>kivanto::UpdateService</name>
    <message>
        <source>Update aborted: missing signature.</source>
        <translation>Aktualizace přerušena: chybí podpis.</translation>
    </message>
    <message>
        <source>Update aborted: signature verification failed.</source>
        <translation>Aktualizace přerušena: ověření podpisu selhalo.</translation>
    </message>
    <message>
        <source>Update aborted: the file is too large.</source>
        <translation>Aktualizace přerušena: soubor je příliš velký.</translation>
    </message>
    <message>
        <source>Downloaded file is too small — update aborted.</source>
        <translation>Stažený soubor je příliš malý — aktualizace přerušena.</translation>
    </message>
    <message>
        <source>Update aborted: integrity check failed.</source>
        <translation>Aktualizace přerušena: kontrola integrity selhala.</translation>
    </message>
    <message>
        <source>Cannot write to %1.</source>
        <translation>Do %1 nelze zapisovat.</translation>
    </message>
</context>
</TS>
