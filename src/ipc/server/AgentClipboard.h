#pragma once

#include "session/IClipboard.h"

#include <optional>

namespace kivanto {

class ServiceIpcServer;

// The admitted desktop client's clipboard, for the session engine of the service, which has none of its own. The
// client reports each change of its desktop's clipboard (CLIPBOARD_CHANGED with the text) and sets the text it is
// sent (SET_CLIPBOARD), which its desktop then reports back as a change. Without a client there is no text and
// nothing can be set. A text goes in one message of the link, so more than the link carries is too large here.
// The text is never logged. Main thread.
class AgentClipboard : public IClipboard {
    Q_OBJECT

public:
    // `server` sends the messages and outlives this object.
    explicit AgentClipboard(ServiceIpcServer& server);

    std::optional<QString> text() const override;
    bool setText(const QString& text) override;
    std::optional<Oversize> oversize(const QByteArray& utf8) const override;

    // CLIPBOARD_CHANGED: the client's desktop clipboard holds `text` now (empty: no text).
    void onAgentClipboardChanged(const QString& text);
    // The client went: what it reported goes with it.
    void forget();

private:
    ServiceIpcServer& server;
    std::optional<QString> current; // as the client last reported it
};

} // namespace kivanto
