#pragma once

#include <atomic>

namespace kivanto::slot {

// The header fields of a segment live in memory another process writes at any time. Every access goes through
// std::atomic_ref, so each is exactly one load or store of the whole field (never re-fetched, never torn,
// never merged by the compiler), and the counter orders the rest: stored last with release, loaded with
// acquire. On x86-64 each of these is a plain move.

template <typename T>
T load(const T& field, std::memory_order order) noexcept
{
    // atomic_ref needs a non-const referent; the load does not write (the frame segment is mapped read-only).
    return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

template <typename T>
void store(T& field, T value, std::memory_order order) noexcept
{
    std::atomic_ref<T>(field).store(value, order);
}

} // namespace kivanto::slot
