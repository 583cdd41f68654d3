// ScopedEnv: sets or removes environment variables for one test and puts every one back as it
// was when the object dies. For tests only; the environment is process-wide, so one test at a time.
#pragma once

#include <map>
#include <optional>
#include <string>

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();
    // nullopt removes the variable.
    void Set(const std::string& name, std::optional<std::string> value);

private:
    std::map<std::string, std::optional<std::string>> saved;
};
