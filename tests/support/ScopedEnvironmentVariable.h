#pragma once

#include <QByteArray>

#include <optional>

namespace kivanto::test {

// Sets one environment variable of the test process and puts back what was there (or its absence) when it
// goes. Children started meanwhile inherit the value.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const char* name, const QByteArray& value)
        : name(name)
        , previous(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt)
    {
        qputenv(name, value);
    }
    ~ScopedEnvironmentVariable()
    {
        if (previous) {
            qputenv(name, *previous);
        } else {
            qunsetenv(name);
        }
    }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    const char* name;
    std::optional<QByteArray> previous;
};

} // namespace kivanto::test
