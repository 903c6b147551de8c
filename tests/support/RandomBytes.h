#pragma once

#include <QByteArray>
#include <QRandomGenerator>

#include <vector>

namespace kivanto::test {

// Payload bytes that are the same on every run for the same seed.
inline QByteArray randomBytes(qsizetype size, unsigned seed)
{
    std::vector<quint32> words(std::size_t(size / 4 + 1));
    QRandomGenerator(seed).fillRange(words.data(), qsizetype(words.size()));
    return QByteArray(reinterpret_cast<const char*>(words.data()), size);
}

} // namespace kivanto::test
