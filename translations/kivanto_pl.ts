<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pl_PL">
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
        <translation>Usługa systemowa Kivanto nie jest uruchomiona.

Uruchom ją poleceniem:
    sudo systemctl start kivanto</translation>
    </message>
    <message>
        <source>Failed to connect to the Kivanto system service.

Check: sudo systemctl status kivanto</source>
        <translation>Nie udało się połączyć z usługą systemową Kivanto.

Sprawdź: sudo systemctl status kivanto</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Hasło musi mieć co najmniej 7 znaków.</translation>
    </message>
    <message>
        <source>Password must contain at least one lowercase letter.</source>
        <translation>Hasło musi zawierać co najmniej jedną małą literę.</translation>
    </message>
    <message>
        <source>Password must contain at least one uppercase letter.</source>
        <translation>Hasło musi zawierać co najmniej jedną wielką literę.</translation>
    </message>
    <message>
        <source>Password must contain at least one digit.</source>
        <translation>Hasło musi zawierać co najmniej jedną cyfrę.</translation>
    </message>
    <message>
        <source>Password must be at most 256 characters.</source>
        <translation>Hasło może mieć co najwyżej 256 znaków.</translation>
    </message>
    <message>
        <source>%1 s ago</source>
        <translation>%1 s temu</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>%1 min temu</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>%1 godz. temu</translation>
    </message>
    <message>
        <source>%1 d ago</source>
        <translation>%1 d temu</translation>
    </message>
</context>
<context>
    <name>kivanto::ChatDialog</name>
    <message>
        <source>Chat</source>
        <translation>Czat</translation>
    </message>
    <message>
        <source>Type a message…</source>
        <translation>Wpisz wiadomość…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Wyślij</translation>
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
        <translation>Urządzenia firmowe</translation>
    </message>
    <message>
        <source>Search by ID, name or label...</source>
        <translation>Szukaj według ID, nazwy lub etykiety...</translation>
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
        <translation>Kivanto - Połącz</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Serwer:</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Nazwa użytkownika</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Hasło</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Zaloguj</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Nazwa użytkownika:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Hasło:</translation>
    </message>
    <message>
        <source>Password (min 7 chars)</source>
        <translation>Hasło (min. 7 znaków)</translation>
    </message>
    <message>
        <source>My PC</source>
        <translation>Mój komputer</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>Zarejestruj</translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation>Nazwa urządzenia:</translation>
    </message>
    <message>
        <source>Authentication Error</source>
        <translation>Błąd uwierzytelniania</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Błąd</translation>
    </message>
    <message>
        <source>Please fill in all fields.</source>
        <translation>Wypełnij wszystkie pola.</translation>
    </message>
    <message>
        <source>Please fill in username and password.</source>
        <translation>Podaj nazwę użytkownika i hasło.</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Hasło musi mieć co najmniej 7 znaków.</translation>
    </message>
</context>
<context>
    <name>kivanto::FileManagerDialog</name>
    <message>
        <source>File Manager</source>
        <translation>Menedżer plików</translation>
    </message>
    <message>
        <source>Go up one directory</source>
        <translation>Przejdź do folderu nadrzędnego</translation>
    </message>
    <message>
        <source>&lt;b&gt;Remote Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Komputer zdalny&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Nazwa</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Rozmiar</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Typ</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Pobierz</translation>
    </message>
    <message>
        <source>Download selected remote file to local</source>
        <translation>Pobierz wybrany plik zdalny na ten komputer</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Wyślij</translation>
    </message>
    <message>
        <source>Upload selected local file to remote</source>
        <translation>Wyślij wybrany plik lokalny na komputer zdalny</translation>
    </message>
    <message>
        <source>&lt;b&gt;Local Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Komputer lokalny&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Loading remote directory...</source>
        <translation>Wczytywanie folderu zdalnego...</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>Folder</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Plik</translation>
    </message>
    <message>
        <source>%1 items</source>
        <translation>Elementy: %1</translation>
    </message>
    <message>
        <source>Select one or more remote files to download.</source>
        <translation>Wybierz co najmniej jeden plik zdalny do pobrania.</translation>
    </message>
    <message>
        <source>No files selected (folders are skipped).</source>
        <translation>Nie wybrano plików (foldery są pomijane).</translation>
    </message>
    <message>
        <source>These files already exist locally and will be overwritten:
