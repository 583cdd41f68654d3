/*
 * Keeps values in a height-balanced binary search tree with parent links, ordered by Compare.
 * Insertion finds a place from the root, hangs a node there and repairs heights on the way back
 * up; removal unlinks the node and repairs in the same way. Seeking, stepping and removal share
 * one cursor, which stands on the node to be returned next. The tree frees its nodes itself, while
 * values are handled through Copy, Replace and Delete.
 */
#include "support/vvartree.h"

#include <new>

#include "support/debug.h"
#include "support/error.h"
#include "support/vararray.h"

namespace {

int HeightOf(const VVarTreeNode* n) { return n ? n->height : 0; }

// A negative balance leans right. Only the children's stored heights are read, so they must be up
// to date first.
void Update(VVarTreeNode* n)
{
    int l = HeightOf(n->left);
    int r = HeightOf(n->right);
    n->height = 1 + (l > r ? l : r);
    n->balance = l - r;
}

} // namespace

// Only the nodes are freed here; Clear is what hands the values to Delete.
VVarTree::~VVarTree()
{
    FreeNodes(root);
}

void VVarTree::FreeNodes(VVarTreeNode* n)
{
    // Iterative, so that a corrupted or very deep tree cannot exhaust the stack.
    while (n) {
        if (n->left) {
            n = n->left;
            continue;
        }
        if (n->right) {
            n = n->right;
            continue;
        }
        // Cutting the parent's link turns the parent into a leaf once its other side is gone too,
        // so the loop works upwards and ends at the node without a parent.
        VVarTreeNode* up = n->parent;
        if (up) {
            if (up->left == n)
                up->left = nullptr;
            else
                up->right = nullptr;
        }
        delete n;
        n = up;
    }
}

void* VVarTree::Replace(void* old, const void* value)
{
    Delete(old);
    return Copy(value);
}

void VVarTree::Print(const void* value) const
{
    StrBuf text;
    Dump(value, text);
    DebugLevels::Print("%s\n", text.Text());
}

// Returns the match or else the last node on the search path, under which a new node for key
// belongs. Null means an empty tree. Callers compare once more to tell a match from a near miss.
VVarTreeNode* VVarTree::Locate(const void* key) const
{
    VVarTreeNode* n = root;
    VVarTreeNode* last = nullptr;
    while (n) {
        last = n;
        int c = Compare(key, n->value);
        if (c == 0)
            return n;
        n = c < 0 ? n->left : n->right;
    }
    return last;
}

VVarTreeNode* VVarTree::FindNode(const void* key) const
{
    VVarTreeNode* n = Locate(key);
    return n && Compare(key, n->value) == 0 ? n : nullptr;
}

void* VVarTree::Find(const void* key) const
{
    VVarTreeNode* n = FindNode(key);
    return n ? n->value : nullptr;
}

VVarTreeNode* VVarTree::NewNode(const void* value, Error* e)
{
    VVarTreeNode* n = new (std::nothrow) VVarTreeNode;
    if (!n) {
        e->Set(MsgArray::TooLarge);
        return nullptr;
    }
    n->value = Copy(value);
    n->tree = this;
    return n;
}

// Returns the stored value, not the argument. Null comes back when Admit refuses, when
// TreeInsertOnly meets an equal value, when TreeReplaceOnly meets none, or when no node can be
// allocated.
void* VVarTree::Insert(const void* value, Error* e, int mode)
{
    if (!Admit(e))
        return nullptr;
    VVarTreeNode* at = Locate(value);
    int c = at ? Compare(value, at->value) : 0;
    if (at && c == 0) {
        if (mode == TreeInsertOnly)
            return nullptr;
        // Replace above deletes the old value before it copies the new one, so the stored pointer
        // itself must not be passed to it.
        if (at->value != value)
            at->value = Replace(at->value, value);
        return at->value;
    }
    if (mode == TreeReplaceOnly)
        return nullptr;
    VVarTreeNode* n = NewNode(value, e);
    if (!n)
        return nullptr;
    Attach(n, at, c < 0);
    return n->value;
}

