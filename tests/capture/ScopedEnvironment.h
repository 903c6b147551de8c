#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kivanto::test {

// Sets or unsets one environment variable for the lifetime of the object; the old value comes back after.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value)
        : name(std::move(name))
    {
        if (const char* old = std::getenv(this->name.c_str())) {
            previous = old;
        }
        apply(value);
    }
    ~ScopedEnvironment() { apply(previous); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void apply(const std::optional<std::string>& value) const
    {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::string name;
    std::optional<std::string> previous;
};

} // namespace kivanto::test
