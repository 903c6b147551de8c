#include "ipc/shm/SharedSegment.h"

#include "core/Limits.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivanto {

namespace {

// An object left under the name by an earlier run of this same user, which may be used again: the picture of
// one user's desktop must never go into an object someone else made, and can read or write through a mapping
// of their own. The owner is checked on the descriptor that is then used, so a swap of the name in between
// changes nothing.
UniqueFd openOwnObject(const std::string& name)
{
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR, 0));
    if (!fd) {
        return fd;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        return UniqueFd();
    }
    return fd;
}

} // namespace

SharedSegment::SharedSegment(const Kind& kind)
    : kind(kind)
{
}

SharedSegment::~SharedSegment()
{
    close();
}

UniqueFd SharedSegment::createExclusively(const std::string& name) const
{
    UniqueFd created(::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, kind.mode));
    if (created || errno != EEXIST) {
        return created;
    }
    if (UniqueFd own = openOwnObject(name)) {
        return own;
    }
    // Someone else's object, or one that cannot be opened: take the name back. When the removal is refused
    // the second exclusive create fails and reports why.
    ::shm_unlink(name.c_str());
    return UniqueFd(::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, kind.mode));
}

bool SharedSegment::create(const std::string& name, std::size_t size)
{
    close();
    UniqueFd created = createExclusively(name);
    if (!created) {
        spdlog::error("{}::create: shm_open('{}') failed: {}", kind.className, name, std::strerror(errno));
        return false;
    }
    // The mode given to shm_open passed through the umask; without the exact mode the other program's user
    // may be locked out, or others let in.
    if (::fchmod(created.get(), kind.mode) != 0) {
        spdlog::error("{}::create: shm_open('{}') failed: {}", kind.className, name, std::strerror(errno));
        created.reset();
        ::shm_unlink(name.c_str());
        return false;
    }
    if (::ftruncate(created.get(), static_cast<off_t>(size)) != 0) {
        spdlog::error("{}::create: ftruncate failed: {}", kind.className, std::strerror(errno));
        created.reset();
        ::shm_unlink(name.c_str());
        return false;
    }
    MappedRegion mapped(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, created.get(), 0), size);
    if (!mapped) {
        spdlog::error("{}::create: mmap failed: {}", kind.className, std::strerror(errno));
        created.reset();
        ::shm_unlink(name.c_str());
        return false;
    }
    fd = std::move(created);
    mapping = std::move(mapped);
    segmentName = name;
    creator = true;
    writeCounter = 0;
    // A reused object keeps its old payload bytes; the zeroed header (counter 0) says there is no slot.
    std::memset(mapping.data(), 0, std::min<std::size_t>(size, SegmentHeaderBytes));
    spdlog::info("{}: created '{}' ({} bytes)", kind.className, name, size);
    return true;
}

bool SharedSegment::open(const std::string& name, std::optional<uid_t> expectedOwner)
{
    close();
    UniqueFd opened(::shm_open(name.c_str(), kind.openWritable ? O_RDWR : O_RDONLY, 0));
    if (!opened) {
        spdlog::error("{}::open: shm_open('{}') failed: {}", kind.className, name, std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) {
        spdlog::error("{}::open: fstat failed: {}", kind.className, std::strerror(errno));
        return false;
    }
    // Checked on the descriptor that is mapped below, so a swap of the name after the open changes nothing.
    if (expectedOwner && info.st_uid != *expectedOwner) {
        spdlog::error("{}::open: '{}' is owned by uid {}, not {}; not mapped", kind.className, name, info.st_uid,
                      *expectedOwner);
        return false;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    const int protection = kind.openWritable ? PROT_READ | PROT_WRITE : PROT_READ;
    MappedRegion mapped(::mmap(nullptr, size, protection, MAP_SHARED, opened.get(), 0), size);
    if (!mapped) {
        spdlog::error("{}::open: mmap failed: {}", kind.className, std::strerror(errno));
        return false;
    }
    fd = std::move(opened);
    mapping = std::move(mapped);
    segmentName = name;
    creator = false;
    writeCounter = 0;
    spdlog::info("{}: opened '{}' ({} bytes)", kind.className, name, size);
    return true;
}

void SharedSegment::close()
{
    mapping.reset();
    fd.reset();
    if (creator && !segmentName.empty()) {
        ::shm_unlink(segmentName.c_str());
    }
    creator = false;
    segmentName.clear();
    writeCounter = 0;
}

} // namespace kivanto
