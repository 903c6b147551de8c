#include "network/backend/StunBindingResponse.h"

namespace kivanto {

namespace {

constexpr quint16 BindingSuccessResponse = 0x0101;
constexpr quint16 MappedAddress = 0x0001;
constexpr quint16 XorMappedAddress = 0x0020;
constexpr quint8 FamilyIpv4 = 0x01;
constexpr quint64 AttributeHeaderBytes = 4;
constexpr quint64 Ipv4AddressValueBytes = 8; // reserved, family, port, address

quint16 readU16(QByteArrayView bytes, quint64 offset)
{
    return static_cast<quint16>((static_cast<quint8>(bytes[offset]) << 8) | static_cast<quint8>(bytes[offset + 1]));
}

quint32 readU32(QByteArrayView bytes, quint64 offset)
{
    return (quint32(readU16(bytes, offset)) << 16) | readU16(bytes, offset + 2);
}

} // namespace

QString StunBindingResponse::mappedIp() const
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(mappedAddress >> 24)
        .arg((mappedAddress >> 16) & 0xFF)
        .arg((mappedAddress >> 8) & 0xFF)
        .arg(mappedAddress & 0xFF);
}

std::optional<StunBindingResponse> StunBindingResponse::parse(QByteArrayView datagram)
{
    // Offsets and ends are kept in 64 bits, so no length the peer writes can wrap them.
    const quint64 size = static_cast<quint64>(datagram.size());
    if (size < StunHeaderBytes + AttributeHeaderBytes || readU16(datagram, 0) != BindingSuccessResponse) {
        return std::nullopt;
    }
    const quint64 messageLength = readU16(datagram, 2);
    if (messageLength < AttributeHeaderBytes) {
        return std::nullopt;
    }
    const quint64 messageEnd = StunHeaderBytes + messageLength;

    // RFC 5389 section 15: each attribute is type, length and a value padded to a multiple of 4 bytes.
    for (quint64 offset = StunHeaderBytes;
         offset + AttributeHeaderBytes <= messageEnd && offset + AttributeHeaderBytes <= size;) {
        const quint16 type = readU16(datagram, offset);
        const quint64 length = readU16(datagram, offset + 2);
        const quint64 value = offset + AttributeHeaderBytes;
        if ((type == XorMappedAddress || type == MappedAddress) && length >= Ipv4AddressValueBytes
            && value + Ipv4AddressValueBytes <= size && static_cast<quint8>(datagram[value + 1]) == FamilyIpv4) {
            StunBindingResponse response;
            response.magicCookie = readU32(datagram, 4);
            response.transactionId = datagram.sliced(8, StunTransactionIdBytes).toByteArray();
            response.mappedPort = readU16(datagram, value + 2);
            response.mappedAddress = readU32(datagram, value + 4);
            if (type == XorMappedAddress) {
                // RFC 5389 section 15.2: the port is XORed with the cookie's top half, the address with all of it.
                response.mappedPort ^= static_cast<quint16>(StunMagicCookie >> 16);
                response.mappedAddress ^= StunMagicCookie;
            }
            return response;
        }
        offset = value + ((length + 3) & ~quint64(3));
    }
    return std::nullopt;
}

} // namespace kivanto
