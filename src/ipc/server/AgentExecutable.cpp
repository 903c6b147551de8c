/*
 * Checks a connecting process's exe link text for the client's path or file name.
 */
#include "ipc/server/AgentExecutable.h"

namespace kivanto {

bool isAgentExecutable(std::string_view linkText)
{
    constexpr std::string_view DeletedSuffix = " (deleted)";
    constexpr std::string_view ClientName = "KivantoClient";
    std::string_view path = linkText;
    // The strict > keeps a link that is only " (deleted)" whole, so it is compared unchanged.
    if (path.size() > DeletedSuffix.size() && path.ends_with(DeletedSuffix)) {
        path.remove_suffix(DeletedSuffix.size());
    }
    if (path == "/usr/bin/KivantoClient" || path == "/usr/local/bin/KivantoClient") {
        return true;
    }
    const std::size_t slash = path.rfind('/');
    // With no slash the whole text is compared, so a bare "KivantoClient" also matches.
    return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == ClientName;
}

} // namespace kivanto
