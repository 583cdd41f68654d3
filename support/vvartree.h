// VVarTree: the ordered set of untyped values, a height-balanced tree with parent links
// whose order, copying and freeing come from the subclass. It has one built-in cursor for
// Seek/Next walks. A tree belongs to its owner and one thread at a time; nothing locks.
#pragma once

#include "support/strbuf.h"

class Error;
class VVarTree;

struct VVarTreeNode {
    void* value = nullptr;
    VVarTreeNode* parent = nullptr;
    VVarTreeNode* left = nullptr;
    VVarTreeNode* right = nullptr;
    int balance = 0;  // height of the left subtree minus height of the right
    int height = 1;   // 1 for a leaf
    VVarTree* tree = nullptr;
};

// Insert modes.
enum VVarTreeMode { TreeInsertOnly = 0, TreeReplaceOnly = 1, TreeInsertOrReplace = 2 };

class VVarTree {
public:
    VVarTree() = default;
    VVarTree(const VVarTree&) = delete;
    VVarTree& operator=(const VVarTree&) = delete;
    // Frees the nodes only: Delete is out of reach here, so a subclass that owns its
    // values calls Clear from its own destructor.
    virtual ~VVarTree();

    virtual int Compare(const void* a, const void* b) const = 0;
    // The value to store for the caller's value.
    virtual void* Copy(const void* value) const = 0;
    virtual void Delete(void* value) const = 0;
    virtual void Dump(const void* value, StrBuf& out) const = 0;
    // 0 refuses an insertion (the subclass says why in e).
    virtual int Admit(Error* e) { (void)e; return 1; }
    // The value to store in place of `old` for an equal `value`.
    virtual void* Replace(void* old, const void* value);
    // One line of debug output for the value.
    virtual void Print(const void* value) const;

    // Stores a copy of value by mode (VVarTreeMode); the stored value, or null when
    // nothing was stored (duplicate in mode 0, absent in mode 1, refused, no memory).
    void* Insert(const void* value, Error* e, int mode = TreeInsertOnly);
    void* Find(const void* key) const;
    VVarTreeNode* FindNode(const void* key) const;
    // The node equal to key, else the last node the search visited (null when empty).
    VVarTreeNode* Locate(const void* key) const;
    // Removes and deletes the value equal to key; false when there is none.
    bool Remove(const void* key);
    // A copy of the smallest value, whose node is then removed; null when empty.
    void* TakeFirst();

    VVarTreeNode* FirstNode() const;
    VVarTreeNode* LastNode() const;
    static VVarTreeNode* NextNode(const VVarTreeNode* n);
    static VVarTreeNode* PrevNode(const VVarTreeNode* n);

    // The cursor goes to the first value not below key (the first value for null).
    void Seek(const void* key);
    // The value at the cursor, which moves on; null past the end. Removing the node
    // under the cursor moves the cursor to its successor, Clear ends the walk.
    void* Next();

    void Clear();
    int Count() const { return count; }

    void DumpTree() const;
    // Number of problems found in order and count (0 for a sound tree), reported
    // to the debug output.
    int Check() const;

protected:
    VVarTreeNode* root = nullptr;
    VVarTreeNode* cursor = nullptr;
    int count = 0;

private:
    VVarTreeNode* NewNode(const void* value, Error* e);
    void Attach(VVarTreeNode* node, VVarTreeNode* parent, bool asLeft);
    void Unlink(VVarTreeNode* n);
    void ReplaceChild(VVarTreeNode* parent, VVarTreeNode* old, VVarTreeNode* now);
    VVarTreeNode* RotateLeft(VVarTreeNode* n);
    VVarTreeNode* RotateRight(VVarTreeNode* n);
    VVarTreeNode* Rebalance(VVarTreeNode* n);
    void FixUpward(VVarTreeNode* n);
    void DumpNode(const VVarTreeNode* n, int depth) const;
    static void FreeNodes(VVarTreeNode* n);
};
