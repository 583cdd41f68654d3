/*
 * Set records a variable's value before its first change only, so after repeated calls the
 * destructor still restores the original, or unsets what was not there.
 */
#include "common/scopedenv.h"

#include <cstdlib>

ScopedEnv::~ScopedEnv() {
    for (auto& [name, old] : saved) {
        if (old) setenv(name.c_str(), old->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

void ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
    if (!saved.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}
