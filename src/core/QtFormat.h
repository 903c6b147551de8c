/*
 * Formatters for QByteArray, QString and QUrl, chained so that each converts to the next simpler
 * type and the chain ends at std::string_view. The format specs that string_view accepts work for
 * these types too.
 */
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <fmt/format.h>

#include <string_view>

// Lets Qt's text types stand directly as arguments of log lines.

template <>
struct fmt::formatter<QByteArray> : fmt::formatter<std::string_view> {
    // The size is passed along, so embedded zero bytes are kept instead of ending the text.
    auto format(const QByteArray& bytes, fmt::format_context& ctx) const
    {
        return fmt::formatter<std::string_view>::format(
            std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), ctx);
    }
};

template <>
struct fmt::formatter<QString> : fmt::formatter<QByteArray> {
    auto format(const QString& text, fmt::format_context& ctx) const
    {
        return fmt::formatter<QByteArray>::format(text.toUtf8(), ctx);
    }
};

template <>
struct fmt::formatter<QUrl> : fmt::formatter<QString> {
    auto format(const QUrl& url, fmt::format_context& ctx) const
    {
        return fmt::formatter<QString>::format(url.toString(), ctx);
    }
};
