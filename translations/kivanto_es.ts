<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES">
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
        <translation>El servicio del sistema de Kivanto no se está ejecutando.

Inícielo con:
    sudo systemctl start kivanto</translation>
    </message>
    <message>
        <source>Failed to connect to the Kivanto system service.

Check: sudo systemctl status kivanto</source>
        <translation>No se pudo conectar con el servicio del sistema de Kivanto.

Compruebe: sudo systemctl status kivanto</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>La contraseña debe tener al menos 7 caracteres.</translation>
    </message>
    <message>
        <source>Password must contain at least one lowercase letter.</source>
        <translation>La contraseña debe contener al menos una letra minúscula.</translation>
    </message>
    <message>
        <source>Password must contain at least one uppercase letter.</source>
        <translation>La contraseña debe contener al menos una letra mayúscula.</translation>
    </message>
    <message>
        <source>Password must contain at least one digit.</source>
        <translation>La contraseña debe contener al menos un dígito.</translation>
    </message>
    <message>
        <source>Password must be at most 256 characters.</source>
        <translation>La contraseña debe tener como máximo 256 caracteres.</translation>
    </message>
    <message>
        <source>%1 s ago</source>
        <translation>hace %1 s</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>hace %1 min</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>hace %1 h</translation>
    </message>
    <message>
        <source>%1 d ago</source>
        <translation>hace %1 d</translation>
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
        <translation>Escriba un mensaje…</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Enviar</translation>
    </message>
    <message>
        <source>Me</source>
        <translation>Yo</translation>
    </message>
</context>
<context>
    <name>kivanto::CompanyClientsDialog</name>
    <message>
        <source>Company Clients</source>
        <translation>Equipos de la empresa</translation>
    </message>
    <message>
        <source>Search by ID, name or label...</source>
        <translation>Buscar por ID, nombre o etiqueta...</translation>
    </message>
    <message>
        <source>ONLINE (%1)</source>
        <translation>EN LÍNEA (%1)</translation>
    </message>
    <message>
        <source>OFFLINE (%1)</source>
        <translation>SIN CONEXIÓN (%1)</translation>
    </message>
</context>
<context>
    <name>kivanto::ConnectionDialog</name>
    <message>
        <source>Kivanto - Connect</source>
        <translation>Kivanto - Conectar</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Servidor:</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Nombre de usuario</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Contraseña</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Iniciar sesión</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Usuario:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Contraseña:</translation>
    </message>
    <message>
        <source>Password (min 7 chars)</source>
        <translation>Contraseña (mín. 7 caracteres)</translation>
    </message>
    <message>
        <source>My PC</source>
        <translation>Mi PC</translation>
    </message>
    <message>
        <source>Register</source>
        <translation>Registrarse</translation>
    </message>
    <message>
        <source>Client Name:</source>
        <translation>Nombre del equipo:</translation>
    </message>
    <message>
        <source>Authentication Error</source>
        <translation>Error de autenticación</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>Please fill in all fields.</source>
        <translation>Rellene todos los campos.</translation>
    </message>
    <message>
        <source>Please fill in username and password.</source>
        <translation>Introduzca el nombre de usuario y la contraseña.</translation>
    </message>
    <message>
        <source>Password must be at least 7 characters.</source>
        <translation>La contraseña debe tener al menos 7 caracteres.</translation>
    </message>
</context>
<context>
    <name>kivanto::FileManagerDialog</name>
    <message>
        <source>File Manager</source>
        <translation>Administrador de archivos</translation>
    </message>
    <message>
        <source>Go up one directory</source>
        <translation>Subir un nivel</translation>
    </message>
    <message>
        <source>&lt;b&gt;Remote Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Equipo remoto&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Nombre</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Tamaño</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Tipo</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Descargar</translation>
    </message>
    <message>
        <source>Download selected remote file to local</source>
        <translation>Descargar el archivo remoto seleccionado a este equipo</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Subir</translation>
    </message>
    <message>
        <source>Upload selected local file to remote</source>
        <translation>Subir el archivo local seleccionado al equipo remoto</translation>
    </message>
    <message>
        <source>&lt;b&gt;Local Computer&lt;/b&gt;</source>
        <translation>&lt;b&gt;Equipo local&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Loading remote directory...</source>
        <translation>Cargando la carpeta remota...</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>Carpeta</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Archivo</translation>
    </message>
    <message>
        <source>%1 items</source>
        <translation>%1 elementos</translation>
    </message>
    <message>
        <source>Select one or more remote files to download.</source>
        <translation>Seleccione uno o más archivos remotos para descargar.</translation>
    </message>
    <message>
        <source>No files selected (folders are skipped).</source>
        <translation>No hay archivos seleccionados (las carpetas se omiten).</translation>
    </message>
    <message>
        <source>These files already exist locally and will be overwritten:
