<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fi_FI">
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
        <translation>Kivanto-järjestelmäpalvelu ei ole käynnissä.

Käynnistä se komennolla:
    sudo systemctl start kivanto</translation>
    </message>
    <message>
        <source>Failed to connect to the Kivanto system service.

Check: sudo systemctl status kivanto</source>
        <translation>Yhteys Kivanto-järjestelmäpalveluun epäonnistui.

Tarkista: sudo systemctl status kivanto</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Salasanassa on oltava vähintään 7 merkkiä.</translation>
    </message>
    <message>
        <source>Password must contain at least one lowercase letter.</source>
        <translation>Salasanassa on oltava vähintään yksi pieni kirjain.</translation>
    </message>
    <message>
        <source>Password must contain at least one uppercase letter.</source>
        <translation>Salasanassa on oltava vähintään yksi iso kirjain.</translation>
    </message>
    <message>
        <source>Password must contain at least one digit.</source>
        <translation>Salasanassa on oltava vähintään yksi numero.</translation>
    </message>
    <message>
        <source>Password must be at most 256 characters.</source>
        <translation>Salasanassa saa olla enintään 256 merkkiä.</translation>
    </message>
    <message>
        <source>%1 s ago</source>
        <translation>%1 s sitten</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>%1 min sitten</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>%1 h sitten</translation>
    </message>
    <message>
        <source>%1 d ago</source>
        <translation>%1 pv sitten</translation>
    </message>
</context>
<context>
    <name>kivanto::ChatDialog</name>
    <message>
        <source>Chat</source>
        <translation>Keskustelu</translation>
    </message>
    <message>
        <source>Type a message…</source>
        <translation>Kirjoita viesti…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Lähetä</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Minä</translation>
    </message>
</context>
<context>
    <name>kivanto::CompanyClientsDialog</name>
    <message>
        <source>Company Clients</source>
        <translation>Yrityksen laitteet</translation>
    </message>
    <message>
        <source>Search by ID, name or label...</source>
        <translation>Hae ID:n, nimen tai nimikkeen mukaan...</translation>
    </message>
    <message>
        <source>ONLINE (%1)</source>
        <translation>VERKOSSA (%1)</translation>
    </message>
    <message>
        <source>OFFLINE (%1)</source>
        <translation>EI VERKOSSA (%1)</translation>
    </message>
</context>
<context>
    <name>kivanto::ConnectionDialog</name>
    <message>
        <source>Kivanto - Connect</source>
        <translation>Kivanto - Yhdistä</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Palvelin:</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Käyttäjätunnus</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Salasana</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Kirjaudu</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Käyttäjätunnus:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Salasana:</translation>
    </message>
    <message>
        <source>Password (min 7 chars)</source>
        <translation>Salasana (väh. 7 merkkiä)</translation>
    </message>
    <message>
        <source>My PC</source>
        <translation>Oma tietokone</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>Rekisteröidy</translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation>Laitteen nimi:</translation>
    </message>
    <message>
        <source>Authentication Error</source>
        <translation>Todennusvirhe</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Virhe</translation>
    </message>
    <message>
        <source>Please fill in all fields.</source>
        <translation>Täytä kaikki kentät.</translation>
    </message>
    <message>
        <source>Please fill in username and password.</source>
        <translation>Anna käyttäjätunnus ja salasana.</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Salasanassa on oltava vähintään 7 merkkiä.</translation>
    </message>
</context>
<context>
    <name>kivanto::FileManagerDialog</name>
    <message>
        <source>File Manager</source>
        <translation>Tiedostonhallinta</translation>
    </message>
    <message>
        <source>Go up one directory</source>
        <translation>Siirry ylätasolle</translation>
    </message>
    <message>
        <source>&lt;b&gt;Remote Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Etäkone&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Nimi</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Koko</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Tyyppi</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Lataa</translation>
    </message>
    <message>
        <source>Download selected remote file to local</source>
        <translation>Lataa valittu etätiedosto tähän koneeseen</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Lähetä</translation>
    </message>
    <message>
        <source>Upload selected local file to remote</source>
        <translation>Lähetä valittu paikallinen tiedosto etäkoneelle</translation>
    </message>
    <message>
        <source>&lt;b&gt;Local Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Paikallinen kone&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Loading remote directory...</source>
        <translation>Ladataan etäkansiota...</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>Kansio</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Tiedosto</translation>
    </message>
    <message>
        <source>%1 items</source>
        <translation>%1 kohdetta</translation>
    </message>
    <message>
        <source>Select one or more remote files to download.</source>
        <translation>Valitse ladattavat etätiedostot.</translation>
    </message>
    <message>
        <source>No files selected (folders are skipped).</source>
        <translation>Tiedostoja ei ole valittu (kansiot ohitetaan).</translation>
    </message>
    <message>
        <source>These files already exist locally and will be overwritten:
