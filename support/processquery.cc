// Process queries through kill(2)'s existence probe.
#include "support/processquery.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

int ProcessId() { return int(::getpid()); }

bool ProcessExists(int pid) {
    // 0 and negative ids address groups of processes, never one process.
    if (pid <= 0) return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}
