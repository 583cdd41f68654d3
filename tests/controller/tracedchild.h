// What the tests share about tracedchild_prog: whether an owner may trace its processes here,
// and the end of the tracers that it recorded.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace traced {

// Without Yama, or with Yama at 0, or at 1 (the program names its tracer), a user may trace
// its own processes.
inline bool OwnerMayTrace()
{
    std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
    int level = 0;
    return !(scope >> level) || level <= 1;
}

// The tracers (or refusals) that the program recorded in `dir`: tracer pid -> traced pid.
inline std::vector<std::pair<int, int>> Recorded(const std::string& dir, const std::string& kind)
{
    std::vector<std::pair<int, int>> out;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name.rfind(kind + ".", 0) != 0)
            continue;
        std::ifstream in(dir + "/" + name);
        int traced = 0;
        in >> traced;
        out.emplace_back(std::atoi(name.c_str() + kind.size() + 1), traced);
    }
    if (d)
        closedir(d);
    return out;
}

// Ends every tracer recorded in `dir` (checked by its program, as a recorded pid may by now
// be another process's), then collects each traced program that is this process's child.
// Returns how many tracers there were.
inline size_t EndTracers(const std::string& dir, const std::string& program)
{
    std::vector<std::pair<int, int>> tracers = Recorded(dir, "tracer");
    for (const auto& [tracer, traced] : tracers) {
        char exe[4096];
        ssize_t n = readlink(("/proc/" + std::to_string(tracer) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n > 0 && std::string(exe, size_t(n)) == program)
            kill(tracer, SIGKILL);
    }
    for (const auto& [tracer, traced] : tracers) {
        if (traced > 1 && waitpid(traced, nullptr, WNOHANG) == 0) {
            kill(traced, SIGKILL);
            waitpid(traced, nullptr, 0);
        }
    }
    return tracers.size();
}

} // namespace traced
