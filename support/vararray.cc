/*
 * Grows blocks of pointers and of string views, and sorts, deduplicates, merges and searches
 * pointer arrays through a virtual comparison. The pointer arrays share one reallocation step that
 * throws on failure, while the string-view array reports failure through an Error. The owning
 * string list keeps its StrBufs behind a pointer array, so sorting and removal move pointers and
 * not text. Searching and merging depend on the order left by an earlier sort, so the comparison
 * must not change in between.
 */
#include "support/vararray.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "support/debug.h"
#include "support/error.h"

const MessageId MsgArray::TooLarge = {
    MakeMessageCode(E_FATAL, 0, 0, 1, 100), "Request too large for server memory (try later?)."};

namespace {

// Capacities are kept below 2^30 so that byte sizes and growth stay in range.
constexpr long long kCapacityLimit = 0x40000000;

// Growth is traced at the "records" debug category: releases above 3,
// growth above 4.
int RecordsLevel() { return DebugLevels::Level(DebugRecords); }

}  // namespace

// ---- VarArray

VarArray::VarArray(int initialCapacity) {
    // Zero or less allocates nothing; the first New then grows from 0 to 75 slots.
    if (initialCapacity <= 0) return;
    Reallocate(initialCapacity);
}

VarArray::~VarArray() {
    if (RecordsLevel() > 3) DebugLevels::Print("~VarArray %d/%d\n", count, capacity);
    std::free(elems);
}

// elems and capacity are assigned only once realloc has succeeded. A failed realloc leaves the old
// block valid, so after either throw the array is as it was.
void VarArray::Reallocate(long long newCapacity) {
    if (newCapacity & kCapacityLimit || newCapacity >= kCapacityLimit)
        throw std::length_error("VarArray capacity");
    void* p = std::realloc(elems, size_t(newCapacity) * sizeof(void*));
    if (!p) throw std::bad_alloc();
    elems = static_cast<void**>(p);
    capacity = int(newCapacity);
}

// A full array of 75 gets (225 + 150) / 2 = 187 slots, and the new element takes index 75. The
// returned address holds only until the next growth, as realloc may move the block.
void** VarArray::New(bool reserveOnly) {
    if (count == capacity || reserveOnly) {
        Reallocate(ArrayGrowth(capacity));
        if (RecordsLevel() > 4) DebugLevels::Print("VarArray extend %d\n", capacity);
        if (reserveOnly) return nullptr;
    }
    return &elems[count++];
}

bool VarArray::TryExtend() {
    try {
        New(true);
    } catch (const std::bad_alloc&) {
        // Only bad_alloc becomes false; the length_error thrown at the capacity limit passes on to
        // the caller.
        return false;
    }
    return true;
}

void VarArray::Remove(int i) {
    if (i < 0 || i >= count) return;
    --count;
    // count is already lowered, so count - i is the number of later entries: removing index 1 of 4
    // moves 2 pointers. The ranges overlap, hence memmove.
    if (i < count) std::memmove(&elems[i], &elems[i + 1], size_t(count - i) * sizeof(void*));
}

void* VarArray::Exchange(int i, void* p) {
    if (i < 0 || i >= count) return nullptr;
    void* old = elems[i];
    elems[i] = p;
    return old;
}

// With 75 slots, 70 of them used, n = 3 gives 0, n = 10 gives 187 from the present capacity, and n
// = 100, above the whole capacity, gives (300 + 150) / 2 = 225.
int VarArray::GrowthFor(int n) const {
    long long want;
    if (capacity < n)
        want = ArrayGrowth(n);
    else if (capacity >= (long long)n + count)
        return 0;
    else
        want = ArrayGrowth(capacity);
    return want > 0x7fffffff ? 0x7fffffff : int(want);
}

// other must be a different array, because this one's block is freed first. Emptying other leaves
// its destructor a null pointer to free, so the block keeps a single owner.
void VarArray::Adopt(VarArray& other) {
    std::free(elems);
    elems = other.elems;
    capacity = other.capacity;
    count = other.count;
    other.elems = nullptr;
    other.capacity = other.count = 0;
}

// ---- VVarArray

