#include "shm/SharedSegment.h"

#include "core/CHandle.h"
#include "core/DescriptorIo.h"
#include "core/Limits.h"
#include "shm/SlotAtomics.h"

#include <spdlog/spdlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Where the C library keeps the objects: "/name" is the file "name" in it.
constexpr const char* ObjectDirectory = "/dev/shm";

using DirectoryStream = CHandle<DIR, ::closedir>;

UniqueFd openSubdirectory(int parent, const char* name)
{
    return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Entries removed and levels walked before a tree is given up: far more than /dev/shm can hold, so only a tree
// someone keeps filling while it is removed reaches it.
constexpr std::uint64_t MaxTreeSteps = std::uint64_t{1} << 22;

// Unlinks every entry of `directory` but the directories, and removes the empty ones; the first one that is
// not empty goes to `nonEmpty`. False when an entry cannot be removed, or when `steps`, raised by one for each
// entry, reaches MaxTreeSteps.
bool removeEntries(int directory, std::string& nonEmpty, std::uint64_t& steps)
{
    nonEmpty.clear();
    // A fresh opening of its own: the stream reads from the start and closes it.
    UniqueFd own(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const DirectoryStream stream(own ? ::fdopendir(own.get()) : nullptr);
    if (!stream) {
        return false;
    }
    static_cast<void>(own.release());
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (++steps >= MaxTreeSteps) {
            return false;
        }
        if (::unlinkat(directory, entry->d_name, 0) == 0 || errno == ENOENT) {
            continue;
        }
        if (errno != EISDIR) {
            return false;
        }
        if (::unlinkat(directory, entry->d_name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
            continue;
        }
        if (errno != ENOTEMPTY && errno != EEXIST) {
            return false;
        }
        nonEmpty = entry->d_name;
        return true;
    }
    return true;
}

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(int fd)
{
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    return Identity{info.st_dev, info.st_ino};
}

// Empties and removes the directory `leaf` of `top`, whatever its depth, holding one level open at a time
// (and two while it moves between them): a tree deeper than the descriptors this process may hold goes too.
// Levels are entered without following a link; the way back up is "..", checked against the level that was
// entered, so a level moved elsewhere meanwhile stops the removal instead of leading it out of the tree.
bool removeTree(int top, const char* leaf)
{
    struct Level {
        std::string name; // in the level above
        Identity identity;
    };
    std::vector<Level> levels; // the path from `leaf` down to the open level: names, never descriptors
    UniqueFd current = openSubdirectory(top, leaf);
    const std::optional<Identity> root = identityOf(current.get());
    if (!root) {
        return false;
    }
    levels.push_back({leaf, *root});
    std::string nonEmpty;
    for (std::uint64_t steps = 0; ++steps < MaxTreeSteps;) {
        if (!removeEntries(current.get(), nonEmpty, steps)) {
            return false;
        }
        if (!nonEmpty.empty()) {
            UniqueFd below = openSubdirectory(current.get(), nonEmpty.c_str());
            const std::optional<Identity> entered = identityOf(below.get());
            if (!entered) {
                if (errno == ENOENT) {
                    continue; // gone meanwhile
                }
                return false;
            }
            levels.push_back({nonEmpty, *entered});
            current = std::move(below);
            continue;
        }
        if (levels.size() == 1) {
            if (::unlinkat(top, leaf, AT_REMOVEDIR) == 0 || errno == ENOENT) {
                return true;
            }
            if (errno != ENOTEMPTY && errno != EEXIST) {
                return false;
            }
            // Filled again meanwhile, or another tree put under the name: whatever is there now.
            current = openSubdirectory(top, leaf);
            const std::optional<Identity> now = identityOf(current.get());
            if (!now) {
                return errno == ENOENT;
            }
            levels.front().identity = *now;
            continue;
        }
        UniqueFd above(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (identityOf(above.get()) != levels[levels.size() - 2].identity) {
            return false; // moved out of the tree
        }
        if (::unlinkat(above.get(), levels.back().name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT
            && errno != ENOTEMPTY && errno != EEXIST) {
            return false;
        }
        // Filled again meanwhile: the level above finds it once more.
        levels.pop_back();
        current = std::move(above);
    }
    return false;
}

// Frees the name whatever is under it, a link, a fifo or a directory tree of another user included;
// shm_unlink cannot remove a directory, which would keep the name taken for good. Nothing is followed.
void removeName(const std::string& name)
{
    if (name.size() < 2 || name.front() != '/' || name.find('/', 1) != std::string::npos || name == "/."
        || name == "/..") {
        return; // not a name shm_open takes
    }
    const UniqueFd objects(::open(ObjectDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const char* leaf = name.c_str() + 1;
    if (!objects || ::unlinkat(objects.get(), leaf, 0) == 0 || errno != EISDIR) {
        return;
    }
    removeTree(objects.get(), leaf);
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
    // Someone else's object, or anything else under the name: take the name back. When the removal fails the
    // second exclusive create fails and reports why.
    removeName(name);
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
    // Readers of a reused object may still hold its last counter: the writes through this object go on from it.
    std::uint64_t previousCounter = 0;
    if (!readFullyAt(created.get(), kind.counterOffset, &previousCounter, sizeof previousCounter)) {
        previousCounter = 0; // a new object, or one too small for a header
    }
    // A reused object keeps its old payload bytes; the zeroed header (counter 0) says there is no slot.
    const std::array<std::uint8_t, SegmentHeaderBytes> zeros{};
    const std::size_t headerBytes = std::min<std::size_t>(size, zeros.size());
    if (!writeFullyAt(created.get(), 0, zeros.data(), headerBytes)) {
        spdlog::error("{}::create: writing the header failed: {}", kind.className, std::strerror(errno));
        created.reset();
        ::shm_unlink(name.c_str());
        return false;
    }
    fd = std::move(created);
    segmentName = name;
    creator = true;
    writableOpen = false;
    writeFailing = false;
    sizeAtCreation = size;
    writeCounter = previousCounter;
    spdlog::info("{}: created '{}' ({} bytes)", kind.className, name, size);
    return true;
}

bool SharedSegment::open(const std::string& name, std::optional<uid_t> expectedOwner, SegmentAccess access)
{
    close();
    const bool mapped = access == SegmentAccess::Mapping;
    const bool writable = kind.openWritable && access != SegmentAccess::Descriptor;
    UniqueFd opened(::shm_open(name.c_str(), writable ? O_RDWR : O_RDONLY, 0));
    if (!opened) {
        spdlog::error("{}::open: shm_open('{}') failed: {}", kind.className, name, std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) {
        spdlog::error("{}::open: fstat failed: {}", kind.className, std::strerror(errno));
        return false;
    }
    // Checked on the descriptor that is used below, so a swap of the name after the open changes nothing.
    if (expectedOwner && info.st_uid != *expectedOwner) {
        spdlog::error("{}::open: '{}' is owned by uid {}, not {}; not {}", kind.className, name, info.st_uid,
                      *expectedOwner, mapped ? "mapped" : "read");
        return false;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (mapped) {
        const int protection = kind.openWritable ? PROT_READ | PROT_WRITE : PROT_READ;
        MappedRegion region(::mmap(nullptr, size, protection, MAP_SHARED, opened.get(), 0), size);
        if (!region) {
            spdlog::error("{}::open: mmap failed: {}", kind.className, std::strerror(errno));
            return false;
        }
        mapping = std::move(region);
    }
    fd = std::move(opened);
    segmentName = name;
    creator = false;
    writableOpen = writable && !mapped;
    sizeAtCreation = writableOpen ? size : 0;
    writeCounter = 0;
    writeFailing = false;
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
    writableOpen = false;
    writeFailing = false;
    segmentName.clear();
    writeCounter = 0;
    sizeAtCreation = 0;
}

std::uint64_t SharedSegment::nextCounter()
{
    std::uint64_t inSegment = 0;
    if (const std::uint8_t* base = address();
        base != nullptr && mappedSize() >= kind.counterOffset + sizeof inSegment) {
        inSegment =
            slot::load(*reinterpret_cast<const std::uint64_t*>(base + kind.counterOffset), std::memory_order_acquire);
    } else if (!readAt(kind.counterOffset, &inSegment, sizeof inSegment)) {
        inSegment = 0; // closed, or someone shrank the object
    }
    // 0 says "no slot": past the top the count starts again at 1.
    writeCounter = std::max(writeCounter, inSegment) + 1;
    if (writeCounter == 0) {
        writeCounter = 1;
    }
    return writeCounter;
}

bool SharedSegment::readAt(std::uint64_t offset, void* into, std::size_t length) const
{
    return readFullyAt(fd.get(), offset, into, length);
}

namespace {

// The writers' rule through the descriptor, with `writePayload` (object) writing the bytes behind the header.
template <typename WritePayload>
bool writeSlotThrough(int object, const void* header, std::size_t counterOffset, WritePayload writePayload)
{
    constexpr std::size_t CounterBytes = 8;
    const auto* fields = static_cast<const std::uint8_t*>(header);
    const std::uint64_t zero = 0;
    const std::size_t afterCounter = counterOffset + CounterBytes;
    // Each step is one write of its own, in this order: a copy that overlaps any of them sees the counter
    // change. A write past the object's end (someone shrank it) grows it again; nothing here faults.
    return writeFullyAt(object, counterOffset, &zero, CounterBytes) && writePayload(object)
           && writeFullyAt(object, 0, fields, counterOffset)
           && writeFullyAt(object, afterCounter, fields + afterCounter, SegmentHeaderBytes - afterCounter)
           && writeFullyAt(object, counterOffset, fields + counterOffset, CounterBytes);
}

} // namespace

bool SharedSegment::noteWrite(bool written)
{
    if (!written && !writeFailing) {
        spdlog::warn("{}: writing the slot failed: {}", kind.className, std::strerror(errno));
    }
    writeFailing = !written;
    return written;
}

bool SharedSegment::writeSlot(const void* header, std::size_t counterOffset, const std::uint8_t* payload,
                              std::size_t size)
{
    return noteWrite(writeSlotThrough(fd.get(), header, counterOffset, [&](int object) {
        return size == 0 || writeFullyAt(object, SegmentHeaderBytes, payload, size);
    }));
}

bool SharedSegment::writeSlot(const void* header, std::size_t counterOffset,
                              std::span<const std::span<const std::uint8_t>> pieces)
{
    return noteWrite(writeSlotThrough(fd.get(), header, counterOffset, [&](int object) {
        std::uint64_t offset = SegmentHeaderBytes;
        for (const std::span<const std::uint8_t> piece : pieces) {
            if (!piece.empty() && !writeFullyAt(object, offset, piece.data(), piece.size())) {
                return false;
            }
            offset += piece.size();
        }
        return true;
    }));
}

} // namespace kivanto
