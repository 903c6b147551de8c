<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it_IT">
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
        <translation>Il servizio di sistema Kivanto non è in esecuzione.

Avvialo con:
    sudo systemctl start kivanto</translation>
    </message>
    <message>
        <source>Failed to connect to the Kivanto system service.

Check: sudo systemctl status kivanto</source>
        <translation>Impossibile connettersi al servizio di sistema Kivanto.

Verifica con: sudo systemctl status kivanto</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>La password deve contenere almeno 7 caratteri.</translation>
    </message>
    <message>
        <source>Password must contain at least one lowercase letter.</source>
        <translation>La password deve contenere almeno una lettera minuscola.</translation>
    </message>
    <message>
        <source>Password must contain at least one uppercase letter.</source>
        <translation>La password deve contenere almeno una lettera maiuscola.</translation>
    </message>
    <message>
        <source>Password must contain at least one digit.</source>
        <translation>La password deve contenere almeno una cifra.</translation>
    </message>
    <message>
        <source>Password must be at most 256 characters.</source>
        <translation>La password deve contenere al massimo 256 caratteri.</translation>
    </message>
    <message>
        <source>%1 s ago</source>
        <translation>%1 s fa</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>%1 min fa</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>%1 h fa</translation>
    </message>
    <message>
        <source>%1 d ago</source>
        <translation>%1 g fa</translation>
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
        <translation>Scrivi un messaggio…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Invia</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Io</translation>
    </message>
</context>
<context>
    <name>kivanto::CompanyClientsDialog</name>
    <message>
        <source>Company Clients</source>
        <translation>Dispositivi aziendali</translation>
    </message>
    <message>
        <source>Search by ID, name or label...</source>
        <translation>Cerca per ID, nome o etichetta...</translation>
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
        <translation>Kivanto - Connetti</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Server:</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Nome utente</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Accedi</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Nome utente:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>Password (min 7 chars)</source>
        <translation>Password (min. 7 caratteri)</translation>
    </message>
    <message>
        <source>My PC</source>
        <translation>Il mio PC</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>Registrati</translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation>Nome dispositivo:</translation>
    </message>
    <message>
        <source>Authentication Error</source>
        <translation>Errore di autenticazione</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Errore</translation>
    </message>
    <message>
        <source>Please fill in all fields.</source>
        <translation>Compila tutti i campi.</translation>
    </message>
    <message>
        <source>Please fill in username and password.</source>
        <translation>Inserisci nome utente e password.</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>La password deve contenere almeno 7 caratteri.</translation>
    </message>
</context>
<context>
    <name>kivanto::FileManagerDialog</name>
    <message>
        <source>File Manager</source>
        <translation>Gestione file</translation>
    </message>
    <message>
        <source>Go up one directory</source>
        <translation>Vai alla cartella superiore</translation>
    </message>
    <message>
        <source>&lt;b&gt;Remote Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Computer remoto&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Nome</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Dimensione</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Tipo</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Scarica</translation>
    </message>
    <message>
        <source>Download selected remote file to local</source>
        <translation>Scarica in locale il file remoto selezionato</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Carica</translation>
    </message>
    <message>
        <source>Upload selected local file to remote</source>
        <translation>Carica sul computer remoto il file locale selezionato</translation>
    </message>
    <message>
        <source>&lt;b&gt;Local Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Computer locale&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Loading remote directory...</source>
        <translation>Caricamento della cartella remota...</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>Cartella</translation>
    </message>
    <message>
        <source>File</source>
        <translation>File</translation>
    </message>
    <message>
        <source>%1 items</source>
        <translation>%1 elementi</translation>
    </message>
    <message>
        <source>Select one or more remote files to download.</source>
        <translation>Seleziona uno o più file remoti da scaricare.</translation>
    </message>
    <message>
        <source>No files selected (folders are skipped).</source>
        <translation>Nessun file selezionato (le cartelle vengono ignorate).</translation>
    </message>
    <message>
        <source>These files already exist locally and will be overwritten:
%1

