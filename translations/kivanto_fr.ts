<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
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
        <translation>Le service système Kivanto n&apos;est pas en cours d&apos;exécution.

Démarrez-le avec&#xa0;:
    sudo systemctl start kivanto</translation>
    </message>
    <message>
        <source>Failed to connect to the Kivanto system service.

Check: sudo systemctl status kivanto</source>
        <translation>Impossible de se connecter au service système Kivanto.

Vérifiez&#xa0;: sudo systemctl status kivanto</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Le mot de passe doit comporter au moins 7 caractères.</translation>
    </message>
    <message>
        <source>Password must contain at least one lowercase letter.</source>
        <translation>Le mot de passe doit contenir au moins une lettre minuscule.</translation>
    </message>
    <message>
        <source>Password must contain at least one uppercase letter.</source>
        <translation>Le mot de passe doit contenir au moins une lettre majuscule.</translation>
    </message>
    <message>
        <source>Password must contain at least one digit.</source>
        <translation>Le mot de passe doit contenir au moins un chiffre.</translation>
    </message>
    <message>
        <source>Password must be at most 256 characters.</source>
        <translation>Le mot de passe doit comporter au plus 256 caractères.</translation>
    </message>
    <message>
        <source>%1 s ago</source>
        <translation>il y a %1 s</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>il y a %1 min</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>il y a %1 h</translation>
    </message>
    <message>
        <source>%1 d ago</source>
        <translation>il y a %1 j</translation>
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
        <translation>Saisissez un message…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Envoyer</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Moi</translation>
    </message>
</context>
<context>
    <name>kivanto::CompanyClientsDialog</name>
    <message>
        <source>Company Clients</source>
        <translation>Appareils de l&apos;entreprise</translation>
    </message>
    <message>
        <source>Search by ID, name or label...</source>
        <translation>Rechercher par ID, nom ou libellé...</translation>
    </message>
    <message>
        <source>ONLINE (%1)</source>
        <translation>EN LIGNE (%1)</translation>
    </message>
    <message>
        <source>OFFLINE (%1)</source>
        <translation>HORS LIGNE (%1)</translation>
    </message>
</context>
<context>
    <name>kivanto::ConnectionDialog</name>
    <message>
        <source>Kivanto - Connect</source>
        <translation>Kivanto - Connexion</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Serveur&#xa0;:</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Nom d&apos;utilisateur</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Mot de passe</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Se connecter</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Nom d&apos;utilisateur&#xa0;:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Mot de passe&#xa0;:</translation>
    </message>
    <message>
        <source>Password (min 7 chars)</source>
        <translation>Mot de passe (7 caractères min.)</translation>
    </message>
    <message>
        <source>My PC</source>
        <translation>Mon PC</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>S&apos;inscrire</translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation>Nom de l&apos;appareil&#xa0;:</translation>
    </message>
    <message>
        <source>Authentication Error</source>
        <translation>Erreur d&apos;authentification</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Erreur</translation>
    </message>
    <message>
        <source>Please fill in all fields.</source>
        <translation>Veuillez remplir tous les champs.</translation>
    </message>
    <message>
        <source>Please fill in username and password.</source>
        <translation>Veuillez saisir le nom d&apos;utilisateur et le mot de passe.</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>Le mot de passe doit comporter au moins 7 caractères.</translation>
    </message>
</context>
<context>
    <name>kivanto::FileManagerDialog</name>
    <message>
        <source>File Manager</source>
        <translation>Gestionnaire de fichiers</translation>
    </message>
    <message>
        <source>Go up one directory</source>
        <translation>Dossier parent</translation>
    </message>
    <message>
        <source>&lt;b&gt;Remote Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Ordinateur distant&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Nom</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Taille</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Recevoir</translation>
    </message>
    <message>
        <source>Download selected remote file to local</source>
        <translation>Télécharger le fichier distant sélectionné sur cet ordinateur</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Envoyer</translation>
    </message>
    <message>
        <source>Upload selected local file to remote</source>
        <translation>Envoyer le fichier local sélectionné vers l&apos;ordinateur distant</translation>
    </message>
    <message>
        <source>&lt;b&gt;Local Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Ordinateur local&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Loading remote directory...</source>
        <translation>Chargement du dossier distant...</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>Dossier</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Fichier</translation>
    </message>
    <message>
        <source>%1 items</source>
        <translation>%1 éléments</translation>
    </message>
    <message>
        <source>Select one or more remote files to download.</source>
        <translation>Sélectionnez un ou plusieurs fichiers distants à télécharger.</translation>
    </message>
    <message>
        <source>No files selected (folders are skipped).</source>
        <translation>Aucun fichier sélectionné (les dossiers sont ignorés).</translation>
    </message>
    <message>
        <source>These files already exist locally and will be overwritten:
