/*
 * Serves as the session's clipboard by relaying through the IPC server. Reads return the text the
 * client last reported, writes become SET_CLIPBOARD messages, and the size check measures text as
 * the link counts it.
 */
#include "ipc/server/AgentClipboard.h"

#include "ipc/protocol/IpcClipboardText.h"
#include "ipc/protocol/IpcMessageType.h"
#include "ipc/server/ServiceIpcServer.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kivanto {

AgentClipboard::AgentClipboard(ServiceIpcServer& server)
    : server(server)
{
}

std::optional<QString> AgentClipboard::text() const
{
    return current;
}

bool AgentClipboard::setText(const QString& text)
{
    if (!server.hasConnectedAgent()) {
        return false;
    }
    // True only means the message was handed to sendToAgent; current changes only when the client
    // reports the new text back.
    server.sendToAgent({{"type", ipc::message::SetClipboard}, {"text", text.toStdString()}});
    return true;
}

std::optional<IClipboard::Oversize> AgentClipboard::oversize(const QByteArray& utf8) const
{
    const std::uint64_t size = ipcClipboardTextBytes(std::string_view(utf8.constData(), std::size_t(utf8.size())));
    if (size <= MaxIpcClipboardTextBytes) {
        return std::nullopt;
    }
    // Both sizes go back so the caller can tell how far over the text is, e.g. a count of 5000
    // against the limit gives {5000, limit}.
    return Oversize{qsizetype(size), qsizetype(MaxIpcClipboardTextBytes)};
}

void AgentClipboard::onAgentClipboardChanged(const QString& text)
{
    current = text;
    emit changed();
}

void AgentClipboard::forget()
{
    current.reset();
}

} // namespace kivanto
