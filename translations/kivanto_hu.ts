<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="hu_HU">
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
        <translation>A Kivanto rendszerszolgáltatás nem fut.

Indítsa el ezzel a paranccsal:
    sudo systemctl start kivanto</translation>
    </message>
    <message>
        <source>Failed to connect to the Kivanto system service.

Check: sudo systemctl status kivanto</source>
        <translation>Nem sikerült csatlakozni a Kivanto rendszerszolgáltatáshoz.

Ellenőrzés: sudo systemctl status kivanto</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>A jelszónak legalább 7 karakterből kell állnia.</translation>
    </message>
    <message>
        <source>Password must contain at least one lowercase letter.</source>
        <translation>A jelszónak legalább egy kisbetűt kell tartalmaznia.</translation>
    </message>
    <message>
        <source>Password must contain at least one uppercase letter.</source>
        <translation>A jelszónak legalább egy nagybetűt kell tartalmaznia.</translation>
    </message>
    <message>
        <source>Password must contain at least one digit.</source>
        <translation>A jelszónak legalább egy számjegyet kell tartalmaznia.</translation>
    </message>
    <message>
        <source>Password must be at most 256 characters.</source>
        <translation>A jelszó legfeljebb 256 karakterből állhat.</translation>
    </message>
    <message>
        <source>%1 s ago</source>
        <translation>%1 mp-e</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>%1 perce</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>%1 órája</translation>
    </message>
    <message>
        <source>%1 d ago</source>
        <translation>%1 napja</translation>
    </message>
</context>
<context>
    <name>kivanto::ChatDialog</name>
    <message>
        <source>Chat</source>
        <translation>Csevegés</translation>
    </message>
    <message>
        <source>Type a message…</source>
        <translation>Írjon üzenetet…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Küldés</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Én</translation>
    </message>
</context>
<context>
    <name>kivanto::CompanyClientsDialog</name>
    <message>
        <source>Company Clients</source>
        <translation>Céges eszközök</translation>
    </message>
    <message>
        <source>Search by ID, name or label...</source>
        <translation>Keresés azonosító, név vagy címke alapján...</translation>
    </message>
    <message>
        <source>ONLINE (%1)</source>
        <translation>ELÉRHETŐ (%1)</translation>
    </message>
    <message>
        <source>OFFLINE (%1)</source>
        <translation>NEM ELÉRHETŐ (%1)</translation>
    </message>
</context>
<context>
    <name>kivanto::ConnectionDialog</name>
    <message>
        <source>Kivanto - Connect</source>
        <translation>Kivanto - Csatlakozás</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Szerver:</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Felhasználónév</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Jelszó</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Bejelentkezés</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Felhasználónév:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Jelszó:</translation>
    </message>
    <message>
        <source>Password (min 7 chars)</source>
        <translation>Jelszó (min. 7 karakter)</translation>
    </message>
    <message>
        <source>My PC</source>
        <translation>Saját gép</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>Regisztráció</translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation>Eszköz neve:</translation>
    </message>
    <message>
        <source>Authentication Error</source>
        <translation>Hitelesítési hiba</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Hiba</translation>
    </message>
    <message>
        <source>Please fill in all fields.</source>
        <translation>Töltse ki az összes mezőt.</translation>
    </message>
    <message>
        <source>Please fill in username and password.</source>
        <translation>Adja meg a felhasználónevet és a jelszót.</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>A jelszónak legalább 7 karakterből kell állnia.</translation>
    </message>
</context>
<context>
    <name>kivanto::FileManagerDialog</name>
    <message>
        <source>File Manager</source>
        <translation>Fájlkezelő</translation>
    </message>
    <message>
        <source>Go up one directory</source>
        <translation>Egy szinttel feljebb</translation>
    </message>
    <message>
        <source>&lt;b&gt;Remote Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Távoli gép&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Név</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Méret</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Típus</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Letöltés</translation>
    </message>
    <message>
        <source>Download selected remote file to local</source>
        <translation>A kijelölt távoli fájl letöltése erre a gépre</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Feltöltés</translation>
    </message>
    <message>
        <source>Upload selected local file to remote</source>
        <translation>A kijelölt helyi fájl feltöltése a távoli gépre</translation>
    </message>
    <message>
        <source>&lt;b&gt;Local Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Helyi gép&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Loading remote directory...</source>
        <translation>Távoli mappa betöltése...</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>Mappa</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Fájl</translation>
    </message>
    <message>
        <source>%1 items</source>
        <translation>%1 elem</translation>
    </message>
    <message>
        <source>Select one or more remote files to download.</source>
        <translation>Jelöljön ki egy vagy több letöltendő távoli fájlt.</translation>
    </message>
    <message>
        <source>No files selected (folders are skipped).</source>
        <translation>Nincs kijelölt fájl (a mappák kimaradnak).</translation>
    </message>
    <message>
        <source>These files already exist locally and will be overwritten:
%1

Continue?</source>
        <translation>Ezek a fájlok már léteznek ezen a gépen, és felülíródnak:
%1

Folytatja?</translation>
    </message>
    <message>
        <source>Select one or more local files to upload.</source>
        <translation>Jelöljön ki egy vagy több feltöltendő helyi fájlt.</translation>
    </message>
    <message>
        <source>These files already exist on the remote and will be overwritten:
%1

Continue?</source>
        <translation>Ezek a fájlok már léteznek a távoli gépen, és felülíródnak:
%1

Folytatja?</translation>
    </message>
    <message>
        <source>Overwrite?</source>
        <translation>Felülírja?</translation>
    </message>
    <message>
        <source>Downloading %1 of %2: %3</source>
        <translation>Letöltés (%1/%2): %3</translation>
    </message>
    <message>
        <source>Uploading %1 of %2: %3</source>
        <translation>Feltöltés (%1/%2): %3</translation>
    </message>
    <message>
        <source>Downloaded: %1 — %2 remaining</source>
        <translation>Letöltve: %1 — még %2 van hátra</translation>
    </message>
    <message>
        <source>All downloads complete.</source>
        <translation>Minden letöltés befejeződött.</translation>
    </message>
    <message>
        <source>All uploads complete.</source>
        <translation>Minden feltöltés befejeződött.</translation>
    </message>
    <message>
        <source>Error: %1</source>
        <translation>Hiba: %1</translation>
    </message>