%1

Continue?</source>
        <translation>Ces fichiers existent déjà sur cet ordinateur et seront remplacés&#xa0;:
%1

Continuer&#xa0;?</translation>
    </message>
    <message>
        <source>Select one or more local files to upload.</source>
        <translation>Sélectionnez un ou plusieurs fichiers locaux à envoyer.</translation>
    </message>
    <message>
        <source>These files already exist on the remote and will be overwritten:
%1

Continue?</source>
        <translation>Ces fichiers existent déjà sur l&apos;ordinateur distant et seront remplacés&#xa0;:
%1

Continuer&#xa0;?</translation>
    </message>
    <message>
        <source>Overwrite?</source>
        <translation>Remplacer&#xa0;?</translation>
    </message>
    <message>
        <source>Downloading %1 of %2: %3</source>
        <translation>Téléchargement %1 sur %2&#xa0;: %3</translation>
    </message>
    <message>
        <source>Uploading %1 of %2: %3</source>
        <translation>Envoi %1 sur %2&#xa0;: %3</translation>
    </message>
    <message>
        <source>Downloaded: %1 — %2 remaining</source>
        <translation>Téléchargé&#xa0;: %1 — reste %2</translation>
    </message>
    <message>
        <source>All downloads complete.</source>
        <translation>Tous les téléchargements sont terminés.</translation>
    </message>
    <message>
        <source>All uploads complete.</source>
        <translation>Tous les envois sont terminés.</translation>
    </message>
    <message>
        <source>Error: %1</source>
        <translation>Erreur&#xa0;: %1</translation>
    </message>