Continue?</source>
        <translation>Questi file esistono già in locale e verranno sovrascritti:
%1

Continuare?</translation>
    </message>
    <message>
        <source>Select one or more local files to upload.</source>
        <translation>Seleziona uno o più file locali da caricare.</translation>
    </message>
    <message>
        <source>These files already exist on the remote and will be overwritten:
%1

Continue?</source>
        <translation>Questi file esistono già sul computer remoto e verranno sovrascritti:
%1

Continuare?</translation>
    </message>
    <message>
        <source>Overwrite?</source>
        <translation>Sovrascrivere?</translation>
    </message>
    <message>
        <source>Downloading %1 of %2: %3</source>
        <translation>Download %1 di %2: %3</translation>
    </message>
    <message>
        <source>Uploading %1 of %2: %3</source>
        <translation>Caricamento %1 di %2: %3</translation>
    </message>
    <message>
        <source>Downloaded: %1 — %2 remaining</source>
        <translation>Scaricato: %1 — %2 rimanenti</translation>
    </message>
    <message>
        <source>All downloads complete.</source>
        <translation>Tutti i download completati.</translation>
    </message>
    <message>
        <source>All uploads complete.</source>
        <translation>Tutti i caricamenti completati.</translation>
    </message>
    <message>
        <source>Error: %1</source>
        <translation>Errore: %1</translation>
    </message>
