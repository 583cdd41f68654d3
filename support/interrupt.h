// InterruptHandlers: the one process-wide owner of SIGINT. Objects that must be
// cleaned up on an interrupt register a callback (the registry owns only its
// nodes, never the data); on SIGINT the callbacks run newest first and the
// process exits with status 255. Any thread may call; never from a callback.
#pragma once

#include <atomic>

class InterruptHandlers {
public:
    using Callback = void (*)(void* data);

    // The static instance installs the handler before main runs.
    InterruptHandlers();
    ~InterruptHandlers();
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;

    // Takes SIGINT; a handler function that was already in charge is left there.
    static void Install();
    static void IgnoreInterrupts();

    static void Add(Callback callback, void* data);
    // Unlinks the first node registered with this data.
    static void Remove(void* data);

    // Sections that must not be cut short: an interrupt is only remembered.
    static void Block();
    static void Unblock();

    static void Disable() { disabled = 1; }
    static void Enable() { disabled = 0; }
    static bool IsDisabled() { return disabled != 0; }
    static bool IsExiting() { return exiting != 0; }
    static bool IsPending() { return pending != 0; }

    static void EnsureLock();

private:
    struct Node;
    class Guard;

    static void OnInterrupt(int sig);
    static void RunCallbacks();

    // The counters and flags are read by the signal handler and by worker
    // threads of a parallel transfer: lock-free atomics serve both.
    static Node* head;
    static std::atomic<int> blockCount;
    static std::atomic<int> disabled;
    static std::atomic<unsigned char> exiting;
    static std::atomic<unsigned char> pending;
};
