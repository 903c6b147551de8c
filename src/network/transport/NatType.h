#pragma once

namespace kivanto {

// The NAT one side of a session sits behind. Every value below Symmetric allows peer to peer, Unknown
// included.
enum class NatType : int {
    Unknown = 0,
    Open = 1,
    AddressRestricted = 2,
    PortRestricted = 3,
    Symmetric = 4,
};

} // namespace kivanto