</context>
<context>
    <name>kivanto::MainWindow</name>
    <message>
        <source>Add this device at</source>
        <translation>Aggiungi questo dispositivo su</translation>
    </message>
    <message>
        <source>Report issue to HelpDesk</source>
        <translation>Segnala un problema all&apos;HelpDesk</translation>
    </message>
    <message>
        <source>Server unavailable — retrying...</source>
        <translation>Server non disponibile — nuovo tentativo...</translation>
    </message>
    <message>
        <source>Admin Panel</source>
        <translation>Pannello di amministrazione</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Impostazioni</translation>
    </message>
    <message>
        <source>YOUR ID</source>
        <translation>IL TUO ID</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Connessione in corso...</translation>
    </message>
    <message>
        <source>Copy ID</source>
        <translation>Copia ID</translation>
    </message>
    <message>
        <source>PASSWORD</source>
        <translation>PASSWORD</translation>
    </message>
    <message>
        <source>Copy Password</source>
        <translation>Copia password</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Cambia password</translation>
    </message>
    <message>
        <source>CONNECT TO PARTNER</source>
        <translation>CONNETTITI A UN PARTNER</translation>
    </message>
    <message>
        <source>Partner ID  (XXX XXX XXX)</source>
        <translation>ID partner  (XXX XXX XXX)</translation>
    </message>
    <message>
        <source>Company Clients</source>
        <translation>Dispositivi aziendali</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Connetti</translation>
    </message>
    <message>
        <source>Wake-on-LAN</source>
        <translation>Wake-on-LAN</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Disconnetti</translation>
    </message>
    <message>
        <source>REMOTE SESSION ACTIVE</source>
        <translation>SESSIONE REMOTA ATTIVA</translation>
    </message>
    <message>
        <source>Connected from:</source>
        <translation>Connesso da:</translation>
    </message>
    <message>
        <source>Uptime:</source>
        <translation>Durata:</translation>
    </message>
    <message>
        <source>Disconnect Remote</source>
        <translation>Termina sessione remota</translation>
    </message>
    <message>
        <source>PAIRING HASH</source>
        <translation>HASH DI ASSOCIAZIONE</translation>
    </message>
    <message>
        <source>Copy Pairing Hash</source>
        <translation>Copia hash di associazione</translation>
    </message>
    <message>
        <source>Change Session Password</source>
        <translation>Cambia password di sessione</translation>
    </message>
    <message>
        <source>New password (min 7 chars, uppercase + lowercase + digit):</source>
        <translation>Nuova password (min. 7 caratteri, maiuscole + minuscole + cifre):</translation>
    </message>
    <message>
        <source>Invalid Password</source>
        <translation>Password non valida</translation>
    </message>
    <message>
        <source>Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):</source>
        <translation>Inserisci l&apos;indirizzo MAC di questo partner (XX:XX:XX:XX:XX:XX):</translation>
    </message>
    <message>
        <source>WoL</source>
        <translation>WoL</translation>
    </message>
    <message>
        <source>Invalid MAC address.</source>
        <translation>Indirizzo MAC non valido.</translation>
    </message>
    <message>
        <source>Wake-on-LAN packet sent to %1</source>
        <translation>Pacchetto Wake-on-LAN inviato a %1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Errore</translation>
    </message>
    <message>
        <source>Please enter a partner Client ID.</source>
        <translation>Inserisci l&apos;ID client del partner.</translation>
    </message>
    <message>
        <source>Partner ID must be exactly 9 digits.</source>
        <translation>L&apos;ID partner deve essere di esattamente 9 cifre.</translation>
    </message>
    <message>
        <source>Please enter the partner&apos;s password.</source>
        <translation>Inserisci la password del partner.</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Pronto</translation>
    </message>
    <message>
        <source>Ready. Your ID: %1</source>
        <translation>Pronto. Il tuo ID: %1</translation>
    </message>
    <message>
        <source>Online (Ready)</source>
        <translation>Online (pronto)</translation>
    </message>
    <message>
        <source>Initiating session...</source>
        <translation>Avvio della sessione...</translation>
    </message>
    <message>
        <source>Exchanging keys...</source>
        <translation>Scambio delle chiavi...</translation>
    </message>
    <message>
        <source>Establishing transport...</source>
        <translation>Creazione della connessione...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Disconnessione...</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Connesso</translation>
    </message>
    <message>
        <source>Remote session</source>
        <translation>Sessione remota</translation>
    </message>
    <message>
        <source>Remote session active — sharing your screen.</source>
        <translation>Sessione remota attiva — il tuo schermo è condiviso.</translation>
    </message>
    <message>
        <source>Session failed</source>
        <translation>Sessione non riuscita</translation>
    </message>
    <message>
        <source>Session failed.</source>
        <translation>Sessione non riuscita.</translation>
    </message>
    <message>
        <source>Reconnect failed after %1s.</source>
        <translation>Riconnessione non riuscita dopo %1 s.</translation>
    </message>
    <message>
        <source>Reconnecting... (%1s)</source>
        <translation>Riconnessione... (%1 s)</translation>
    </message>
    <message>
        <source>Session Error</source>
        <translation>Errore di sessione</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>Non connesso</translation>
    </message>
    <message>
        <source>Service disconnected — reconnecting...</source>
        <translation>Servizio disconnesso — riconnessione...</translation>
    </message>
    <message>
        <source>Application minimized to system tray.</source>
        <translation>L&apos;applicazione è stata ridotta nell&apos;area di notifica.</translation>
    </message>
    <message>
        <source>Chat  (Ctrl+Shift+C)</source>
        <translation>Chat  (Ctrl+Maiusc+C)</translation>
    </message>
    <message>
        <source>File Transfer  (Ctrl+Shift+F)</source>
        <translation>Trasferimento file  (Ctrl+Maiusc+F)</translation>
    </message>
    <message>
        <source>Fit to Window</source>
        <translation>Adatta alla finestra</translation>
    </message>
    <message>
        <source>Stretch to Fill</source>
        <translation>Estendi per riempire</translation>
    </message>
    <message>
        <source>Original Size</source>
        <translation>Dimensioni originali</translation>
    </message>
    <message>
        <source>Scale Mode  (Ctrl+Shift+Q)</source>
        <translation>Ridimensionamento  (Ctrl+Maiusc+Q)</translation>
    </message>
    <message>
        <source>Switch Monitor</source>
        <translation>Cambia monitor</translation>
    </message>
    <message>
        <source>Ctrl+Alt+Del</source>
        <translation>Ctrl+Alt+Canc</translation>
    </message>
    <message>
        <source>Send Keys</source>
        <translation>Invia tasti</translation>
    </message>
    <message>
        <source>Auto (match window)</source>
        <translation>Automatica (adatta alla finestra)</translation>
    </message>
    <message>
        <source>Native</source>
        <translation>Nativa</translation>
    </message>
    <message>
        <source>Encode Resolution</source>
        <translation>Risoluzione di codifica</translation>
    </message>
    <message>
        <source>Fullscreen  (F11)</source>
        <translation>Schermo intero  (F11)</translation>
    </message>
    <message>
        <source>Disconnect  (Ctrl+Shift+D)</source>
        <translation>Disconnetti  (Ctrl+Maiusc+D)</translation>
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
        <translation>Remoto</translation>
    </message>
    <message>
        <source>Chat (!)</source>
        <translation>Chat (!)</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Io</translation>
    </message>
    <message>
        <source>Kivanto</source>
        <translation>Kivanto</translation>
    </message>
    <message>
        <source>Update available: v%1</source>
        <translation>Aggiornamento disponibile: v%1</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>Aggiorna ora</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Download in corso...</translation>
    </message>
    <message>
        <source>Update Downloaded</source>
        <translation>Aggiornamento scaricato</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>Download in corso... %1%</translation>
    </message>
    <message>
        <source>Update Failed</source>
        <translation>Aggiornamento non riuscito</translation>
    </message>
    <message>
        <source>The new version has been downloaded to:

%1

Replace your existing %2 with this file and relaunch Kivanto to apply the update.</source>
        <translation>La nuova versione è stata scaricata in:

%1

Sostituisci il file %2 esistente con questo file e riavvia Kivanto per applicare l&apos;aggiornamento.</translation>
    </message>
    <message>
        <source>Sending logs...</source>
        <translation>Invio dei log...</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Ricerca aggiornamenti...</translation>
    </message>
    <message>
        <source>Chat (!)  (Ctrl+Shift+C)</source>
        <translation>Chat (!)  (Ctrl+Maiusc+C)</translation>
    </message>
</context>
<context>
    <name>kivanto::ServiceIpcClient</name>
    <message>
        <source>Failed to start screen capture in the user session (portal denied or X11 unavailable).</source>
        <translation>Impossibile avviare l&apos;acquisizione dello schermo nella sessione utente (negata dal portale o X11 non disponibile).</translation>
    </message>
    <message>
        <source>The server cannot be reached, so the session could not be started. Check the network connection and try again.</source>
        <translation>Il server non è raggiungibile, quindi non è stato possibile avviare la sessione. Controlla la connessione di rete e riprova.</translation>
    </message>
</context>
<context>
    <name>kivanto::SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation>Impostazioni</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Schermo</translation>
    </message>
    <message>
        <source>System default</source>
        <translation>Predefinita di sistema</translation>
    </message>
    <message>
        <source>Application language. Requires restart to take effect.</source>
        <translation>Lingua dell&apos;applicazione. Ha effetto dopo il riavvio.</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>Lingua:</translation>
    </message>
    <message>
        <source>Optimize Quality</source>
        <translation>Ottimizza qualità</translation>
    </message>
    <message>
        <source>Optimize Speed</source>
        <translation>Ottimizza velocità</translation>
    </message>
    <message>
        <source>Quality: %1 fps, sharp image, higher bandwidth.</source>
        <translation>Qualità: %1 fps, immagine nitida, più banda.</translation>
    </message>
    <message>
        <source>Speed: %1 fps, lower bandwidth and CPU usage.</source>
        <translation>Velocità: %1 fps, minore uso di banda e CPU.</translation>
    </message>
    <message>
        <source>Display mode:</source>
        <translation>Modalità di visualizzazione:</translation>
    </message>
    <message>
        <source>Select which monitor to share when someone connects to this device.</source>
        <translation>Seleziona il monitor da condividere quando qualcuno si connette a questo dispositivo.</translation>
    </message>
    <message>
        <source>Capture monitor:</source>
        <translation>Monitor da acquisire:</translation>
    </message>
    <message>
        <source>Enable clipboard sharing</source>
        <translation>Abilita condivisione degli appunti</translation>
    </message>
    <message>
        <source>Synchronise clipboard content between the local and remote machines.</source>
        <translation>Sincronizza il contenuto degli appunti tra il computer locale e quello remoto.</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Rete</translation>
    </message>
    <message>
        <source>Auto-reconnect on disconnect</source>
        <translation>Riconnetti automaticamente se disconnesso</translation>
    </message>
    <message>
        <source>Automatically attempt to re-establish the connection after an unexpected disconnect.</source>
        <translation>Tenta automaticamente di ristabilire la connessione dopo una disconnessione imprevista.</translation>
    </message>
    <message>
        <source>Maximum number of consecutive reconnection attempts before giving up.</source>
        <translation>Numero massimo di tentativi di riconnessione consecutivi prima di rinunciare.</translation>
    </message>
    <message>
        <source>Max reconnect attempts:</source>
        <translation>Tentativi max. di riconnessione:</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Avanzate</translation>
    </message>
    <message>
        <source>Unattended access</source>
        <translation>Accesso non presidiato</translation>
    </message>
    <message>
        <source>Allow incoming connections while no one is at this computer.</source>
        <translation>Consenti le connessioni in entrata mentre nessuno è davanti a questo computer.</translation>
    </message>
    <message>
        <source>A user must be logged in to the desktop: without one, connections are declined.</source>
        <translation>Un utente deve aver eseguito l&apos;accesso al desktop: altrimenti le connessioni vengono rifiutate.</translation>
    </message>
    <message>
        <source>Minimize to tray on close</source>
        <translation>Riduci nell&apos;area di notifica alla chiusura</translation>
    </message>
    <message>
        <source>Keep the application running in the system tray when the window is closed.</source>
        <translation>Mantieni l&apos;applicazione attiva nell&apos;area di notifica quando la finestra viene chiusa.</translation>
    </message>
    <message>
        <source>Language Changed</source>
        <translation>Lingua cambiata</translation>
    </message>
    <message>
        <source>Please restart the application to apply the new language.</source>
        <translation>Riavvia l&apos;applicazione per applicare la nuova lingua.</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Avvia all&apos;accesso</translation>
    </message>
    <message>
        <source>Automatically start Kivanto when you log in.</source>
        <translation>Avvia automaticamente Kivanto all&apos;accesso.</translation>
    </message>
