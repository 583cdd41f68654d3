// Questions about processes by id: this process, and whether another one is still there.
// Safe from any thread.
#pragma once

int ProcessId();
// True while a process with the id exists, also one of another user that this one may not signal.
bool ProcessExists(int pid);
