#pragma once

#include <memory>

namespace kivanto {

namespace detail {

// Calls the C library's own release function. `Free` may take the handle's pointer type or a void pointer
// (g_free, gst_object_unref); a result it returns (BIO_free's int) is dropped. std::unique_ptr never
// calls a deleter with null.
template <auto Free>
struct CallFree {
    template <typename T>
    void operator()(T* handle) const noexcept
    {
        static_cast<void>(Free(handle));
    }
};

} // namespace detail

// Owns one C handle and releases it exactly once with the function the library pairs with its constructor:
//     using BioPtr = CHandle<BIO, BIO_free_all>;
//     const BioPtr bio(BIO_new(BIO_s_mem()));
// A header that must not include the C library's header declares a private static release function and
// defines it in the .cpp (see EcdhKeyExchange).
template <typename T, auto Free>
using CHandle = std::unique_ptr<T, detail::CallFree<Free>>;

} // namespace kivanto