</context>
<context>
    <name>kivanto::SystemTrayIcon</name>
    <message>
        <source>Show</source>
        <translation>Mostra</translation>
    </message>
    <message>
        <source>Status: Disconnected</source>
        <translation>Stato: disconnesso</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Disconnetti</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Controlla aggiornamenti</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Esci</translation>
    </message>
    <message>
        <source>Incoming Connection</source>
        <translation>Connessione in entrata</translation>
    </message>
    <message>
        <source>Client %1 is requesting a remote connection.</source>
        <translation>Il client %1 richiede una connessione remota.</translation>
    </message>
</context>
<context>
    <name>kivanto::UpdateService</name>
    <message>
        <source>Update aborted: missing signature.</source>
        <translation>Aggiornamento interrotto: firma mancante.</translation>
    </message>
    <message>
        <source>Update aborted: signature verification failed.</source>
        <translation>Aggiornamento interrotto: verifica della firma non riuscita.</translation>
    </message>
    <message>
        <source>Update aborted: the file is too large.</source>
        <translation>Aggiornamento interrotto: il file è troppo grande.</translation>
    </message>
    <message>
        <source>Downloaded file is too small — update aborted.</source>
        <translation>Il file scaricato è troppo piccolo — aggiornamento interrotto.</translation>
    </message>
    <message>
        <source>Update aborted: integrity check failed.</source>
        <translation>Aggiornamento interrotto: controllo di integrità non riuscito.</translation>
    </message>
    <message>
        <source>Cannot write to %1.</source>
        <translation>Impossibile scrivere in %1.</translation>
    </message>
</context>
</TS>