%1

Continue?</source>
        <translation>Estos archivos ya existen en este equipo y se sobrescribirán:
%1

¿Desea continuar?</translation>
    </message>
    <message>
        <source>Select one or more local files to upload.</source>
        <translation>Seleccione uno o más archivos locales para subir.</translation>
    </message>
    <message>
        <source>These files already exist on the remote and will be overwritten:
%1

Continue?</source>
        <translation>Estos archivos ya existen en el equipo remoto y se sobrescribirán:
%1

¿Desea continuar?</translation>
    </message>
    <message>
        <source>Overwrite?</source>
        <translation>¿Sobrescribir?</translation>
    </message>
    <message>
        <source>Downloading %1 of %2: %3</source>
        <translation>Descargando %1 de %2: %3</translation>
    </message>
    <message>
        <source>Uploading %1 of %2: %3</source>
        <translation>Subiendo %1 de %2: %3</translation>
    </message>
    <message>
        <source>Downloaded: %1 — %2 remaining</source>
        <translation>Descargado: %1 — quedan %2</translation>
    </message>
    <message>
        <source>All downloads complete.</source>
        <translation>Todas las descargas han finalizado.</translation>
    </message>
    <message>
        <source>All uploads complete.</source>
        <translation>Todas las subidas han finalizado.</translation>
    </message>
    <message>
        <source>Error: %1</source>
        <translation>Error: %1</translation>
    </message>