</context>
<context>
    <name>kivanto::MainWindow</name>
    <message>
        <source>Add this device at</source>
        <translation>Az eszköz hozzáadása itt:</translation>
    </message>
    <message>
        <source>Report issue to HelpDesk</source>
        <translation>Hiba bejelentése a HelpDesknek</translation>
    </message>
    <message>
        <source>Server unavailable — retrying...</source>
        <translation>A szerver nem érhető el — újrapróbálkozás...</translation>
    </message>
    <message>
        <source>Admin Panel</source>
        <translation>Adminisztráció</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Beállítások</translation>
    </message>
    <message>
        <source>YOUR ID</source>
        <translation>AZ ÖN AZONOSÍTÓJA</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Csatlakozás...</translation>
    </message>
    <message>
        <source>Copy ID</source>
        <translation>Azonosító másolása</translation>
    </message>
    <message>
        <source>PASSWORD</source>
        <translation>JELSZÓ</translation>
    </message>
    <message>
        <source>Copy Password</source>
        <translation>Jelszó másolása</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Jelszó módosítása</translation>
    </message>
    <message>
        <source>CONNECT TO PARTNER</source>
        <translation>CSATLAKOZÁS PARTNERHEZ</translation>
    </message>
    <message>
        <source>Partner ID  (XXX XXX XXX)</source>
        <translation>Partnerazonosító  (XXX XXX XXX)</translation>
    </message>
    <message>
        <source>Company Clients</source>
        <translation>Céges eszközök</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Jelszó</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Csatlakozás</translation>
    </message>
    <message>
        <source>Wake-on-LAN</source>
        <translation>Wake-on-LAN</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Bontás</translation>
    </message>
    <message>
        <source>REMOTE SESSION ACTIVE</source>
        <translation>TÁVOLI MUNKAMENET AKTÍV</translation>
    </message>
    <message>
        <source>Connected from:</source>
        <translation>Kapcsolat innen:</translation>
    </message>
    <message>
        <source>Uptime:</source>
        <translation>Időtartam:</translation>
    </message>
    <message>
        <source>Disconnect Remote</source>
        <translation>Távoli kapcsolat bontása</translation>
    </message>
    <message>
        <source>PAIRING HASH</source>
        <translation>PÁROSÍTÁSI HASH</translation>
    </message>
    <message>
        <source>Copy Pairing Hash</source>
        <translation>Párosítási hash másolása</translation>
    </message>
    <message>
        <source>Change Session Password</source>
        <translation>Munkamenet-jelszó módosítása</translation>
    </message>
    <message>
        <source>New password (min 7 chars, uppercase + lowercase + digit):</source>
        <translation>Új jelszó (min. 7 karakter, nagybetű + kisbetű + számjegy):</translation>
    </message>
    <message>
        <source>Invalid Password</source>
        <translation>Érvénytelen jelszó</translation>
    </message>
    <message>
        <source>Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):</source>
        <translation>Adja meg a partner MAC-címét (XX:XX:XX:XX:XX:XX):</translation>
    </message>
    <message>
        <source>WoL</source>
        <translation>WoL</translation>
    </message>
    <message>
        <source>Invalid MAC address.</source>
        <translation>Érvénytelen MAC-cím.</translation>
    </message>
    <message>
        <source>Wake-on-LAN packet sent to %1</source>
        <translation>Wake-on-LAN csomag elküldve ide: %1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Hiba</translation>
    </message>
    <message>
        <source>Please enter a partner Client ID.</source>
        <translation>Adja meg a partner azonosítóját.</translation>
    </message>
    <message>
        <source>Partner ID must be exactly 9 digits.</source>
        <translation>A partnerazonosítónak pontosan 9 számjegyből kell állnia.</translation>
    </message>
    <message>
        <source>Please enter the partner&apos;s password.</source>
        <translation>Adja meg a partner jelszavát.</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Kész</translation>
    </message>
    <message>
        <source>Ready. Your ID: %1</source>
        <translation>Kész. Az Ön azonosítója: %1</translation>
    </message>
    <message>
        <source>Online (Ready)</source>
        <translation>Online (kész)</translation>
    </message>
    <message>
        <source>Initiating session...</source>
        <translation>Munkamenet indítása...</translation>
    </message>
    <message>
        <source>Exchanging keys...</source>
        <translation>Kulcscsere...</translation>
    </message>
    <message>
        <source>Establishing transport...</source>
        <translation>Kapcsolat kiépítése...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Bontás...</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Csatlakozva</translation>
    </message>
    <message>
        <source>Remote session</source>
        <translation>Távoli munkamenet</translation>
    </message>
    <message>
        <source>Remote session active — sharing your screen.</source>
        <translation>Távoli munkamenet aktív — a képernyője meg van osztva.</translation>
    </message>
    <message>
        <source>Session failed</source>
        <translation>A munkamenet sikertelen</translation>
    </message>
    <message>
        <source>Session failed.</source>
        <translation>A munkamenet sikertelen.</translation>
    </message>
    <message>
        <source>Reconnect failed after %1s.</source>
        <translation>Az újracsatlakozás %1 mp után sikertelen.</translation>
    </message>
    <message>
        <source>Reconnecting... (%1s)</source>
        <translation>Újracsatlakozás... (%1 mp)</translation>
    </message>
    <message>
        <source>Session Error</source>
        <translation>Munkamenethiba</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>Nincs kapcsolat</translation>
    </message>
    <message>
        <source>Service disconnected — reconnecting...</source>
        <translation>A szolgáltatás kapcsolata megszakadt — újracsatlakozás...</translation>
    </message>
    <message>
        <source>Application minimized to system tray.</source>
        <translation>Az alkalmazás az értesítési területre került.</translation>
    </message>
    <message>
        <source>Chat  (Ctrl+Shift+C)</source>
        <translation>Csevegés  (Ctrl+Shift+C)</translation>
    </message>
    <message>
        <source>File Transfer  (Ctrl+Shift+F)</source>
        <translation>Fájlátvitel  (Ctrl+Shift+F)</translation>
    </message>
    <message>
        <source>Fit to Window</source>
        <translation>Ablakhoz igazítás</translation>
    </message>
    <message>
        <source>Stretch to Fill</source>
        <translation>Kitöltés nyújtással</translation>
    </message>
    <message>
        <source>Original Size</source>
        <translation>Eredeti méret</translation>
    </message>
    <message>
        <source>Scale Mode  (Ctrl+Shift+Q)</source>
        <translation>Méretezés  (Ctrl+Shift+Q)</translation>
    </message>
    <message>
        <source>Switch Monitor</source>
        <translation>Monitorváltás</translation>
    </message>
    <message>
        <source>Ctrl+Alt+Del</source>
        <translation>Ctrl+Alt+Del</translation>
    </message>
    <message>
        <source>Send Keys</source>
        <translation>Billentyűk küldése</translation>
    </message>
    <message>
        <source>Auto (match window)</source>
        <translation>Automatikus (ablakhoz igazítva)</translation>
    </message>
    <message>
        <source>Native</source>
        <translation>Natív</translation>
    </message>
    <message>
        <source>Encode Resolution</source>
        <translation>Kódolási felbontás</translation>
    </message>
    <message>
        <source>Fullscreen  (F11)</source>
        <translation>Teljes képernyő  (F11)</translation>
    </message>
    <message>
        <source>Disconnect  (Ctrl+Shift+D)</source>
        <translation>Bontás  (Ctrl+Shift+D)</translation>
    </message>
    <message>
        <source>Monitor %1</source>
        <translation>%1. monitor</translation>
    </message>
    <message>
        <source>Chat</source>
        <translation>Csevegés</translation>
    </message>
    <message>
        <source>Remote</source>
        <translation>Távoli fél</translation>
    </message>
    <message>
        <source>Chat (!)</source>
        <translation>Csevegés (!)</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Én</translation>
    </message>
    <message>
        <source>Kivanto</source>
        <translation>Kivanto</translation>
    </message>
    <message>
        <source>Update available: v%1</source>
        <translation>Frissítés érhető el: v%1</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>Frissítés most</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Letöltés...</translation>
    </message>
    <message>
        <source>Update Downloaded</source>
        <translation>Frissítés letöltve</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>Letöltés... %1%</translation>
    </message>
    <message>
        <source>Update Failed</source>
        <translation>A frissítés sikertelen</translation>
    </message>
    <message>
        <source>The new version has been downloaded to:

%1

Replace your existing %2 with this file and relaunch Kivanto to apply the update.</source>
        <translation>Az új verzió letöltve ide:

%1

Cserélje le a meglévő %2 fájlt erre a fájlra, majd indítsa újra a Kivanto programot a frissítés alkalmazásához.</translation>
    </message>
    <message>
        <source>Sending logs...</source>
        <translation>Naplók küldése...</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Frissítések keresése...</translation>
    </message>
    <message>
        <source>Chat (!)  (Ctrl+Shift+C)</source>
        <translation>Csevegés (!)  (Ctrl+Shift+C)</translation>
    </message>
</context>
<context>
    <name>kivanto::ServiceIpcClient</name>
    <message>
        <source>Failed to start screen capture in the user session (portal denied or X11 unavailable).</source>
        <translation>Nem sikerült elindítani a képernyőrögzítést a felhasználói munkamenetben (a portál elutasította, vagy az X11 nem érhető el).</translation>
    </message>
    <message>
        <source>The server cannot be reached, so the session could not be started. Check the network connection and try again.</source>
        <translation>A kiszolgáló nem érhető el, ezért a munkamenetet nem sikerült elindítani. Ellenőrizze a hálózati kapcsolatot, és próbálja újra.</translation>
    </message>
</context>
<context>
    <name>kivanto::SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation>Beállítások</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Megjelenítés</translation>
    </message>
    <message>
        <source>System default</source>
        <translation>Rendszer alapértelmezése</translation>
    </message>
    <message>
        <source>Application language. Requires restart to take effect.</source>
        <translation>Az alkalmazás nyelve. Újraindítás után lép életbe.</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>Nyelv:</translation>
    </message>
    <message>
        <source>Optimize Quality</source>
        <translation>Minőség optimalizálása</translation>
    </message>
    <message>
        <source>Optimize Speed</source>
        <translation>Sebesség optimalizálása</translation>
    </message>
    <message>
        <source>Quality: %1 fps, sharp image, higher bandwidth.</source>
        <translation>Minőség: %1 fps, éles kép, nagyobb sávszélesség.</translation>
    </message>
    <message>
        <source>Speed: %1 fps, lower bandwidth and CPU usage.</source>
        <translation>Sebesség: %1 fps, kisebb sávszélesség- és CPU-használat.</translation>
    </message>
    <message>
        <source>Display mode:</source>
        <translation>Megjelenítési mód:</translation>
    </message>
    <message>
        <source>Select which monitor to share when someone connects to this device.</source>
        <translation>Válassza ki, melyik monitor legyen megosztva, amikor valaki csatlakozik ehhez az eszközhöz.</translation>
    </message>
    <message>
        <source>Capture monitor:</source>
        <translation>Rögzített monitor:</translation>
    </message>
    <message>
        <source>Enable clipboard sharing</source>
        <translation>Vágólap megosztása</translation>
    </message>
    <message>
        <source>Synchronise clipboard content between the local and remote machines.</source>
        <translation>A vágólap tartalmának szinkronizálása a helyi és a távoli gép között.</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Hálózat</translation>
    </message>
    <message>
        <source>Auto-reconnect on disconnect</source>
        <translation>Automatikus újracsatlakozás</translation>
    </message>
    <message>
        <source>Automatically attempt to re-establish the connection after an unexpected disconnect.</source>
        <translation>Váratlan kapcsolatbontás után a kapcsolat automatikus helyreállítása.</translation>
    </message>
    <message>
        <source>Maximum number of consecutive reconnection attempts before giving up.</source>
        <translation>Egymást követő újracsatlakozási kísérletek legnagyobb száma, mielőtt a program feladja.</translation>
    </message>
    <message>
        <source>Max reconnect attempts:</source>
        <translation>Max. újrapróbálkozás:</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Speciális</translation>
    </message>
    <message>
        <source>Unattended access</source>
        <translation>Felügyelet nélküli hozzáférés</translation>
    </message>
    <message>
        <source>Allow incoming connections while no one is at this computer.</source>
        <translation>Bejövő kapcsolatok engedélyezése, amikor senki sincs a számítógépnél.</translation>
    </message>
    <message>
        <source>A user must be logged in to the desktop: without one, connections are declined.</source>
        <translation>Egy felhasználónak be kell jelentkeznie az asztalra: enélkül a rendszer elutasítja a kapcsolatokat.</translation>
    </message>
    <message>
        <source>Minimize to tray on close</source>
        <translation>Bezáráskor kicsinyítés az értesítési területre</translation>
    </message>
    <message>
        <source>Keep the application running in the system tray when the window is closed.</source>
        <translation>Az alkalmazás tovább fut az értesítési területen, ha bezárja az ablakot.</translation>
    </message>
    <message>
        <source>Language Changed</source>
        <translation>Nyelv módosítva</translation>
    </message>
    <message>
        <source>Please restart the application to apply the new language.</source>
        <translation>Az új nyelv alkalmazásához indítsa újra az alkalmazást.</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Indítás bejelentkezéskor</translation>
    </message>
    <message>
        <source>Automatically start Kivanto when you log in.</source>
        <translation>A Kivanto automatikus indítása bejelentkezéskor.</translation>
    </message>
