<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="hu_HU">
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
</context>
</TS>
