/*
 * Helpers shared by the server side: case-insensitive header lookup, lenient JSON parsing of
 * request bodies, JSON responses with a "detail" form, and the reason phrases HttpConnection
 * writes into status lines.
 */
#include "backend/HttpMessage.h"

namespace kivanto::test {

// The first matching header wins; a missing one gives an empty array, indistinguishable from an
// empty value, which is why hasHeader exists.
QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

bool HttpRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

nlohmann::json HttpRequest::json() const
{
    if (body.isEmpty()) {
        return nullptr;
    }
    // With exceptions off a parse error yields a discarded value instead of throwing; it becomes
    // null, so "{" and an empty body both read as null.
    nlohmann::json parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

HttpResponse HttpResponse::json(int status, const nlohmann::json& body)
{
    HttpResponse response;
    response.status = status;
    // Compact output without ASCII escaping; invalid UTF-8 is replaced with U+FFFD instead of
    // throwing.
    response.body = QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return response;
}

HttpResponse HttpResponse::detail(int status, const QString& text)
{
    return json(status, {{"detail", text.toStdString()}});
}

std::optional<QString> stringMember(const nlohmann::json& body, const char* name)
{
    if (!body.is_object()) {
        return std::nullopt;
    }
    const auto it = body.find(name);
    // A member of another type counts as absent, e.g. {"id": 5} gives nullopt for "id".
    if (it == body.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get_ref<const std::string&>());
}

QByteArray reasonPhrase(int status)
{
    // clang-format off
    switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Unlisted codes still get a phrase so the status line stays well formed, e.g. "HTTP/1.1 418
    // Status".
    default: return "Status";
    }
    // clang-format on
}

} // namespace kivanto::test