int VVarArray::Median3(int a, int b, int c) const {
    // Returns an index, not an element. With 5, 9, 7 at a, b, c: a is below b, b is not below c,
    // and a is below c, so c is the median.
    void** e = Elems();
    if (Compare(e[a], e[b]) < 0) {
        if (Compare(e[b], e[c]) < 0) return b;
        return Compare(e[a], e[c]) < 0 ? c : a;
    }
    if (Compare(e[b], e[c]) > 0) return b;
    return Compare(e[a], e[c]) < 0 ? a : c;
}

// Both bounds are inclusive. Only a strictly greater neighbour is swapped, so equal elements keep
// their relative order here.
void VVarArray::InsertionSort(int lo, int hi) {
    void** e = Elems();
    for (int i = lo + 1; i <= hi; ++i)
        for (int j = i; j > lo && Compare(e[j - 1], e[j]) > 0; --j) Swap(j - 1, j);
}

// Insertion sort that gives up (false) once it has moved more than `limit`
// elements, leaving the range permuted but still holding the same elements.
bool VVarArray::LimitedInsertionSort(int lo, int hi, int limit) {
    void** e = Elems();
    int moves = 0;
    for (int i = lo + 1; i <= hi; ++i)
        for (int j = i; j > lo && Compare(e[j - 1], e[j]) > 0; --j) {
            Swap(j - 1, j);
            if (++moves > limit) return false;
        }
    return true;
}

void VVarArray::Sort(int start, int n) {
    if (start < 0) {
        if (n < 2) return;
        // A negative start cuts off the part before the array: start -2 with n 5 becomes start 0
        // with n 3.
        n += start;
        start = 0;
    }
    // A start past the end makes n negative here, and the loop is not entered.
    if (n > Count() - start) n = Count() - start;
    void** e = Elems();

    int lo = start;
    while (n >= 2) {
        if (n < 7) {
            InsertionSort(lo, lo + n - 1);
            return;
        }

        // The pivot is the middle element for n = 7, a median of three up to 40, and a median of
        // three medians above that. For n = 80, d is 10 and the samples lie at offsets 0, 10, 20,
        // then 30, 40, 50, then 59, 69, 79.
        int pm = lo + n / 2;
        if (n > 7) {
            int pl = lo;
            int pn = lo + n - 1;
            if (n > 40) {
                int d = n / 8;
                pl = Median3(pl, pl + d, pl + 2 * d);
                pm = Median3(pm - d, pm, pm + d);
                pn = Median3(pn - 2 * d, pn - d, pn);
            }
            pm = Median3(pl, pm, pn);
        }
        Swap(lo, pm);

        // Three-way partition around e[lo]: equal elements are parked at both
        // ends while the smaller and larger ones are separated.
        bool swapped = false;
        int pa = lo + 1, pb = lo + 1;
        int pc = lo + n - 1, pd = lo + n - 1;
        // Between rounds, lo to pa - 1 equals the pivot, pa to pb - 1 is smaller, pb to pc is
        // unread, pc + 1 to pd is larger, and pd + 1 to the end equals the pivot.
        for (;;) {
            int r;
            while (pb <= pc && (r = Compare(e[pb], e[lo])) <= 0) {
                if (r == 0) {
                    swapped = true;
                    Swap(pa++, pb);
                }
                ++pb;
            }
            while (pb <= pc && (r = Compare(e[pc], e[lo])) >= 0) {
                if (r == 0) {
                    swapped = true;
                    Swap(pc, pd--);
                }
                --pc;
            }
            if (pb > pc) break;
            Swap(pb++, pc--);
            swapped = true;
        }

        // Equal runs into the middle.
        int end = lo + n;
        // Swapping the shorter of the two runs is enough, as order inside a run does not matter
        // yet. With 2 equal and 5 smaller elements, 2 swaps put the smaller ones at lo to lo + 4.
        int r = pa - lo < pb - pa ? pa - lo : pb - pa;
        for (int k = 0; k < r; ++k) Swap(lo + k, pb - r + k);
        r = pd - pc < end - pd - 1 ? pd - pc : end - pd - 1;
        for (int k = 0; k < r; ++k) Swap(pb + k, end - r + k);

        // Elements equal to the pivot are in their final place and belong to neither side, so a
        // range of equal elements is finished after one pass.
        int less = pb - pa;
        int greater = pd - pc;

        // An input that needed no swap is likely nearly sorted: try to finish
        // by insertion. Giving up keeps the partition above intact, because
        // insertion never carries an element past the pivot.
        if (!swapped && LimitedInsertionSort(lo, end - 1, 1024)) return;

        // Recurse into the smaller side and loop on the larger, so that the
        // depth stays logarithmic whatever the input; the two sides are
        // disjoint, so the order in which they are sorted changes nothing.
        int lessStart = lo;
        int greaterStart = end - greater;
        if (less <= greater) {
            if (less >= 2) Sort(lessStart, less);
            lo = greaterStart;
            n = greater;
        } else {
            if (greater >= 2) Sort(greaterStart, greater);
            lo = lessStart;
            n = less;
        }
    }
}