</context>
<context>
    <name>kivanto::MainWindow</name>
    <message>
        <source>Add this device at</source>
        <translation>Añada este dispositivo en</translation>
    </message>
    <message>
        <source>Report issue to HelpDesk</source>
        <translation>Informar de un problema al HelpDesk</translation>
    </message>
    <message>
        <source>Server unavailable — retrying...</source>
        <translation>Servidor no disponible — reintentando...</translation>
    </message>
    <message>
        <source>Admin Panel</source>
        <translation>Panel de administración</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Configuración</translation>
    </message>
    <message>
        <source>YOUR ID</source>
        <translation>SU ID</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Conectando...</translation>
    </message>
    <message>
        <source>Copy ID</source>
        <translation>Copiar ID</translation>
    </message>
    <message>
        <source>PASSWORD</source>
        <translation>CONTRASEÑA</translation>
    </message>
    <message>
        <source>Copy Password</source>
        <translation>Copiar contraseña</translation>
    </message>
    <message>
        <source>Change Password</source>
        <translation>Cambiar contraseña</translation>
    </message>
    <message>
        <source>CONNECT TO PARTNER</source>
        <translation>CONECTAR CON EL ASOCIADO</translation>
    </message>
    <message>
        <source>Partner ID  (XXX XXX XXX)</source>
        <translation>ID del asociado  (XXX XXX XXX)</translation>
    </message>
    <message>
        <source>Company Clients</source>
        <translation>Equipos de la empresa</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Contraseña</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Conectar</translation>
    </message>
    <message>
        <source>Wake-on-LAN</source>
        <translation>Wake-on-LAN</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Desconectar</translation>
    </message>
    <message>
        <source>REMOTE SESSION ACTIVE</source>
        <translation>SESIÓN REMOTA ACTIVA</translation>
    </message>
    <message>
        <source>Connected from:</source>
        <translation>Conectado desde:</translation>
    </message>
    <message>
        <source>Uptime:</source>
        <translation>Duración:</translation>
    </message>
    <message>
        <source>Disconnect Remote</source>
        <translation>Desconectar sesión remota</translation>
    </message>
    <message>
        <source>PAIRING HASH</source>
        <translation>HASH DE EMPAREJAMIENTO</translation>
    </message>
    <message>
        <source>Copy Pairing Hash</source>
        <translation>Copiar hash de emparejamiento</translation>
    </message>
    <message>
        <source>Change Session Password</source>
        <translation>Cambiar contraseña de sesión</translation>
    </message>
    <message>
        <source>New password (min 7 chars, uppercase + lowercase + digit):</source>
        <translation>Nueva contraseña (mín. 7 caracteres, mayúscula + minúscula + dígito):</translation>
    </message>
    <message>
        <source>Invalid Password</source>
        <translation>Contraseña no válida</translation>
    </message>
    <message>
        <source>Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):</source>
        <translation>Introduzca la dirección MAC de este asociado (XX:XX:XX:XX:XX:XX):</translation>
    </message>
    <message>
        <source>WoL</source>
        <translation>WoL</translation>
    </message>
    <message>
        <source>Invalid MAC address.</source>
        <translation>Dirección MAC no válida.</translation>
    </message>
    <message>
        <source>Wake-on-LAN packet sent to %1</source>
        <translation>Paquete Wake-on-LAN enviado a %1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>Please enter a partner Client ID.</source>
        <translation>Introduzca el ID de cliente del asociado.</translation>
    </message>
    <message>
        <source>Partner ID must be exactly 9 digits.</source>
        <translation>El ID del asociado debe tener exactamente 9 dígitos.</translation>
    </message>
    <message>
        <source>Please enter the partner&apos;s password.</source>
        <translation>Introduzca la contraseña del asociado.</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Listo</translation>
    </message>
    <message>
        <source>Ready. Your ID: %1</source>
        <translation>Listo. Su ID: %1</translation>
    </message>
    <message>
        <source>Online (Ready)</source>
        <translation>En línea (listo)</translation>
    </message>
    <message>
        <source>Initiating session...</source>
        <translation>Iniciando la sesión...</translation>
    </message>
    <message>
        <source>Exchanging keys...</source>
        <translation>Intercambiando claves...</translation>
    </message>
    <message>
        <source>Establishing transport...</source>
        <translation>Estableciendo la conexión...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Desconectando...</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Conectado</translation>
    </message>
    <message>
        <source>Remote session</source>
        <translation>Sesión remota</translation>
    </message>
    <message>
        <source>Remote session active — sharing your screen.</source>
        <translation>Sesión remota activa — se está compartiendo su pantalla.</translation>
    </message>
    <message>
        <source>Session failed</source>
        <translation>La sesión ha fallado</translation>
    </message>
    <message>
        <source>Session failed.</source>
        <translation>La sesión ha fallado.</translation>
    </message>
    <message>
        <source>Reconnect failed after %1s.</source>
        <translation>La reconexión ha fallado tras %1 s.</translation>
    </message>
    <message>
        <source>Reconnecting... (%1s)</source>
        <translation>Reconectando... (%1 s)</translation>
    </message>
    <message>
        <source>Session Error</source>
        <translation>Error de sesión</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>No conectado</translation>
    </message>
    <message>
        <source>Service disconnected — reconnecting...</source>
        <translation>Servicio desconectado — reconectando...</translation>
    </message>
    <message>
        <source>Application minimized to system tray.</source>
        <translation>La aplicación se ha minimizado en la bandeja del sistema.</translation>
    </message>
    <message>
        <source>Chat  (Ctrl+Shift+C)</source>
        <translation>Chat  (Ctrl+Mayús+C)</translation>
    </message>
    <message>
        <source>File Transfer  (Ctrl+Shift+F)</source>
        <translation>Transferencia de archivos  (Ctrl+Mayús+F)</translation>
    </message>
    <message>
        <source>Fit to Window</source>
        <translation>Ajustar a la ventana</translation>
    </message>
    <message>
        <source>Stretch to Fill</source>
        <translation>Estirar para rellenar</translation>
    </message>
    <message>
        <source>Original Size</source>
        <translation>Tamaño original</translation>
    </message>
    <message>
        <source>Scale Mode  (Ctrl+Shift+Q)</source>
        <translation>Modo de escala  (Ctrl+Mayús+Q)</translation>
    </message>
    <message>
        <source>Switch Monitor</source>
        <translation>Cambiar de monitor</translation>
    </message>
    <message>
        <source>Ctrl+Alt+Del</source>
        <translation>Ctrl+Alt+Supr</translation>
    </message>
    <message>
        <source>Send Keys</source>
        <translation>Enviar teclas</translation>
    </message>
    <message>
        <source>Auto (match window)</source>
        <translation>Automática (según la ventana)</translation>
    </message>
    <message>
        <source>Native</source>
        <translation>Nativa</translation>
    </message>
    <message>
        <source>Encode Resolution</source>
        <translation>Resolución de codificación</translation>
    </message>
    <message>
        <source>Fullscreen  (F11)</source>
        <translation>Pantalla completa  (F11)</translation>
    </message>
    <message>
        <source>Disconnect  (Ctrl+Shift+D)</source>
        <translation>Desconectar  (Ctrl+Mayús+D)</translation>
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
        <translation>Yo</translation>
    </message>
    <message>
        <source>Kivanto</source>
        <translation>Kivanto</translation>
    </message>
    <message>
        <source>Update available: v%1</source>
        <translation>Actualización disponible: v%1</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>Actualizar ahora</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Descargando...</translation>
    </message>
    <message>
        <source>Update Downloaded</source>
        <translation>Actualización descargada</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>Descargando... %1%</translation>
    </message>
    <message>
        <source>Update Failed</source>
        <translation>Error en la actualización</translation>
    </message>
    <message>
        <source>The new version has been downloaded to:

%1

Replace your existing %2 with this file and relaunch Kivanto to apply the update.</source>
        <translation>La nueva versión se ha descargado en:

%1

Sustituya su archivo %2 actual por este archivo y vuelva a iniciar Kivanto para aplicar la actualización.</translation>
    </message>
    <message>
        <source>Sending logs...</source>
        <translation>Enviando registros...</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Buscando actualizaciones...</translation>
    </message>
    <message>
        <source>Chat (!)  (Ctrl+Shift+C)</source>
        <translation>Chat (!)  (Ctrl+Mayús+C)</translation>
    </message>
</context>
<context>
    <name>kivanto::ServiceIpcClient</name>
    <message>
        <source>Failed to start screen capture in the user session (portal denied or X11 unavailable).</source>
        <translation>No se pudo iniciar la captura de pantalla en la sesión del usuario (el portal la denegó o X11 no está disponible).</translation>
    </message>
    <message>
        <source>The server cannot be reached, so the session could not be started. Check the network connection and try again.</source>
        <translation>No se puede contactar con el servidor, por lo que no se pudo iniciar la sesión. Compruebe la conexión de red e inténtelo de nuevo.</translation>
    </message>
</context>
<context>
    <name>kivanto::SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation>Configuración</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Pantalla</translation>
    </message>
    <message>
        <source>System default</source>
        <translation>Predeterminado del sistema</translation>
    </message>
    <message>
        <source>Application language. Requires restart to take effect.</source>
        <translation>Idioma de la aplicación. Se aplica tras reiniciar.</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>Idioma:</translation>
    </message>
    <message>
        <source>Optimize Quality</source>
        <translation>Optimizar calidad</translation>
    </message>
    <message>
        <source>Optimize Speed</source>
        <translation>Optimizar velocidad</translation>
    </message>
    <message>
        <source>Quality: %1 fps, sharp image, higher bandwidth.</source>
        <translation>Calidad: %1 fps, imagen nítida, más ancho de banda.</translation>
    </message>
    <message>
        <source>Speed: %1 fps, lower bandwidth and CPU usage.</source>
        <translation>Velocidad: %1 fps, menos ancho de banda y uso de CPU.</translation>
    </message>
    <message>
        <source>Display mode:</source>
        <translation>Modo de visualización:</translation>
    </message>
    <message>
        <source>Select which monitor to share when someone connects to this device.</source>
        <translation>Seleccione el monitor que se compartirá cuando alguien se conecte a este dispositivo.</translation>
    </message>
    <message>
        <source>Capture monitor:</source>
        <translation>Monitor de captura:</translation>
    </message>
    <message>
        <source>Enable clipboard sharing</source>
        <translation>Compartir el portapapeles</translation>
    </message>
    <message>
        <source>Synchronise clipboard content between the local and remote machines.</source>
        <translation>Sincronizar el contenido del portapapeles entre el equipo local y el remoto.</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Red</translation>
    </message>
    <message>
        <source>Auto-reconnect on disconnect</source>
        <translation>Reconectar automáticamente al desconectarse</translation>
    </message>
    <message>
        <source>Automatically attempt to re-establish the connection after an unexpected disconnect.</source>
        <translation>Intentar restablecer automáticamente la conexión tras una desconexión inesperada.</translation>
    </message>
    <message>
        <source>Maximum number of consecutive reconnection attempts before giving up.</source>
        <translation>Número máximo de intentos de reconexión consecutivos antes de desistir.</translation>
    </message>
    <message>
        <source>Max reconnect attempts:</source>
        <translation>Máx. intentos de reconexión:</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Avanzado</translation>
    </message>
    <message>
        <source>Unattended access</source>
        <translation>Acceso desatendido</translation>
    </message>
    <message>
        <source>Allow incoming connections while no one is at this computer.</source>
        <translation>Permitir conexiones entrantes mientras no haya nadie delante de este equipo.</translation>
    </message>
    <message>
        <source>A user must be logged in to the desktop: without one, connections are declined.</source>
        <translation>Debe haber un usuario con la sesión iniciada en el escritorio: si no, las conexiones se rechazan.</translation>
    </message>
    <message>
        <source>Minimize to tray on close</source>
        <translation>Minimizar en la bandeja al cerrar</translation>
    </message>
    <message>
        <source>Keep the application running in the system tray when the window is closed.</source>
        <translation>Mantener la aplicación en ejecución en la bandeja del sistema al cerrar la ventana.</translation>
    </message>
    <message>
        <source>Language Changed</source>
        <translation>Idioma cambiado</translation>
    </message>
    <message>
        <source>Please restart the application to apply the new language.</source>
        <translation>Reinicie la aplicación para aplicar el nuevo idioma.</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Iniciar al iniciar sesión</translation>
    </message>
    <message>
        <source>Automatically start Kivanto when you log in.</source>
        <translation>Iniciar Kivanto automáticamente al iniciar sesión.</translation>
    </message>
