// Feeds arbitrary file-transfer messages to a service in the Master role, which serves nothing, with a
// download of its own under way, and checks that every message it sends back is one of the two refusals.
//
// Input: a sequence of [n low][n high][n bytes] messages; a length past the end takes the rest.

#include "session/FileTransferService.h"
#include "session/FileTransferWire.h"

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using kivanto::FileTransferService;

bool isRefusal(const std::vector<std::uint8_t>& message)
{
    if (message.empty() || message[0] != FileTransferService::SUB_FILE_ERROR) {
        return false;
    }
    std::size_t offset = 0;
    const std::string text = kivanto::readString(message.data() + 1, message.size() - 1, offset);
    return offset == message.size() - 1
           && (text == "Access denied: invalid path" || text == "Access denied: invalid upload path");
}

QTemporaryDir& workDir()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kivanto-fuzz-XXXXXX"));
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    spdlog::set_level(spdlog::level::off);
    bool answering = false; // past the service's own download request
    FileTransferService service([&answering](const std::vector<std::uint8_t>& message) {
        if (answering && !isRefusal(message)) {
            std::abort();
        }
        return FileTransferService::Delivery::Sent;
    });
    service.setRole(FileTransferService::Role::Master);
    service.setDesktopUser(::geteuid());
    service.requestFileDownload(QStringLiteral("/remote/file"), workDir().filePath(QStringLiteral("download")));
    answering = true;

    std::size_t position = 0;
    while (position + 2 <= size) {
        std::size_t length = data[position] | (std::size_t(data[position + 1]) << 8);
        position += 2;
        length = std::min(length, size - position);
        service.handleIncomingMessage(data + position, length);
        position += length;
    }
    return 0;
}