%1

Continue?</source>
        <translation>Nämä tiedostot ovat jo tässä koneessa ja ne korvataan:
%1

Jatketaanko?</translation>
    </message>
    <message>
        <source>Select one or more local files to upload.</source>
        <translation>Valitse lähetettävät paikalliset tiedostot.</translation>
    </message>
    <message>
        <source>These files already exist on the remote and will be overwritten:
%1

Continue?</source>
        <translation>Nämä tiedostot ovat jo etäkoneessa ja ne korvataan:
%1

Jatketaanko?</translation>
    </message>
    <message>
        <source>Overwrite?</source>
        <translation>Korvataanko?</translation>
    </message>
    <message>
        <source>Downloading %1 of %2: %3</source>
        <translation>Ladataan %1/%2: %3</translation>
    </message>
    <message>
        <source>Uploading %1 of %2: %3</source>
        <translation>Lähetetään %1/%2: %3</translation>
    </message>
    <message>
        <source>Downloaded: %1 — %2 remaining</source>
        <translation>Ladattu: %1 — jäljellä %2</translation>
    </message>
    <message>
        <source>All downloads complete.</source>
        <translation>Kaikki lataukset valmiit.</translation>
    </message>
    <message>
        <source>All uploads complete.</source>
        <translation>Kaikki lähetykset valmiit.</translation>
    </message>
    <message>
        <source>Error: %1</source>
        <translation>Virhe: %1</translation>
    </message>