</context>
<context>
    <name>kivanto::SystemTrayIcon</name>
    <message>
        <source>Show</source>
        <translation>Mostrar</translation>
    </message>
    <message>
        <source>Status: Disconnected</source>
        <translation>Estado: Desconectado</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Desconectar</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Buscar actualizaciones</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Salir</translation>
    </message>
    <message>
        <source>Incoming Connection</source>
        <translation>Conexión entrante</translation>
    </message>
    <message>
        <source>Client %1 is requesting a remote connection.</source>
        <translation>El cliente %1 solicita una conexión remota.</translation>
    </message>
</context>
<context>
    <name>kivanto::UpdateService</name>
    <message>
        <source>Update aborted: missing signature.</source>
        <translation>Actualización cancelada: falta la firma.</translation>
    </message>
    <message>
        <source>Update aborted: signature verification failed.</source>
        <translation>Actualización cancelada: la verificación de la firma ha fallado.</translation>
    </message>
    <message>
        <source>Update aborted: the file is too large.</source>
        <translation>Actualización cancelada: el archivo es demasiado grande.</translation>
    </message>
    <message>
        <source>Downloaded file is too small — update aborted.</source>
        <translation>El archivo descargado es demasiado pequeño — actualización cancelada.</translation>
    </message>
    <message>
        <source>Update aborted: integrity check failed.</source>
        <translation>Actualización cancelada: la comprobación de integridad ha fallado.</translation>
    </message>
    <message>
        <source>Cannot write to %1.</source>
        <translation>No se puede escribir en %1.</translation>
    </message>
</context>
</TS>