%1

Continue?</source>
        <translation>Te pliki już istnieją lokalnie i zostaną zastąpione:
%1

Kontynuować?</translation>
    </message>
    <message>
        <source>Select one or more local files to upload.</source>
        <translation>Wybierz co najmniej jeden plik lokalny do wysłania.</translation>
    </message>
    <message>
        <source>These files already exist on the remote and will be overwritten:
%1

Continue?</source>
        <translation>Te pliki już istnieją na komputerze zdalnym i zostaną zastąpione:
%1

Kontynuować?</translation>
    </message>
    <message>
        <source>Overwrite?</source>
        <translation>Zastąpić?</translation>
    </message>
    <message>
        <source>Downloading %1 of %2: %3</source>
        <translation>Pobieranie %1 z %2: %3</translation>
    </message>
    <message>
        <source>Uploading %1 of %2: %3</source>
        <translation>Wysyłanie %1 z %2: %3</translation>
    </message>
    <message>
        <source>Downloaded: %1 — %2 remaining</source>
        <translation>Pobrano: %1 — pozostało: %2</translation>
    </message>
    <message>
        <source>All downloads complete.</source>
        <translation>Wszystkie pliki zostały pobrane.</translation>
    </message>
    <message>
        <source>All uploads complete.</source>
        <translation>Wszystkie pliki zostały wysłane.</translation>
    </message>
    <message>
        <source>Error: %1</source>
        <translation>Błąd: %1</translation>
    </message>