</context>
<context>
    <name>kivanto::MainWindow</name>
    <message>
        <source>Add this device at</source>
        <translation>Lisää tämä laite osoitteessa</translation>
    </message>
    <message>
        <source>Report issue to HelpDesk</source>
        <translation>Ilmoita ongelmasta HelpDeskiin</translation>
    </message>
    <message>
        <source>Server unavailable — retrying...</source>
        <translation>Palvelin ei vastaa — yritetään uudelleen...</translation>
    </message>
    <message>
        <source>Admin Panel</source>
        <translation>Hallintapaneeli</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Asetukset</translation>
    </message>
    <message>
        <source>YOUR ID</source>
        <translation>OMA ID</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Yhdistetään...</translation>
    </message>
    <message>
        <source>Copy ID</source>
        <translation>Kopioi ID</translation>
    </message>
    <message>
        <source>PASSWORD</source>
        <translation>SALASANA</translation>
    </message>
    <message>
        <source>Copy Password</source>
        <translation>Kopioi salasana</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Vaihda salasana</translation>
    </message>
    <message>
        <source>CONNECT TO PARTNER</source>
        <translation>YHDISTÄ KUMPPANIIN</translation>
    </message>
    <message>
        <source>Partner ID  (XXX XXX XXX)</source>
        <translation>Kumppanin ID  (XXX XXX XXX)</translation>
    </message>
    <message>
        <source>Company Clients</source>
        <translation>Yrityksen laitteet</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Salasana</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Yhdistä</translation>
    </message>
    <message>
        <source>Wake-on-LAN</source>
        <translation>Wake-on-LAN</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Katkaise</translation>
    </message>
    <message>
        <source>REMOTE SESSION ACTIVE</source>
        <translation>ETÄISTUNTO KÄYNNISSÄ</translation>
    </message>
    <message>
        <source>Connected from:</source>
        <translation>Yhteys kohteesta:</translation>
    </message>
    <message>
        <source>Uptime:</source>
        <translation>Kesto:</translation>
    </message>
    <message>
        <source>Disconnect Remote</source>
        <translation>Katkaise etäyhteys</translation>
    </message>
    <message>
        <source>PAIRING HASH</source>
        <translation>PARITUSTIIVISTE</translation>
    </message>
    <message>
        <source>Copy Pairing Hash</source>
        <translation>Kopioi paritustiiviste</translation>
    </message>
    <message>
        <source>Change Session Password</source>
        <translation>Vaihda istunnon salasana</translation>
    </message>
    <message>
        <source>New password (min 7 chars, uppercase + lowercase + digit):</source>
        <translation>Uusi salasana (väh. 7 merkkiä, iso + pieni kirjain + numero):</translation>
    </message>
    <message>
        <source>Invalid Password</source>
        <translation>Virheellinen salasana</translation>
    </message>
    <message>
        <source>Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):</source>
        <translation>Anna tämän kumppanin MAC-osoite (XX:XX:XX:XX:XX:XX):</translation>
    </message>
    <message>
        <source>WoL</source>
        <translation>WoL</translation>
    </message>
    <message>
        <source>Invalid MAC address.</source>
        <translation>Virheellinen MAC-osoite.</translation>
    </message>
    <message>
        <source>Wake-on-LAN packet sent to %1</source>
        <translation>Wake-on-LAN-paketti lähetetty osoitteeseen %1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Virhe</translation>
    </message>
    <message>
        <source>Please enter a partner Client ID.</source>
        <translation>Anna kumppanin ID.</translation>
    </message>
    <message>
        <source>Partner ID must be exactly 9 digits.</source>
        <translation>Kumppanin ID:ssä on oltava tasan 9 numeroa.</translation>
    </message>
    <message>
        <source>Please enter the partner&apos;s password.</source>
        <translation>Anna kumppanin salasana.</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Valmis</translation>
    </message>
    <message>
        <source>Ready. Your ID: %1</source>
        <translation>Valmis. Oma ID: %1</translation>
    </message>
    <message>
        <source>Online (Ready)</source>
        <translation>Verkossa (valmis)</translation>
    </message>
    <message>
        <source>Initiating session...</source>
        <translation>Aloitetaan istuntoa...</translation>
    </message>
    <message>
        <source>Exchanging keys...</source>
        <translation>Vaihdetaan avaimia...</translation>
    </message>
    <message>
        <source>Establishing transport...</source>
        <translation>Muodostetaan yhteyttä...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Katkaistaan yhteyttä...</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Yhdistetty</translation>
    </message>
    <message>
        <source>Remote session</source>
        <translation>Etäistunto</translation>
    </message>
    <message>
        <source>Remote session active — sharing your screen.</source>
        <translation>Etäistunto käynnissä — näyttöäsi jaetaan.</translation>
    </message>
    <message>
        <source>Session failed</source>
        <translation>Istunto epäonnistui</translation>
    </message>
    <message>
        <source>Session failed.</source>
        <translation>Istunto epäonnistui.</translation>
    </message>
    <message>
        <source>Reconnect failed after %1s.</source>
        <translation>Uudelleenyhdistäminen epäonnistui %1 s jälkeen.</translation>
    </message>
    <message>
        <source>Reconnecting... (%1s)</source>
        <translation>Yhdistetään uudelleen... (%1 s)</translation>
    </message>
    <message>
        <source>Session Error</source>
        <translation>Istuntovirhe</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>Ei yhteyttä</translation>
    </message>
    <message>
        <source>Service disconnected — reconnecting...</source>
        <translation>Yhteys palveluun katkesi — yhdistetään uudelleen...</translation>
    </message>
    <message>
        <source>Application minimized to system tray.</source>
        <translation>Sovellus pienennettiin ilmoitusalueelle.</translation>
    </message>
    <message>
        <source>Chat  (Ctrl+Shift+C)</source>
        <translation>Keskustelu  (Ctrl+Vaihto+C)</translation>
    </message>
    <message>
        <source>File Transfer  (Ctrl+Shift+F)</source>
        <translation>Tiedostonsiirto  (Ctrl+Vaihto+F)</translation>
    </message>
    <message>
        <source>Fit to Window</source>
        <translation>Sovita ikkunaan</translation>
    </message>
    <message>
        <source>Stretch to Fill</source>
        <translation>Venytä täyttämään</translation>
    </message>
    <message>
        <source>Original Size</source>
        <translation>Alkuperäinen koko</translation>
    </message>
    <message>
        <source>Scale Mode  (Ctrl+Shift+Q)</source>
        <translation>Skaalaus  (Ctrl+Vaihto+Q)</translation>
    </message>
    <message>
        <source>Switch Monitor</source>
        <translation>Vaihda näyttöä</translation>
    </message>
    <message>
        <source>Ctrl+Alt+Del</source>
        <translation>Ctrl+Alt+Del</translation>
    </message>
    <message>
        <source>Send Keys</source>
        <translation>Lähetä näppäimiä</translation>
    </message>
    <message>
        <source>Auto (match window)</source>
        <translation>Automaattinen (ikkunan mukaan)</translation>
    </message>
    <message>
        <source>Native</source>
        <translation>Alkuperäinen</translation>
    </message>
    <message>
        <source>Encode Resolution</source>
        <translation>Koodaustarkkuus</translation>
    </message>
    <message>
        <source>Fullscreen  (F11)</source>
        <translation>Koko näyttö  (F11)</translation>
    </message>
    <message>
        <source>Disconnect  (Ctrl+Shift+D)</source>
        <translation>Katkaise  (Ctrl+Vaihto+D)</translation>
    </message>
    <message>
        <source>Monitor %1</source>
        <translation>Näyttö %1</translation>
    </message>
    <message>
        <source>Chat</source>
        <translation>Keskustelu</translation>
    </message>
    <message>
        <source>Remote</source>
        <translation>Vastapuoli</translation>
    </message>
    <message>
        <source>Chat (!)</source>
        <translation>Keskustelu (!)</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Minä</translation>
    </message>
    <message>
        <source>Kivanto</source>
        <translation>Kivanto</translation>
    </message>
    <message>
        <source>Update available: v%1</source>
        <translation>Päivitys saatavilla: v%1</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>Päivitä nyt</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Ladataan...</translation>
    </message>
    <message>
        <source>Update Downloaded</source>
        <translation>Päivitys ladattu</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>Ladataan... %1%</translation>
    </message>
    <message>
        <source>Update Failed</source>
        <translation>Päivitys epäonnistui</translation>
    </message>
    <message>
        <source>The new version has been downloaded to:

%1

Replace your existing %2 with this file and relaunch Kivanto to apply the update.</source>
        <translation>Uusi versio on ladattu kohteeseen:

%1

Korvaa nykyinen %2 tällä tiedostolla ja käynnistä Kivanto uudelleen, niin päivitys otetaan käyttöön.</translation>
    </message>
    <message>
        <source>Sending logs...</source>
        <translation>Lähetetään lokeja...</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Tarkistetaan päivityksiä...</translation>
    </message>
    <message>
        <source>Chat (!)  (Ctrl+Shift+C)</source>
        <translation>Keskustelu (!)  (Ctrl+Vaihto+C)</translation>
    </message>
</context>
<context>
    <name>kivanto::ServiceIpcClient</name>
    <message>
        <source>Failed to start screen capture in the user session (portal denied or X11 unavailable).</source>
        <translation>Näytönkaappauksen käynnistys käyttäjän istunnossa epäonnistui (portaali esti tai X11 ei ole käytettävissä).</translation>
    </message>
    <message>
        <source>The server cannot be reached, so the session could not be started. Check the network connection and try again.</source>
        <translation>Palvelimeen ei saada yhteyttä, joten istuntoa ei voitu aloittaa. Tarkista verkkoyhteys ja yritä uudelleen.</translation>
    </message>
