<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="sv_SE">
<context>
    <name>QObject</name>
    <message>
        <source>Kivanto</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The Kivanto system service is not running.

Start it with:
    sudo systemctl start kivanto</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to connect to the Kivanto system service.

Check: sudo systemctl status kivanto</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password must contain at least one lowercase letter.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password must contain at least one uppercase letter.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password must contain at least one digit.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 s ago</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 d ago</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>kivanto::ChatDialog</name>
    <message>
        <source>Chat</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Type a message…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Send</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Me</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>kivanto::CompanyClientsDialog</name>
    <message>
        <source>Company Clients</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Search by ID, name or label...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>ONLINE (%1)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OFFLINE (%1)</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>kivanto::ConnectionDialog</name>
    <message>
        <source>Kivanto - Connect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Username</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Login</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Username:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password (min 7 chars)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>My PC</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Register</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Authentication Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please fill in all fields.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please fill in username and password.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>kivanto::FileManagerDialog</name>
    <message>
        <source>File Manager</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Go up one directory</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;b&gt;Remote Computer&lt;/b&gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download selected remote file to local</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Upload</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Upload selected local file to remote</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;b&gt;Local Computer&lt;/b&gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Loading remote directory...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 items</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select one or more remote files to download.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No files selected (folders are skipped).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>These files already exist locally and will be overwritten:
%1

Continue?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select one or more local files to upload.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>These files already exist on the remote and will be overwritten:
%1

Continue?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Overwrite?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Downloading %1 of %2: %3</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Uploading %1 of %2: %3</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Downloaded: %1 — %2 remaining</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>All downloads complete.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>All uploads complete.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error: %1</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>kivanto::MainWindow</name>
    <message>
        <source>Add this device at</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Report issue to HelpDesk</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server unavailable — retrying...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Admin Panel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>YOUR ID</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Copy ID</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>PASSWORD</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Copy Password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>CONNECT TO PARTNER</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Partner ID  (XXX XXX XXX)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Company Clients</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Wake-on-LAN</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>REMOTE SESSION ACTIVE</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connected from:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Uptime:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disconnect Remote</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>PAIRING HASH</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Copy Pairing Hash</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change Session Password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>New password (min 7 chars, uppercase + lowercase + digit):</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid Password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>WoL</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid MAC address.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Wake-on-LAN packet sent to %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please enter a partner Client ID.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Partner ID must be exactly 9 digits.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please enter the partner&apos;s password.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ready</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ready. Your ID: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Online (Ready)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Initiating session...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Exchanging keys...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Establishing transport...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connected</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remote session</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remote session active — sharing your screen.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Session failed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Session failed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reconnect failed after %1s.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reconnecting... (%1s)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Session Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Service disconnected — reconnecting...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Application minimized to system tray.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Chat  (Ctrl+Shift+C)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File Transfer  (Ctrl+Shift+F)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Fit to Window</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stretch to Fill</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Original Size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Scale Mode  (Ctrl+Shift+Q)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Switch Monitor</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ctrl+Alt+Del</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Send Keys</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Auto (match window)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Native</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Encode Resolution</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Fullscreen  (F11)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disconnect  (Ctrl+Shift+D)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Monitor %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Chat</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remote</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Chat (!)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Me</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Kivanto</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update available: v%1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update Downloaded</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The new version has been downloaded to:

%1

Replace your existing %2 with this file and relaunch Kivanto to apply the update.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sending logs...</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>kivanto::ServiceIpcClient</name>
    <message>
        <source>Failed to start screen capture in the user session (portal denied or X11 unavailable).</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>kivanto::SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Display</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>System default</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Application language. Requires restart to take effect.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Language:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Optimize Quality</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Optimize Speed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Quality: 24 fps, sharp image, higher bandwidth.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Speed: 10 fps, lower bandwidth and CPU usage.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Display mode:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select which monitor to share when someone connects to this device.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Capture monitor:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enable clipboard sharing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Synchronise clipboard content between the local and remote machines.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Network</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Auto-reconnect on disconnect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Automatically attempt to re-establish the connection after an unexpected disconnect.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Maximum number of consecutive reconnection attempts before giving up.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Max reconnect attempts:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start with Windows</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Automatically start Kivanto when you log in to Windows.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unattended access</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Allow incoming connections when no user is logged in or the</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>machine is locked (shows Windows login screen to the remote user).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Minimize to tray on close</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Keep the application running in the system tray when the window is closed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Language Changed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please restart the application to apply the new language.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>kivanto::SystemTrayIcon</name>
    <message>
        <source>Show</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Status: Disconnected</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Quit</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Incoming Connection</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Client %1 is requesting a remote connection.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>kivanto::UpdateService</name>
    <message>
        <source>Update aborted: missing signature.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update aborted: signature verification failed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Downloaded file is too small — update aborted.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update aborted: integrity check failed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot write to %1.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
