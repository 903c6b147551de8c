#include "network/backend/StunBindingResponse.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// Any datagram a STUN server (or anyone else) sends to the NAT probe's socket.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exact-size copy, so that a read one byte past the datagram is an error the sanitizer reports.
    const std::unique_ptr<char[]> datagram(new char[size == 0 ? 1 : size]);
    if (size > 0) {
        std::memcpy(datagram.get(), data, size);
    }
    const auto response =
        kivanto::StunBindingResponse::parse(QByteArrayView(datagram.get(), static_cast<qsizetype>(size)));
    if (response && (response->transactionId.size() != kivanto::StunTransactionIdBytes || size < 32)) {
        std::abort();
    }
    if (response) {
        (void)response->mappedIp();
    }
    return 0;
}