</context>
<context>
    <name>kivanto::MainWindow</name>
    <message>
        <source>Add this device at</source>
        <translation>Ajoutez cet appareil sur</translation>
    </message>
    <message>
        <source>Report issue to HelpDesk</source>
        <translation>Signaler un problème au HelpDesk</translation>
    </message>
    <message>
        <source>Server unavailable — retrying...</source>
        <translation>Serveur indisponible — nouvelle tentative...</translation>
    </message>
    <message>
        <source>Admin Panel</source>
        <translation>Administration</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Paramètres</translation>
    </message>
    <message>
        <source>YOUR ID</source>
        <translation>VOTRE ID</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Connexion...</translation>
    </message>
    <message>
        <source>Copy ID</source>
        <translation>Copier l&apos;ID</translation>
    </message>
    <message>
        <source>PASSWORD</source>
        <translation>MOT DE PASSE</translation>
    </message>
    <message>
        <source>Copy Password</source>
        <translation>Copier le mot de passe</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Changer le mot de passe</translation>
    </message>
    <message>
        <source>CONNECT TO PARTNER</source>
        <translation>SE CONNECTER À UN PARTENAIRE</translation>
    </message>
    <message>
        <source>Partner ID  (XXX XXX XXX)</source>
        <translation>ID du partenaire  (XXX XXX XXX)</translation>
    </message>
    <message>
        <source>Company Clients</source>
        <translation>Appareils de l&apos;entreprise</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Mot de passe</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Connecter</translation>
    </message>
    <message>
        <source>Wake-on-LAN</source>
        <translation>Wake-on-LAN</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Déconnecter</translation>
    </message>
    <message>
        <source>REMOTE SESSION ACTIVE</source>
        <translation>SESSION À DISTANCE ACTIVE</translation>
    </message>
    <message>
        <source>Connected from:</source>
        <translation>Connecté depuis&#xa0;:</translation>
    </message>
    <message>
        <source>Uptime:</source>
        <translation>Durée&#xa0;:</translation>
    </message>
    <message>
        <source>Disconnect Remote</source>
        <translation>Déconnecter la session</translation>
    </message>
    <message>
        <source>PAIRING HASH</source>
        <translation>HASH D&apos;APPAIRAGE</translation>
    </message>
    <message>
        <source>Copy Pairing Hash</source>
        <translation>Copier le hash d&apos;appairage</translation>
    </message>
    <message>
        <source>Change Session Password</source>
        <translation>Changer le mot de passe de session</translation>
    </message>
    <message>
        <source>New password (min 7 chars, uppercase + lowercase + digit):</source>
        <translation>Nouveau mot de passe (7 caractères min., majuscule + minuscule + chiffre)&#xa0;:</translation>
    </message>
    <message>
        <source>Invalid Password</source>
        <translation>Mot de passe invalide</translation>
    </message>
    <message>
        <source>Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):</source>
        <translation>Saisissez l&apos;adresse MAC de ce partenaire (XX:XX:XX:XX:XX:XX)&#xa0;:</translation>
    </message>
    <message>
        <source>WoL</source>
        <translation>WoL</translation>
    </message>
    <message>
        <source>Invalid MAC address.</source>
        <translation>Adresse MAC invalide.</translation>
    </message>
    <message>
        <source>Wake-on-LAN packet sent to %1</source>
        <translation>Paquet Wake-on-LAN envoyé à %1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Erreur</translation>
    </message>
    <message>
        <source>Please enter a partner Client ID.</source>
        <translation>Veuillez saisir l&apos;ID client du partenaire.</translation>
    </message>
    <message>
        <source>Partner ID must be exactly 9 digits.</source>
        <translation>L&apos;ID du partenaire doit comporter exactement 9 chiffres.</translation>
    </message>
    <message>
        <source>Please enter the partner&apos;s password.</source>
        <translation>Veuillez saisir le mot de passe du partenaire.</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Prêt</translation>
    </message>
    <message>
        <source>Ready. Your ID: %1</source>
        <translation>Prêt. Votre ID&#xa0;: %1</translation>
    </message>
    <message>
        <source>Online (Ready)</source>
        <translation>En ligne (prêt)</translation>
    </message>
    <message>
        <source>Initiating session...</source>
        <translation>Ouverture de la session...</translation>
    </message>
    <message>
        <source>Exchanging keys...</source>
        <translation>Échange des clés...</translation>
    </message>
    <message>
        <source>Establishing transport...</source>
        <translation>Établissement de la connexion...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Déconnexion...</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Connecté</translation>
    </message>
    <message>
        <source>Remote session</source>
        <translation>Session à distance</translation>
    </message>
    <message>
        <source>Remote session active — sharing your screen.</source>
        <translation>Session à distance active — votre écran est partagé.</translation>
    </message>
    <message>
        <source>Session failed</source>
        <translation>Échec de la session</translation>
    </message>
    <message>
        <source>Session failed.</source>
        <translation>Échec de la session.</translation>
    </message>
    <message>
        <source>Reconnect failed after %1s.</source>
        <translation>Échec de la reconnexion après %1 s.</translation>
    </message>
    <message>
        <source>Reconnecting... (%1s)</source>
        <translation>Reconnexion... (%1 s)</translation>
    </message>
    <message>
        <source>Session Error</source>
        <translation>Erreur de session</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>Non connecté</translation>
    </message>
    <message>
        <source>Service disconnected — reconnecting...</source>
        <translation>Service déconnecté — reconnexion...</translation>
    </message>
    <message>
        <source>Application minimized to system tray.</source>
        <translation>L&apos;application a été réduite dans la zone de notification.</translation>
    </message>
    <message>
        <source>Chat  (Ctrl+Shift+C)</source>
        <translation>Chat  (Ctrl+Maj+C)</translation>
    </message>
    <message>
        <source>File Transfer  (Ctrl+Shift+F)</source>
        <translation>Transfert de fichiers  (Ctrl+Maj+F)</translation>
    </message>
    <message>
        <source>Fit to Window</source>
        <translation>Ajuster à la fenêtre</translation>
    </message>
    <message>
        <source>Stretch to Fill</source>
        <translation>Étirer pour remplir</translation>
    </message>
    <message>
        <source>Original Size</source>
        <translation>Taille d&apos;origine</translation>
    </message>
    <message>
        <source>Scale Mode  (Ctrl+Shift+Q)</source>
        <translation>Mise à l&apos;échelle  (Ctrl+Maj+Q)</translation>
    </message>
    <message>
        <source>Switch Monitor</source>
        <translation>Changer d&apos;écran</translation>
    </message>
    <message>
        <source>Ctrl+Alt+Del</source>
        <translation>Ctrl+Alt+Suppr</translation>
    </message>
    <message>
        <source>Send Keys</source>
        <translation>Envoyer des touches</translation>
    </message>
    <message>
        <source>Auto (match window)</source>
        <translation>Auto (selon la fenêtre)</translation>
    </message>
    <message>
        <source>Native</source>
        <translation>Native</translation>
    </message>
    <message>
        <source>Encode Resolution</source>
        <translation>Résolution d&apos;encodage</translation>
    </message>
    <message>
        <source>Fullscreen  (F11)</source>
        <translation>Plein écran  (F11)</translation>
    </message>
    <message>
        <source>Disconnect  (Ctrl+Shift+D)</source>
        <translation>Déconnecter  (Ctrl+Maj+D)</translation>
    </message>
    <message>
        <source>Monitor %1</source>
        <translation>Écran %1</translation>
    </message>
    <message>
        <source>Chat</source>
        <translation>Chat</translation>
    </message>
    <message>
        <source>Remote</source>
        <translation>Distant</translation>
    </message>
    <message>
        <source>Chat (!)</source>
        <translation>Chat (!)</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Moi</translation>
    </message>
    <message>
        <source>Kivanto</source>
        <translation>Kivanto</translation>
    </message>
    <message>
        <source>Update available: v%1</source>
        <translation>Mise à jour disponible&#xa0;: v%1</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>Mettre à jour</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Téléchargement...</translation>
    </message>
    <message>
        <source>Update Downloaded</source>
        <translation>Mise à jour téléchargée</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>Téléchargement... %1 %</translation>
    </message>
    <message>
        <source>Update Failed</source>
        <translation>Échec de la mise à jour</translation>
    </message>
    <message>
        <source>The new version has been downloaded to:

%1

Replace your existing %2 with this file and relaunch Kivanto to apply the update.</source>
        <translation>La nouvelle version a été téléchargée dans&#xa0;:

%1

Remplacez votre fichier %2 actuel par ce fichier et relancez Kivanto pour appliquer la mise à jour.</translation>
    </message>
    <message>
        <source>Sending logs...</source>
        <translation>Envoi des journaux...</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Recherche de mises à jour...</translation>
    </message>
    <message>
        <source>Chat (!)  (Ctrl+Shift+C)</source>
        <translation>Chat (!)  (Ctrl+Maj+C)</translation>
    </message>
</context>
<context>
    <name>kivanto::ServiceIpcClient</name>
    <message>
        <source>Failed to start screen capture in the user session (portal denied or X11 unavailable).</source>
        <translation>Impossible de démarrer la capture d&apos;écran dans la session utilisateur (refus du portail ou X11 indisponible).</translation>
    </message>
    <message>
        <source>The server cannot be reached, so the session could not be started. Check the network connection and try again.</source>
        <translation>Le serveur est injoignable, la session n&apos;a donc pas pu être démarrée. Vérifiez la connexion réseau et réessayez.</translation>
    </message>
</context>
<context>
    <name>kivanto::SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation>Paramètres</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Affichage</translation>
    </message>
    <message>
        <source>System default</source>
        <translation>Langue du système</translation>
    </message>
    <message>
        <source>Application language. Requires restart to take effect.</source>
        <translation>Langue de l&apos;application. Prise en compte après redémarrage.</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>Langue&#xa0;:</translation>
    </message>
    <message>
        <source>Optimize Quality</source>
        <translation>Optimiser la qualité</translation>
    </message>
    <message>
        <source>Optimize Speed</source>
        <translation>Optimiser la vitesse</translation>
    </message>
    <message>
        <source>Quality: %1 fps, sharp image, higher bandwidth.</source>
        <translation>Qualité&#xa0;: %1 i/s, image nette, bande passante plus élevée.</translation>
    </message>
    <message>
        <source>Speed: %1 fps, lower bandwidth and CPU usage.</source>
        <translation>Vitesse&#xa0;: %1 i/s, moins de bande passante et de charge CPU.</translation>
    </message>
    <message>
        <source>Display mode:</source>
        <translation>Mode d&apos;affichage&#xa0;:</translation>
    </message>
    <message>
        <source>Select which monitor to share when someone connects to this device.</source>
        <translation>Choisissez l&apos;écran à partager lorsque quelqu&apos;un se connecte à cet appareil.</translation>
    </message>
    <message>
        <source>Capture monitor:</source>
        <translation>Écran capturé&#xa0;:</translation>
    </message>
    <message>
        <source>Enable clipboard sharing</source>
        <translation>Partager le presse-papiers</translation>
    </message>
    <message>
        <source>Synchronise clipboard content between the local and remote machines.</source>
        <translation>Synchroniser le contenu du presse-papiers entre l&apos;ordinateur local et l&apos;ordinateur distant.</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Réseau</translation>
    </message>
    <message>
        <source>Auto-reconnect on disconnect</source>
        <translation>Reconnexion automatique après une coupure</translation>
    </message>
    <message>
        <source>Automatically attempt to re-establish the connection after an unexpected disconnect.</source>
        <translation>Tenter automatiquement de rétablir la connexion après une déconnexion inattendue.</translation>
    </message>
    <message>
        <source>Maximum number of consecutive reconnection attempts before giving up.</source>
        <translation>Nombre maximal de tentatives de reconnexion consécutives avant abandon.</translation>
    </message>
    <message>
        <source>Max reconnect attempts:</source>
        <translation>Tentatives de reconnexion max.&#xa0;:</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Avancé</translation>
    </message>
    <message>
        <source>Unattended access</source>
        <translation>Accès sans surveillance</translation>
    </message>
    <message>
        <source>Allow incoming connections while no one is at this computer.</source>
        <translation>Autoriser les connexions entrantes lorsque personne n&apos;est devant cet ordinateur.</translation>
    </message>
    <message>
        <source>A user must be logged in to the desktop: without one, connections are declined.</source>
        <translation>Un utilisateur doit être connecté au bureau&#xa0;: sans cela, les connexions sont refusées.</translation>
    </message>
    <message>
        <source>Minimize to tray on close</source>
        <translation>Réduire dans la zone de notification à la fermeture</translation>
    </message>
    <message>
        <source>Keep the application running in the system tray when the window is closed.</source>
        <translation>Laisser l&apos;application active dans la zone de notification quand la fenêtre est fermée.</translation>
    </message>
    <message>
        <source>Language Changed</source>
        <translation>Langue modifiée</translation>
    </message>
    <message>
        <source>Please restart the application to apply the new language.</source>
        <translation>Veuillez redémarrer l&apos;application pour appliquer la nouvelle langue.</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Démarrer à l&apos;ouverture de session</translation>
    </message>
    <message>
        <source>Automatically start Kivanto when you log in.</source>
        <translation>Démarrer Kivanto automatiquement à l&apos;ouverture de session.</translation>
    </message>