void VVarArray::Uniq() {
    int n = Count();
    if (n < 2) return;
    void** e = Elems();
    int kept = 1;
    // Each element is compared with the last survivor only, so duplicates that are not adjacent
    // stay unless the array is sorted.
    for (int i = 1; i < n; ++i)
        if (Compare(e[i], e[kept - 1]) != 0) e[kept++] = e[i];
    SetCount(kept);
}

int VVarArray::Merge(VVarArray& other, int mode) {
    if (mode < 0 || mode > 2 || &other == this) return other.Count();

    int n1 = Count(), n2 = other.Count();
    void** a = Elems();
    void** b = other.Elems();

    // The union is built in a new array sized for both up front, so that no
    // growth (and no failure) can happen half-way through the moves.
    VarArray result(mode == 2 ? n1 + n2 : 0);

    // Both arrays must be sorted by this array's Compare. k1 and k2 never pass i and j, so
    // compacting in place overwrites only slots already read. With {1, 3} and {2, 3}, mode 0
    // leaves {1} and {2}, mode 1 leaves {3} and {2}, and mode 2 leaves {1, 2, 3} and an empty
    // other.
    int i = 0, j = 0, k1 = 0, k2 = 0;
    while (i < n1 || j < n2) {
        int order;
        // An exhausted side counts as the larger one, so the rest of the other side runs through
        // the same switch.
        if (i >= n1) order = 1;
        else if (j >= n2) order = -1;
        else order = Compare(a[i], b[j]);

        switch (mode) {
        case 0:
            if (order < 0) a[k1++] = a[i++];
            else if (order > 0) b[k2++] = b[j++];
            else {
                Destroy(a[i++]);
                other.Destroy(b[j++]);
            }
            break;
        case 1:
            if (order < 0) Destroy(a[i++]);
            else if (order > 0) b[k2++] = b[j++];
            else {
                a[k1++] = a[i++];
                other.Destroy(b[j++]);
            }
            break;
        default:
            if (order < 0) result.Put(a[i++]);
            else if (order > 0) result.Put(b[j++]);
            else {
                // Of an equal pair the union keeps other's element, whereas the intersection keeps
                // this array's.
                Destroy(a[i++]);
                result.Put(b[j++]);
            }
            break;
        }
    }

    if (mode == 2) Adopt(result);
    else SetCount(k1);
    // k2 is still 0 after a union, so other forgets the elements that have moved here.
    other.SetCount(k2);
    return k2;
}

// ---- StrVarArray

int StrVarArray::Compare(const void* a, const void* b) const {
    const char* x = static_cast<const StrBuf*>(a)->Text();
    const char* y = static_cast<const StrBuf*>(b)->Text();
    return exactCompare ? std::strcmp(x, y) : StrPtr::CompareNoCase(x, y);
}

// ---- StrArray

StrArray::~StrArray() { Clear(); }

StrBuf* StrArray::Put() {
    StrBuf* s = new StrBuf;
    try {
        array.Put(s);
    } catch (...) {
        // Without a slot nothing would own the string, so it is freed before the exception goes
        // on.
        delete s;
        throw;
    }
    return s;
}

void StrArray::Remove(int i) {
    StrBuf* s = Get(i);
    if (!s) return;
    array.Remove(i);
    delete s;
}

void StrArray::Clear() {
    for (int i = 0; i < array.Count(); ++i) delete Get(i);
    array.Clear();
}

