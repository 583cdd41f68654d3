// Direct-index copies of the pair tables: one array read per character instead of a binary
// search, for the double-byte sets whose text runs to many megabytes.
#include <atomic>
#include <mutex>

#include "i18n/codepagetables.h"

namespace {

// A slot's table is published after its array, so that a reader who sees the table sees the array.
struct Slot {
    std::atomic<const CodePair*> table;
    std::atomic<const uint16_t*> dense;
};
Slot slots[16];
std::mutex building;

}  // namespace

const uint16_t* DenseTable(const CodePair* table, int count) {
    for (Slot& s : slots) {
        const CodePair* t = s.table.load(std::memory_order_acquire);
        if (t == table) return s.dense.load(std::memory_order_relaxed);
        if (!t) break;
    }
    std::lock_guard<std::mutex> lock(building);
    for (Slot& s : slots) {
        const CodePair* t = s.table.load(std::memory_order_relaxed);
        if (t == table) return s.dense.load(std::memory_order_relaxed);
        if (t) continue;
        uint16_t* d = new uint16_t[65536];
        for (int i = 0; i < 65536; ++i) d[i] = 0xFFFD;
        for (int i = 0; i < count; ++i) d[table[i].from] = table[i].to;
        s.dense.store(d, std::memory_order_relaxed);
        s.table.store(table, std::memory_order_release);
        return d;
    }
    return nullptr;  // more tables than slots: never with the ten tables there are
}