</context>
<context>
    <name>kivanto::SystemTrayIcon</name>
    <message>
        <source>Show</source>
        <translation>Megjelenítés</translation>
    </message>
    <message>
        <source>Status: Disconnected</source>
        <translation>Állapot: Nincs kapcsolat</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Bontás</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Frissítések keresése</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Kilépés</translation>
    </message>
    <message>
        <source>Incoming Connection</source>
        <translation>Bejövő kapcsolat</translation>
    </message>
    <message>
        <source>Client %1 is requesting a remote connection.</source>
        <translation>A(z) %1 ügyfél távoli kapcsolatot kér.</translation>
    </message>
</context>
<context>
    <name>kivanto::UpdateService</name>
    <message>
        <source>Update aborted: missing signature.</source>
        <translation>Frissítés megszakítva: hiányzik az aláírás.</translation>
    </message>
    <message>
        <source>Update aborted: signature verification failed.</source>
        <translation>Frissítés megszakítva: az aláírás ellenőrzése sikertelen.</translation>
    </message>
    <message>
        <source>Update aborted: the file is too large.</source>
        <translation>Frissítés megszakítva: a fájl túl nagy.</translation>
    </message>
    <message>
        <source>Downloaded file is too small — update aborted.</source>
        <translation>A letöltött fájl túl kicsi — frissítés megszakítva.</translation>
    </message>
    <message>
        <source>Update aborted: integrity check failed.</source>
        <translation>Frissítés megszakítva: az integritás-ellenőrzés sikertelen.</translation>
    </message>
    <message>
        <source>Cannot write to %1.</source>
        <translation>Nem lehet írni ide: %1.</translation>
    </message>
</context>
</TS>