void StrArray::Sort(int exact) {
    array.exactCompare = exact;
    array.Sort();
}

int StrArray::Search(const StrPtr& key) const {
    StrBuf k(key);  // terminated, for the C-string comparisons
    // Everything before lo compares below key, and nothing from hi on does. In a, c, e the key d
    // moves lo to 2, the position of e; a key above e gives 3.
    int lo = 0, hi = array.Count();
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (array.Compare(array.Get(mid), &k) < 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

int StrArray::FindIndex(const StrPtr& key) const {
    // Search gives only a position, which may be Count or hold a larger string, so the entry is
    // compared once more.
    int i = Search(key);
    StrBuf* s = Get(i);
    if (!s) return -1;
    StrBuf k(key);
    return array.Compare(s, &k) == 0 ? i : -1;
}

StrBuf* StrArray::Find(const StrPtr& key) const { return Get(FindIndex(key)); }

void StrArray::CopyFrom(const StrArray& other) {
    // Counted first so that copying an array into itself ends.
    int n = other.Count();
    for (int i = 0; i < n; ++i) Put()->Set(other.Get(i));
}

// ---- StrPtrArray

StrPtrArray::StrPtrArray(int initialCapacity) {
    // A failed allocation stays silent here: capacity remains 0, and the first Put tries again and
    // can report it.
    if (initialCapacity <= 0 || initialCapacity >= kCapacityLimit) return;
    items = static_cast<StrPtr*>(std::malloc(size_t(initialCapacity) * sizeof(StrPtr)));
    if (!items) return;
    capacity = initialCapacity;
    if (RecordsLevel() > 4) DebugLevels::Print("StrPtrArray extend %d\n", capacity);
}

StrPtrArray::~StrPtrArray() { std::free(items); }

bool StrPtrArray::Reserve(int n, Error* e) {
    if (capacity >= n) return true;
    StrPtr* p = n < kCapacityLimit
                    ? static_cast<StrPtr*>(std::malloc(size_t(n) * sizeof(StrPtr)))
                    : nullptr;
    if (!p) {
        e->AddMessage(MsgArray::TooLarge);
        return false;
    }
    // The old block is freed only after the copy, so a failed allocation above loses nothing. An
    // empty array may have no block to copy from.
    if (count) std::memcpy(static_cast<void*>(p), items, size_t(count) * sizeof(StrPtr));
    std::free(items);
    items = p;
    capacity = n;
    if (RecordsLevel() > 4) DebugLevels::Print("StrPtrArray extend %d\n", capacity);
    return true;
}

bool StrPtrArray::Put(const StrPtr& value, Error* e) {
    if (count == capacity) {
        long long want = ArrayGrowth(count);
        // Growth past the limit is clamped to 2^30, which Reserve refuses with its message, so the
        // cast to int cannot overflow.
        if (!Reserve(want < kCapacityLimit ? int(want) : int(kCapacityLimit), e)) return false;
    }
    items[count++] = value;
    return true;
}

// ---- LineCursor

bool LineCursor::Next(StrBuf& line) {
    if (!cursor || !*cursor) return false;
    const char* lf = std::strchr(cursor, '\n');
    int n = lf ? int(lf - cursor) : int(std::strlen(cursor));
    if (line.Text() == cursor) {
        line.SetLength(n);
    } else if (line.Size() && cursor >= line.Text() && cursor < line.Text() + line.Size()) {
        // The text lies in the line's own buffer, which Set would overwrite.
        StrBuf copy;
        copy.Set(cursor, n);
        line.Set(copy);
    } else {
        line.Set(cursor, n);
    }
    // Null marks the end after a line without LF. The text a, LF, LF, b gives a, an empty line and
    // b.
    cursor = lf ? lf + 1 : nullptr;
    return true;
}

int LineCursor::LineCount() const {
    if (!cursor || !*cursor) return 0;
    int lines = 0;
    const char* p = cursor;
    for (;;) {
        const char* lf = std::strchr(p, '\n');
        ++lines;
        // An LF right before the NUL ends the count, in step with Next, which returns false on
        // that NUL.
        if (!lf || !lf[1]) break;
        p = lf + 1;
    }
    return lines;
}