</context>
<context>
    <name>kivanto::MainWindow</name>
    <message>
        <source>Add this device at</source>
        <translation>Dodaj to urządzenie na stronie</translation>
    </message>
    <message>
        <source>Report issue to HelpDesk</source>
        <translation>Zgłoś problem do HelpDesk</translation>
    </message>
    <message>
        <source>Server unavailable — retrying...</source>
        <translation>Serwer niedostępny — ponawianie próby...</translation>
    </message>
    <message>
        <source>Admin Panel</source>
        <translation>Panel administracyjny</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Ustawienia</translation>
    </message>
    <message>
        <source>YOUR ID</source>
        <translation>TWÓJ ID</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Łączenie...</translation>
    </message>
    <message>
        <source>Copy ID</source>
        <translation>Kopiuj ID</translation>
    </message>
    <message>
        <source>PASSWORD</source>
        <translation>HASŁO</translation>
    </message>
    <message>
        <source>Copy Password</source>
        <translation>Kopiuj hasło</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Zmień hasło</translation>
    </message>
    <message>
        <source>CONNECT TO PARTNER</source>
        <translation>POŁĄCZ Z PARTNEREM</translation>
    </message>
    <message>
        <source>Partner ID  (XXX XXX XXX)</source>
        <translation>ID partnera  (XXX XXX XXX)</translation>
    </message>
    <message>
        <source>Company Clients</source>
        <translation>Urządzenia firmowe</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Hasło</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Połącz</translation>
    </message>
    <message>
        <source>Wake-on-LAN</source>
        <translation>Wake-on-LAN</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Rozłącz</translation>
    </message>
    <message>
        <source>REMOTE SESSION ACTIVE</source>
        <translation>SESJA ZDALNA AKTYWNA</translation>
    </message>
    <message>
        <source>Connected from:</source>
        <translation>Połączenie od:</translation>
    </message>
    <message>
        <source>Uptime:</source>
        <translation>Czas trwania:</translation>
    </message>
    <message>
        <source>Disconnect Remote</source>
        <translation>Zakończ sesję zdalną</translation>
    </message>
    <message>
        <source>PAIRING HASH</source>
        <translation>HASH PAROWANIA</translation>
    </message>
    <message>
        <source>Copy Pairing Hash</source>
        <translation>Kopiuj hash parowania</translation>
    </message>
    <message>
        <source>Change Session Password</source>
        <translation>Zmień hasło sesji</translation>
    </message>
    <message>
        <source>New password (min 7 chars, uppercase + lowercase + digit):</source>
        <translation>Nowe hasło (min. 7 znaków, wielka + mała litera + cyfra):</translation>
    </message>
    <message>
        <source>Invalid Password</source>
        <translation>Nieprawidłowe hasło</translation>
    </message>
    <message>
        <source>Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):</source>
        <translation>Podaj adres MAC tego partnera (XX:XX:XX:XX:XX:XX):</translation>
    </message>
    <message>
        <source>WoL</source>
        <translation>WoL</translation>
    </message>
    <message>
        <source>Invalid MAC address.</source>
        <translation>Nieprawidłowy adres MAC.</translation>
    </message>
    <message>
        <source>Wake-on-LAN packet sent to %1</source>
        <translation>Wysłano pakiet Wake-on-LAN do %1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Błąd</translation>
    </message>
    <message>
        <source>Please enter a partner Client ID.</source>
        <translation>Podaj ID klienta partnera.</translation>
    </message>
    <message>
        <source>Partner ID must be exactly 9 digits.</source>
        <translation>ID partnera musi mieć dokładnie 9 cyfr.</translation>
    </message>
    <message>
        <source>Please enter the partner&apos;s password.</source>
        <translation>Podaj hasło partnera.</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Gotowy</translation>
    </message>
    <message>
        <source>Ready. Your ID: %1</source>
        <translation>Gotowy. Twój ID: %1</translation>
    </message>
    <message>
        <source>Online (Ready)</source>
        <translation>Online (gotowy)</translation>
    </message>
    <message>
        <source>Initiating session...</source>
        <translation>Rozpoczynanie sesji...</translation>
    </message>
    <message>
        <source>Exchanging keys...</source>
        <translation>Wymiana kluczy...</translation>
    </message>
    <message>
        <source>Establishing transport...</source>
        <translation>Nawiązywanie połączenia...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Rozłączanie...</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Połączono</translation>
    </message>
    <message>
        <source>Remote session</source>
        <translation>Sesja zdalna</translation>
    </message>
    <message>
        <source>Remote session active — sharing your screen.</source>
        <translation>Sesja zdalna aktywna — Twój ekran jest udostępniany.</translation>
    </message>
    <message>
        <source>Session failed</source>
        <translation>Sesja nie powiodła się</translation>
    </message>
    <message>
        <source>Session failed.</source>
        <translation>Sesja nie powiodła się.</translation>
    </message>
    <message>
        <source>Reconnect failed after %1s.</source>
        <translation>Ponowne połączenie nie powiodło się po %1 s.</translation>
    </message>
    <message>
        <source>Reconnecting... (%1s)</source>
        <translation>Ponowne łączenie... (%1 s)</translation>
    </message>
    <message>
        <source>Session Error</source>
        <translation>Błąd sesji</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>Brak połączenia</translation>
    </message>
    <message>
        <source>Service disconnected — reconnecting...</source>
        <translation>Usługa rozłączona — ponowne łączenie...</translation>
    </message>
    <message>
        <source>Application minimized to system tray.</source>
        <translation>Aplikacja została zminimalizowana do zasobnika systemowego.</translation>
    </message>
    <message>
        <source>Chat  (Ctrl+Shift+C)</source>
        <translation>Czat  (Ctrl+Shift+C)</translation>
    </message>
    <message>
        <source>File Transfer  (Ctrl+Shift+F)</source>
        <translation>Przesyłanie plików  (Ctrl+Shift+F)</translation>
    </message>
    <message>
        <source>Fit to Window</source>
        <translation>Dopasuj do okna</translation>
    </message>
    <message>
        <source>Stretch to Fill</source>
        <translation>Rozciągnij, aby wypełnić</translation>
    </message>
    <message>
        <source>Original Size</source>
        <translation>Oryginalny rozmiar</translation>
    </message>
    <message>
        <source>Scale Mode  (Ctrl+Shift+Q)</source>
        <translation>Skalowanie  (Ctrl+Shift+Q)</translation>
    </message>
    <message>
        <source>Switch Monitor</source>
        <translation>Przełącz monitor</translation>
    </message>
    <message>
        <source>Ctrl+Alt+Del</source>
        <translation>Ctrl+Alt+Del</translation>
    </message>
    <message>
        <source>Send Keys</source>
        <translation>Wyślij klawisze</translation>
    </message>
    <message>
        <source>Auto (match window)</source>
        <translation>Automatyczna (dopasuj do okna)</translation>
    </message>
    <message>
        <source>Native</source>
        <translation>Natywna</translation>
    </message>
    <message>
        <source>Encode Resolution</source>
        <translation>Rozdzielczość kodowania</translation>
    </message>
    <message>
        <source>Fullscreen  (F11)</source>
        <translation>Pełny ekran  (F11)</translation>
    </message>
    <message>
        <source>Disconnect  (Ctrl+Shift+D)</source>
        <translation>Rozłącz  (Ctrl+Shift+D)</translation>
    </message>
    <message>
        <source>Monitor %1</source>
        <translation>Monitor %1</translation>
    </message>
    <message>
        <source>Chat</source>
        <translation>Czat</translation>
    </message>
    <message>
        <source>Remote</source>
        <translation>Druga strona</translation>
    </message>
    <message>
        <source>Chat (!)</source>
        <translation>Czat (!)</translation>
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
        <translation>Dostępna aktualizacja: v%1</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>Aktualizuj teraz</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Pobieranie...</translation>
    </message>
    <message>
        <source>Update Downloaded</source>
        <translation>Aktualizacja pobrana</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>Pobieranie... %1%</translation>
    </message>
    <message>
        <source>Update Failed</source>
        <translation>Aktualizacja nie powiodła się</translation>
    </message>
    <message>
        <source>The new version has been downloaded to:

