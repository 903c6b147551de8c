/*
 * Holds one mmap result. reset unmaps it with the stored length and clears both fields in the same
 * step.
 */
#include "core/MappedRegion.h"

#include <sys/mman.h>

namespace kivanto {

MappedRegion::MappedRegion(void* mapped, std::size_t size) noexcept
{
    if (mapped != MAP_FAILED && mapped != nullptr) {
        address = mapped;
        length = size;
    }
}

void MappedRegion::reset() noexcept
{
    if (address != nullptr)
        ::munmap(std::exchange(address, nullptr), std::exchange(length, 0));
}

} // namespace kivanto
