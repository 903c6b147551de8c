#include "ipc/protocol/IpcClipboardText.h"

#include "core/JsonFields.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kivanto {

std::uint64_t ipcClipboardTextBytes(std::string_view utf8)
{
    // The writer's own escaping, so the count is what goes out; less its two quotes.
    return compactJson(nlohmann::json(std::string(utf8))).size() - 2;
}

} // namespace kivanto
