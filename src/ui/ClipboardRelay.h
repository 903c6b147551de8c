#pragma once

#include <QObject>
#include <QString>

namespace kivanto {

class ServiceIpcClient;
class SettingsController;

// This desktop's clipboard for the session in the service, which has none. While a session is Connected and
// clipboard sharing is on, every change of the clipboard goes to the service with the text it holds then
// (CLIPBOARD_CHANGED); the partner's text the service sends (SET_CLIPBOARD) is put on the clipboard. Setting it is
// a change like any other and goes back to the service, whose clipboard sharing knows it for its own. Only the
// standard clipboard counts, never the selection; no text is logged. GUI thread.
class ClipboardRelay : public QObject {
    Q_OBJECT

public:
    // Neither is owned; both outlive the relay.
    ClipboardRelay(ServiceIpcClient* client, SettingsController* settings, QObject* parent = nullptr);

private:
    void onClipboardChanged();
    void onTextReceived(const QString& text);

    ServiceIpcClient* client;
    SettingsController* settings;
};

} // namespace kivanto