</context>
<context>
    <name>kivanto::SystemTrayIcon</name>
    <message>
        <source>Show</source>
        <translation>Afficher</translation>
    </message>
    <message>
        <source>Status: Disconnected</source>
        <translation>État&#xa0;: Déconnecté</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Déconnecter</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Rechercher des mises à jour</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Quitter</translation>
    </message>
    <message>
        <source>Incoming Connection</source>
        <translation>Connexion entrante</translation>
    </message>
    <message>
        <source>Client %1 is requesting a remote connection.</source>
        <translation>Le client %1 demande une connexion à distance.</translation>
    </message>
</context>
<context>
    <name>kivanto::UpdateService</name>
    <message>
        <source>Update aborted: missing signature.</source>
        <translation>Mise à jour annulée&#xa0;: signature manquante.</translation>
    </message>
    <message>
        <source>Update aborted: signature verification failed.</source>
        <translation>Mise à jour annulée&#xa0;: échec de la vérification de la signature.</translation>
    </message>
    <message>
        <source>Update aborted: the file is too large.</source>
        <translation>Mise à jour annulée&#xa0;: le fichier est trop volumineux.</translation>
    </message>
    <message>
        <source>Downloaded file is too small — update aborted.</source>
        <translation>Le fichier téléchargé est trop petit — mise à jour annulée.</translation>
    </message>
    <message>
        <source>Update aborted: integrity check failed.</source>
        <translation>Mise à jour annulée&#xa0;: échec du contrôle d&apos;intégrité.</translation>
    </message>
    <message>
        <source>Cannot write to %1.</source>
        <translation>Impossible d&apos;écrire dans %1.</translation>
    </message>
</context>
</TS>
