#include "support/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>

struct InterruptHandlers::Node {
    Node* next;
    Callback callback;
    void* data;
};

InterruptHandlers::Node* InterruptHandlers::head = nullptr;
std::atomic<int> InterruptHandlers::blockCount { 0 };
std::atomic<int> InterruptHandlers::disabled { 0 };
std::atomic<unsigned char> InterruptHandlers::exiting { 0 };
std::atomic<unsigned char> InterruptHandlers::pending { 0 };
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned char>::is_always_lock_free,
              "the signal handler needs lock-free counters");

namespace {

pthread_mutex_t* registryLock = nullptr;
pthread_once_t registryLockOnce = PTHREAD_ONCE_INIT;

// What SIGINT did before this handler took it; an interrupt puts it back so
// that a second interrupt during the callbacks is not caught again.
struct sigaction previousAction;

void CreateLock()
{
    auto* m = new pthread_mutex_t;
    pthread_mutex_init(m, nullptr);
    registryLock = m;
}

bool IsHandlerFunction(const struct sigaction& act)
{
    if (act.sa_flags & SA_SIGINFO)
        return act.sa_sigaction != nullptr;
    return act.sa_handler != SIG_DFL && act.sa_handler != SIG_IGN;
}

void SetSigintMask(int how, sigset_t* saved)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(how, &set, saved);
}

// Created before main, so that the handler is in place from the start.
InterruptHandlers theInterruptHandlers;

} // namespace

// Holds the registry mutex with SIGINT masked on this thread: an interrupt that
// arrives meanwhile is delivered once the mutex is free again, instead of
// running the handler on a thread that would then wait for itself.
class InterruptHandlers::Guard {
public:
    Guard()
    {
        SetSigintMask(SIG_BLOCK, &savedMask);
        EnsureLock();
        locked = registryLock && pthread_mutex_lock(registryLock) == 0;
    }
    ~Guard()
    {
        if (locked)
            pthread_mutex_unlock(registryLock);
        pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool Locked() const { return locked; }

private:
    sigset_t savedMask;
    bool locked = false;
};

InterruptHandlers::InterruptHandlers()
{
    // The list and counters are constant-initialised, so a registration made by
    // an earlier static constructor is kept.
    Install();
}

InterruptHandlers::~InterruptHandlers()
{
    // While the handlers are enabled a late interrupt may still need the mutex.
    if (disabled && registryLock) {
        pthread_mutex_t* m = registryLock;
        registryLock = nullptr;
        pthread_mutex_destroy(m);
        delete m;
    }
}

void InterruptHandlers::Install()
{
    struct sigaction act {};
    act.sa_handler = OnInterrupt;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;

    struct sigaction old {};
    if (sigaction(SIGINT, &act, &old) != 0)
        return;
    // Installing again keeps the disposition saved the first time.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == OnInterrupt)
        return;
    previousAction = old;
    if (IsHandlerFunction(old))
        sigaction(SIGINT, &old, nullptr);
}

void InterruptHandlers::IgnoreInterrupts()
{
    signal(SIGINT, SIG_IGN);
}

void InterruptHandlers::EnsureLock()
{
    pthread_once(&registryLockOnce, CreateLock);
}

void InterruptHandlers::Add(Callback callback, void* data)
{
    if (disabled)
        return;
    Guard guard;
    if (!guard.Locked())
        return;
    head = new Node { head, callback, data };
}

void InterruptHandlers::Remove(void* data)
{
    // Unlinked even while disabled: a node left behind would call back into
    // an object that no longer exists once the handlers are enabled again.
    Guard guard;
    if (!guard.Locked())
        return;
    for (Node** link = &head; *link; link = &(*link)->next) {
        if ((*link)->data == data) {
            Node* gone = *link;
            *link = gone->next;
            delete gone;
            return;
        }
    }
}

void InterruptHandlers::Block()
{
    Guard guard;
    if (guard.Locked())
        ++blockCount;
}

void InterruptHandlers::Unblock()
{
    Guard guard;
    if (guard.Locked() && blockCount > 0)
        --blockCount;
}

void InterruptHandlers::RunCallbacks()
{
    // No mutex yet means nothing was ever registered.
    if (!registryLock || pthread_mutex_lock(registryLock) != 0)
        return;
    for (Node* n = head; n; n = n->next)
        n->callback(n->data);
    pthread_mutex_unlock(registryLock);
}

void InterruptHandlers::OnInterrupt(int)
{
    if (blockCount != 0) {
        pending = 1;
        return;
    }
    exiting = 1;
    if (!disabled) {
        sigaction(SIGINT, &previousAction, nullptr);
        SetSigintMask(SIG_UNBLOCK, nullptr);
        RunCallbacks();
    }
    std::exit(-1);
}