</context>
<context>
    <name>kivanto::SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation>Asetukset</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Näyttö</translation>
    </message>
    <message>
        <source>System default</source>
        <translation>Järjestelmän oletus</translation>
    </message>
    <message>
        <source>Application language. Requires restart to take effect.</source>
        <translation>Sovelluksen kieli. Muutos tulee voimaan uudelleenkäynnistyksen jälkeen.</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>Kieli:</translation>
    </message>
    <message>
        <source>Optimize Quality</source>
        <translation>Optimoi laatu</translation>
    </message>
    <message>
        <source>Optimize Speed</source>
        <translation>Optimoi nopeus</translation>
    </message>
    <message>
        <source>Quality: %1 fps, sharp image, higher bandwidth.</source>
        <translation>Laatu: %1 fps, tarkka kuva, suurempi kaistankäyttö.</translation>
    </message>
    <message>
        <source>Speed: %1 fps, lower bandwidth and CPU usage.</source>
        <translation>Nopeus: %1 fps, pienempi kaistan- ja suorittimenkäyttö.</translation>
    </message>
    <message>
        <source>Display mode:</source>
        <translation>Näyttötila:</translation>
    </message>
    <message>
        <source>Select which monitor to share when someone connects to this device.</source>
        <translation>Valitse näyttö, joka jaetaan, kun joku yhdistää tähän laitteeseen.</translation>
    </message>
    <message>
        <source>Capture monitor:</source>
        <translation>Kaapattava näyttö:</translation>
    </message>
    <message>
        <source>Enable clipboard sharing</source>
        <translation>Jaa leikepöytä</translation>
    </message>
    <message>
        <source>Synchronise clipboard content between the local and remote machines.</source>
        <translation>Synkronoi leikepöydän sisältö paikallisen koneen ja etäkoneen välillä.</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Verkko</translation>
    </message>
    <message>
        <source>Auto-reconnect on disconnect</source>
        <translation>Yhdistä automaattisesti uudelleen</translation>
    </message>
    <message>
        <source>Automatically attempt to re-establish the connection after an unexpected disconnect.</source>
        <translation>Yritä muodostaa yhteys automaattisesti uudelleen, jos se katkeaa odottamatta.</translation>
    </message>
    <message>
        <source>Maximum number of consecutive reconnection attempts before giving up.</source>
        <translation>Peräkkäisten yhdistämisyritysten enimmäismäärä ennen luovuttamista.</translation>
    </message>
    <message>
        <source>Max reconnect attempts:</source>
        <translation>Yrityksiä enintään:</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Lisäasetukset</translation>
    </message>
    <message>
        <source>Unattended access</source>
        <translation>Valvomaton käyttö</translation>
    </message>
    <message>
        <source>Allow incoming connections while no one is at this computer.</source>
        <translation>Salli saapuvat yhteydet, kun kukaan ei ole tämän tietokoneen ääressä.</translation>
    </message>
    <message>
        <source>A user must be logged in to the desktop: without one, connections are declined.</source>
        <translation>Työpöydälle on oltava kirjautuneena käyttäjä: muuten yhteydet hylätään.</translation>
    </message>
    <message>
        <source>Minimize to tray on close</source>
        <translation>Pienennä ilmoitusalueelle suljettaessa</translation>
    </message>
    <message>
        <source>Keep the application running in the system tray when the window is closed.</source>
        <translation>Pidä sovellus käynnissä ilmoitusalueella, kun ikkuna suljetaan.</translation>
    </message>
    <message>
        <source>Language Changed</source>
        <translation>Kieli vaihdettu</translation>
    </message>
    <message>
        <source>Please restart the application to apply the new language.</source>
        <translation>Käynnistä sovellus uudelleen, jotta uusi kieli tulee käyttöön.</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Käynnistä kirjauduttaessa</translation>
    </message>
    <message>
        <source>Automatically start Kivanto when you log in.</source>
        <translation>Käynnistä Kivanto automaattisesti, kun kirjaudut sisään.</translation>
    </message>
</context>
<context>
    <name>kivanto::SystemTrayIcon</name>
    <message>
        <source>Show</source>
        <translation>Näytä</translation>
    </message>
    <message>
        <source>Status: Disconnected</source>
        <translation>Tila: Ei yhteyttä</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Katkaise</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Tarkista päivitykset</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Lopeta</translation>
    </message>
    <message>
        <source>Incoming Connection</source>
        <translation>Saapuva yhteys</translation>
    </message>
    <message>
        <source>Client %1 is requesting a remote connection.</source>
        <translation>Asiakas %1 pyytää etäyhteyttä.</translation>
    </message>
</context>
<context>
    <name>kivanto::UpdateService</name>
    <message>
        <source>Update aborted: missing signature.</source>
        <translation>Päivitys keskeytetty: allekirjoitus puuttuu.</translation>
    </message>
    <message>
        <source>Update aborted: signature verification failed.</source>
        <translation>Päivitys keskeytetty: allekirjoituksen tarkistus epäonnistui.</translation>
    </message>
    <message>
        <source>Update aborted: the file is too large.</source>
        <translation>Päivitys keskeytetty: tiedosto on liian suuri.</translation>
    </message>
    <message>
        <source>Downloaded file is too small — update aborted.</source>
        <translation>Ladattu tiedosto on liian pieni — päivitys keskeytetty.</translation>
    </message>
    <message>
        <source>Update aborted: integrity check failed.</source>
        <translation>Päivitys keskeytetty: eheystarkistus epäonnistui.</translation>
    </message>
    <message>
        <source>Cannot write to %1.</source>
        <translation>Kohteeseen %1 ei voi kirjoittaa.</translation>
    </message>
</context>
</TS>
