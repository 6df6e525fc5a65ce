// BTree: an ordered index of opaque entries (a two-level B-tree: leaves of at most
// 64 entries, merged below 32), with a comparator of an entry against a key.
// BT_Path is a cursor over one tree: locate_value / locate_first / locate_next /
// locate_last position it, insert_element and delete_element work at its position.
// The tree does not own its entries. No locking inside: the owner's tree lock
// guards the tree; each thread walks with a path of its own (or holds the path's
// lock while it uses a shared path). A lookup tries the leaf of the last one first
// (a key looked up again, or inserted next to the last, takes two comparisons there
// instead of a search over all leaves); that hint is the only thing lookups write,
// atomically, so that lookups under a shared hold may run at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "SimpleVector.h"
#include "sync/Semaphore.h"

class BTree {
public:
    // <0, 0, >0 as entry sorts before, equal to, after the key.
    typedef int (*Compare)(const void* entry, const void* key);

    explicit BTree(int maxNode = 64, int minNode = 32, Compare cmp = nullptr);
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    Compare compare() const { return cmp_; }
    void setCompare(Compare c) { cmp_ = c; }
    int count() const { return count_; }

private:
    friend class BT_Path;
    typedef std::vector<void*> Leaf;
    int maxNode_;
    int minNode_;
    Compare cmp_;
    int count_ = 0;
    std::vector<Leaf> leaves_;
    // Leaf of the last lookup or insertion; checked before use.
    std::atomic<int> hint_{-1};
};

class BT_Path {
public:
    // One level of the path: the node and the index within it.
    struct PList {
        void* node;
        int index;
    };

    explicit BT_Path(BTree* tree, int capacity = 0, int growth = 5);
    BT_Path(const BT_Path&) = delete;
    BT_Path& operator=(const BT_Path&) = delete;

    BTree* tree() const { return tree_; }
    // The entry equal to key by cmp (the tree's comparator when null), with the path on
    // it; null when absent, with the path at the place where key would be inserted.
    void* locate_value(const void* key, BTree::Compare cmp = nullptr);
    // First (smallest) / last (greatest) entry, or null on an empty tree.
    void* locate_first();
    void* locate_last();
    // Entry after the path's position in tree order, or null at the end.
    void* locate_next();
    // Inserts element at the path's position (set by a locate_value that found
    // nothing) and leaves the path on it; 1 success, 0 when the position is unset.
    int insert_element(void* element);
    // Inserts by key: locate_value(key) then insert_element; 0 when key is present.
    int insert_element(void* element, const void* key, BTree::Compare cmp = nullptr);
    // Removes the entry the path is on and answers it; null when the path is on none.
    // The path then lies before the next entry (locate_next answers it).
    void* delete_element();

    // For threads that share this path.
    Semaphore& lock() { return lock_; }

private:
    bool on() const;
    BTree* tree_;
    SimpleVector<PList> path_;
    // Position: leaf and index; on_ says whether an entry lies there (else it is an
    // insertion point, or after a deletion, the place of the next entry).
    int leaf_ = -1;
    int index_ = -1;
    bool on_ = false;
    Semaphore lock_{1, 0, 0};
};