void VVarTree::Attach(VVarTreeNode* n, VVarTreeNode* parent, bool asLeft)
{
    ++count;
    n->parent = parent;
    if (!parent) {
        root = n;
        return;
    }
    if (asLeft)
        parent->left = n;
    else
        parent->right = n;
    FixUpward(parent);
}

void VVarTree::ReplaceChild(VVarTreeNode* parent, VVarTreeNode* old, VVarTreeNode* now)
{
    if (now)
        now->parent = parent;
    if (!parent)
        root = now;
    else if (parent->left == old)
        parent->left = now;
    else
        parent->right = now;
}

// n must have a right child r. The left subtree of r holds values between n and r, so it becomes
// the right subtree of n.
VVarTreeNode* VVarTree::RotateLeft(VVarTreeNode* n)
{
    VVarTreeNode* r = n->right;
    n->right = r->left;
    if (r->left)
        r->left->parent = n;
    ReplaceChild(n->parent, n, r);
    r->left = n;
    n->parent = r;
    // n now lies below r, so its height has to be settled before that of r.
    Update(n);
    Update(r);
    return r;
}

VVarTreeNode* VVarTree::RotateRight(VVarTreeNode* n)
{
    VVarTreeNode* l = n->left;
    n->left = l->right;
    if (l->right)
        l->right->parent = n;
    ReplaceChild(n->parent, n, l);
    l->right = n;
    n->parent = l;
    Update(n);
    Update(l);
    return l;
}

// Restores the balance of n, whose subtrees are balanced and differ in height by at
// most two; returns the root of the subtree that now stands in n's place.
VVarTreeNode* VVarTree::Rebalance(VVarTreeNode* n)
{
    if (n->balance < -1) {
        // A right child leaning left needs its own rotation first, or the single one would only
        // shift the lean to the other side. Inserting 1, 3, 2 gives node 1 balance -2 and node 3
        // balance 1; rotating 3 right and then 1 left puts 2 on top.
        if (n->right->balance > 0)
            RotateRight(n->right);
        return RotateLeft(n);
    }
    if (n->balance > 1) {
        if (n->left->balance < 0)
            RotateLeft(n->left);
        return RotateRight(n);
    }
    return n;
}

// Recomputes heights from n to the root, rotating wherever a node leans by more than
// one. A removal may need a rotation on every level, not just one; the walk ends
// once a subtree (rotated or not) is as high as before, since nothing above it
// can have changed then.
void VVarTree::FixUpward(VVarTreeNode* n)
{
    while (n) {
        int before = n->height;
        Update(n);
        // After a rotation the old n lies lower down, so the height test and the climb go on from
        // the returned root.
        n = Rebalance(n);
        if (n->height == before)
            return;
        n = n->parent;
    }
}

void VVarTree::Unlink(VVarTreeNode* n)
{
    // The lowest node whose subtree may have changed height, where the repair has to begin.
    VVarTreeNode* changed;
    if (!n->left || !n->right) {
        changed = n->parent;
        ReplaceChild(n->parent, n, n->left ? n->left : n->right);
    } else {
        // The successor is the leftmost node on the right. Taking 2 out of 2(1, 4(3, 5)) lifts 3
        // into its place and starts the repair at 4.
        VVarTreeNode* s = n->right;
        while (s->left)
            s = s->left;
        if (s->parent == n) {
            changed = s;
        } else {
            changed = s->parent;
            // The successor's right subtree must be handed to its parent before the next line
            // overwrites that link.
            ReplaceChild(s->parent, s, s->right);
            s->right = n->right;
            s->right->parent = s;
        }
        s->left = n->left;
        s->left->parent = s;
        // The successor stands where n stood, with n's old shape, so that the walk
        // up compares every height with what that position had before.
        s->height = n->height;
        s->balance = n->balance;
        ReplaceChild(n->parent, n, s);
    }
    --count;
    FixUpward(changed);
}

bool VVarTree::Remove(const void* key)
{
    VVarTreeNode* n = FindNode(key);
    if (!n)
        return false;
    // The cursor moves while n is still linked, since NextNode follows its links. key is not read
    // after the lookup, so it may be the stored value itself.
    if (cursor == n)
        cursor = NextNode(n);
    Unlink(n);
    Delete(n->value);
    delete n;
    return true;
}

