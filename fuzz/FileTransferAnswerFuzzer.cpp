// Checks readString and the requesting side's listing answer against plain readings of the format, and feeds
// the input as a run of download answers, chunks and done messages, checking what the signals may say.
//
// Input: the bytes themselves are read as strings and as a listing body; then as a sequence of
// [sub-type][n low][n high][n bytes] messages for a download under way.

#include "session/FileTransferService.h"
#include "session/FileTransferWire.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kivanto::FileEntry;
using kivanto::FileTransferService;

void check(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

std::uint64_t le(const std::uint8_t* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = value * 256 + at[i];
    }
    return value;
}

// The string rule written out plainly.
std::string plainString(const std::uint8_t* data, std::size_t size, std::size_t& offset)
{
    if (offset + 4 > size) {
        return {};
    }
    const std::uint64_t length = le(data + offset, 4);
    offset += 4;
    if (offset + length > size) {
        return {};
    }
    std::string text(reinterpret_cast<const char*>(data) + offset, length);
    offset += length;
    return text;
}

// The listing answer written out plainly; false when it is dropped.
bool plainListing(const std::uint8_t* data, std::size_t size, QString& path, QList<FileEntry>& entries)
{
    std::size_t at = 0;
    path = QString::fromStdString(plainString(data, size, at));
    if (at + 4 > size) {
        return false;
    }
    const std::uint64_t count = le(data + at, 4);
    at += 4;
    for (std::uint64_t i = 0; i < count && at < size; ++i) {
        const bool isDir = data[at] != 0;
        at += 1;
        if (at + 8 > size) {
            break;
        }
        const std::uint64_t entrySize = le(data + at, 8);
        at += 8;
        entries.append({QString::fromStdString(plainString(data, size, at)), isDir, entrySize});
    }
    return true;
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

    for (std::size_t start = 0; start <= size; ++start) {
        std::size_t got = start;
        std::size_t expected = start;
        const std::string text = kivanto::readString(data, size, got);
        const std::string plain = plainString(data, size, expected);
        check(text == plain && got == expected);
    }

    FileTransferService service([](const std::vector<std::uint8_t>&) { return FileTransferService::Delivery::Sent; });
    service.setDesktopUser(::geteuid());

    int listings = 0;
    QString listedPath;
    QList<FileEntry> listed;
    QObject::connect(&service, &FileTransferService::directoryListed,
                     [&](const QString& path, const QList<FileEntry>& entries) {
                         ++listings;
                         listedPath = path;
                         listed = entries;
                     });
    std::vector<std::uint8_t> listing{FileTransferService::SUB_LIST_DIR_RESPONSE};
    listing.insert(listing.end(), data, data + size);
    service.handleIncomingMessage(listing.data(), listing.size());
    QString path;
    QList<FileEntry> entries;
    const bool kept = plainListing(data, size, path, entries);
    check(listings == (kept ? 1 : 0));
    check(!kept || (listedPath == path && listed == entries));

    // A download under way: progress stays below 100 until the file is written, and the file is written only
    // after an accepted answer.
    const QString local = workDir().filePath(QStringLiteral("download"));
    QFile::remove(local);
    service.requestFileDownload(QStringLiteral("/remote/file"), local);
    bool accepted = false;
    bool complete = false;
    int lastPercent = -1;
    QObject::connect(&service, &FileTransferService::fileDownloadProgress, [&](const QString&, int percent) {
        check(percent >= 0 && percent <= 100 && !complete);
        lastPercent = percent;
    });
    QObject::connect(&service, &FileTransferService::fileDownloadComplete, [&](const QString& written) {
        check(written == local && lastPercent == 100 && accepted && !complete);
        check(QFileInfo(local).size() <= qint64(size));
        complete = true;
    });
    std::size_t position = 0;
    while (position + 3 <= size && !complete) {
        static constexpr std::uint8_t Kinds[] = {
            FileTransferService::SUB_FILE_DOWNLOAD_RESPONSE, FileTransferService::SUB_FILE_DOWNLOAD_CHUNK,
            FileTransferService::SUB_FILE_DOWNLOAD_DONE, FileTransferService::SUB_FILE_ERROR};
        std::vector<std::uint8_t> message{Kinds[data[position] % 4]};
        std::size_t length = data[position + 1] | (std::size_t(data[position + 2]) << 8);
        position += 3;
        length = std::min(length, size - position);
        message.insert(message.end(), data + position, data + position + length);
        position += length;
        if (message[0] == FileTransferService::SUB_FILE_DOWNLOAD_RESPONSE && length >= 9 && message[1] == 0
            && le(message.data() + 2, 8) <= FileTransferService::MaxFileBytes) {
            accepted = true;
        }
        service.handleIncomingMessage(message.data(), message.size());
    }
    if (!complete) {
        check(!QFileInfo::exists(local));
    }
    return 0;
}