%1

Replace your existing %2 with this file and relaunch Kivanto to apply the update.</source>
        <translation>Nowa wersja została pobrana do:

%1

Zastąp tym plikiem dotychczasowy plik %2 i uruchom ponownie Kivanto, aby zastosować aktualizację.</translation>
    </message>
    <message>
        <source>Sending logs...</source>
        <translation>Wysyłanie logów...</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Sprawdzanie aktualizacji...</translation>
    </message>
    <message>
        <source>Chat (!)  (Ctrl+Shift+C)</source>
        <translation>Czat (!)  (Ctrl+Shift+C)</translation>
    </message>
</context>
<context>
    <name>kivanto::ServiceIpcClient</name>
    <message>
        <source>Failed to start screen capture in the user session (portal denied or X11 unavailable).</source>
        <translation>Nie udało się uruchomić przechwytywania ekranu w sesji użytkownika (odmowa portalu lub X11 niedostępny).</translation>
    </message>
    <message>
        <source>The server cannot be reached, so the session could not be started. Check the network connection and try again.</source>
        <translation>Nie można połączyć się z serwerem, dlatego nie udało się rozpocząć sesji. Sprawdź połączenie sieciowe i spróbuj ponownie.</translation>
    </message>
</context>
<context>
    <name>kivanto::SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation>Ustawienia</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Ekran</translation>
    </message>
    <message>
        <source>System default</source>
        <translation>Domyślny systemu</translation>
    </message>
    <message>
        <source>Application language. Requires restart to take effect.</source>
        <translation>Język aplikacji. Zmiana wymaga ponownego uruchomienia.</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>Język:</translation>
    </message>
    <message>
        <source>Optimize Quality</source>
        <translation>Optymalizuj jakość</translation>
    </message>
    <message>
        <source>Optimize Speed</source>
        <translation>Optymalizuj szybkość</translation>
    </message>
    <message>
        <source>Quality: %1 fps, sharp image, higher bandwidth.</source>
        <translation>Jakość: %1 fps, ostry obraz, większe użycie łącza.</translation>
    </message>
    <message>
        <source>Speed: %1 fps, lower bandwidth and CPU usage.</source>
        <translation>Szybkość: %1 fps, mniejsze użycie łącza i CPU.</translation>
    </message>
    <message>
        <source>Display mode:</source>
        <translation>Tryb wyświetlania:</translation>
    </message>
    <message>
        <source>Select which monitor to share when someone connects to this device.</source>
        <translation>Wybierz monitor udostępniany, gdy ktoś łączy się z tym urządzeniem.</translation>
    </message>
    <message>
        <source>Capture monitor:</source>
        <translation>Przechwytywany monitor:</translation>
    </message>
    <message>
        <source>Enable clipboard sharing</source>
        <translation>Włącz udostępnianie schowka</translation>
    </message>
    <message>
        <source>Synchronise clipboard content between the local and remote machines.</source>
        <translation>Synchronizuj zawartość schowka między komputerem lokalnym a zdalnym.</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Sieć</translation>
    </message>
    <message>
        <source>Auto-reconnect on disconnect</source>
        <translation>Automatycznie łącz ponownie po rozłączeniu</translation>
    </message>
    <message>
        <source>Automatically attempt to re-establish the connection after an unexpected disconnect.</source>
        <translation>Automatycznie próbuj przywrócić połączenie po nieoczekiwanym rozłączeniu.</translation>
    </message>
    <message>
        <source>Maximum number of consecutive reconnection attempts before giving up.</source>
        <translation>Maksymalna liczba kolejnych prób ponownego połączenia przed rezygnacją.</translation>
    </message>
    <message>
        <source>Max reconnect attempts:</source>
        <translation>Maks. liczba prób połączenia:</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Zaawansowane</translation>
    </message>
    <message>
        <source>Unattended access</source>
        <translation>Dostęp nienadzorowany</translation>
    </message>
    <message>
        <source>Allow incoming connections while no one is at this computer.</source>
        <translation>Zezwalaj na połączenia przychodzące, gdy nikogo nie ma przy tym komputerze.</translation>
    </message>
    <message>
        <source>A user must be logged in to the desktop: without one, connections are declined.</source>
        <translation>Użytkownik musi być zalogowany do pulpitu: bez tego połączenia są odrzucane.</translation>
    </message>
    <message>
        <source>Minimize to tray on close</source>
        <translation>Minimalizuj do zasobnika przy zamykaniu</translation>
    </message>
    <message>
        <source>Keep the application running in the system tray when the window is closed.</source>
        <translation>Po zamknięciu okna aplikacja nadal działa w zasobniku systemowym.</translation>
    </message>
    <message>
        <source>Language Changed</source>
        <translation>Zmieniono język</translation>
    </message>
    <message>
        <source>Please restart the application to apply the new language.</source>
        <translation>Uruchom ponownie aplikację, aby zastosować nowy język.</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Uruchamiaj po zalogowaniu</translation>
    </message>
    <message>
        <source>Automatically start Kivanto when you log in.</source>
        <translation>Automatycznie uruchamiaj Kivanto po zalogowaniu.</translation>
    </message>