void* VVarTree::TakeFirst()
{
    VVarTreeNode* n = FirstNode();
    if (!n)
        return nullptr;
    // The caller gets a copy, made before the stored value goes to Delete.
    void* copy = Copy(n->value);
    if (cursor == n)
        cursor = NextNode(n);
    Unlink(n);
    Delete(n->value);
    delete n;
    return copy;
}

VVarTreeNode* VVarTree::FirstNode() const
{
    VVarTreeNode* n = root;
    while (n && n->left)
        n = n->left;
    return n;
}

VVarTreeNode* VVarTree::LastNode() const
{
    VVarTreeNode* n = root;
    while (n && n->right)
        n = n->right;
    return n;
}

VVarTreeNode* VVarTree::NextNode(const VVarTreeNode* n)
{
    if (n->right) {
        VVarTreeNode* s = n->right;
        while (s->left)
            s = s->left;
        return s;
    }
    // Without a right subtree the successor is the first ancestor reached from its left side;
    // climbing from the last node ends in null.
    while (n->parent && n->parent->right == n)
        n = n->parent;
    return n->parent;
}

VVarTreeNode* VVarTree::PrevNode(const VVarTreeNode* n)
{
    if (n->left) {
        VVarTreeNode* s = n->left;
        while (s->right)
            s = s->right;
        return s;
    }
    while (n->parent && n->parent->left == n)
        n = n->parent;
    return n->parent;
}

void VVarTree::Seek(const void* key)
{
    if (!key) {
        cursor = FirstNode();
        return;
    }
    VVarTreeNode* n = root;
    VVarTreeNode* found = nullptr;
    while (n) {
        int c = Compare(key, n->value);
        if (c == 0) {
            found = n;
            break;
        }
        // Each node above key is a candidate, and going left looks for a smaller one. In 10, 20,
        // 30 a seek to 15 ends on 20, and a seek to 35 leaves the cursor null.
        if (c < 0) {
            found = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    cursor = found;
}

void* VVarTree::Next()
{
    if (!cursor)
        return nullptr;
    void* v = cursor->value;
    // Stepping on before returning lets the caller remove the value just received and continue.
    cursor = NextNode(cursor);
    return v;
}

void VVarTree::Clear()
{
    // The values go while the links are still whole; the walk follows links only and never
    // compares, so no deleted value is read.
    for (VVarTreeNode* n = FirstNode(); n; n = NextNode(n))
        Delete(n->value);
    FreeNodes(root);
    root = nullptr;
    cursor = nullptr;
    count = 0;
}

void VVarTree::DumpNode(const VVarTreeNode* n, int depth) const
{
    if (!n)
        return;
    // Right subtree first, so the output reads as the tree turned on its side, with the largest
    // value on top and two spaces per level.
    DumpNode(n->right, depth + 1);
    for (const VVarTreeNode* c : {n->left, n->right})
        if (c && c->parent != n)
            DebugLevels::Print("ORPHANED NODE!\n");
    DebugLevels::Print("%*s", depth * 2, "");
    Print(n->value);
    DumpNode(n->left, depth + 1);
}

void VVarTree::DumpTree() const
{
    DumpNode(root, 0);
}

int VVarTree::Check() const
{
    int problems = 0;
    int seen = 0;
    const VVarTreeNode* prev = nullptr;
    // The bound stops a walk caught in a loop of links: it visits at most count + 1 nodes, and
    // that surplus shows up as a mismatch below.
    for (const VVarTreeNode* n = FirstNode(); n && seen <= count; n = NextNode(n)) {
        ++seen;
        // Equal neighbours count as a problem too, since Insert never stores two values that
        // compare equal.
        if (prev && Compare(prev->value, n->value) >= 0) {
            ++problems;
            DebugLevels::Print("Nodes are out of order!\n");
            Print(prev->value);
            Print(n->value);
        }
        prev = n;
    }
    if (seen != count) {
        ++problems;
        DebugLevels::Print("Expected %d nodes, but only saw %d!\n", count, seen);
        DumpTree();
    }
    return problems;
}