</context>
<context>
    <name>kivanto::SystemTrayIcon</name>
    <message>
        <source>Show</source>
        <translation>Pokaż</translation>
    </message>
    <message>
        <source>Status: Disconnected</source>
        <translation>Stan: rozłączono</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Rozłącz</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Sprawdź aktualizacje</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Zakończ</translation>
    </message>
    <message>
        <source>Incoming Connection</source>
        <translation>Połączenie przychodzące</translation>
    </message>
    <message>
        <source>Client %1 is requesting a remote connection.</source>
        <translation>Klient %1 prosi o połączenie zdalne.</translation>
    </message>
</context>
<context>
    <name>kivanto::UpdateService</name>
    <message>
        <source>Update aborted: missing signature.</source>
        <translation>Aktualizacja przerwana: brak podpisu.</translation>
    </message>
    <message>
        <source>Update aborted: signature verification failed.</source>
        <translation>Aktualizacja przerwana: weryfikacja podpisu nie powiodła się.</translation>
    </message>
    <message>
        <source>Update aborted: the file is too large.</source>
        <translation>Aktualizacja przerwana: plik jest zbyt duży.</translation>
    </message>
    <message>
        <source>Downloaded file is too small — update aborted.</source>
        <translation>Pobrany plik jest za mały — aktualizacja przerwana.</translation>
    </message>
    <message>
        <source>Update aborted: integrity check failed.</source>
        <translation>Aktualizacja przerwana: kontrola integralności nie powiodła się.</translation>
    </message>
    <message>
        <source>Cannot write to %1.</source>
        <translation>Nie można zapisać w folderze %1.</translation>
    </message>
</context>
</TS>
