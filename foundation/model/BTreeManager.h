// BTreeManager<T, K>: a lock-guarded B-tree of reference-counted records (T has
// get_ref and rel_ref), ordered by a compare function of (record, key). The tree
// holds one reference on each record it contains.
//
// Locking: find, enqueue and dequeue take the manager's lock exclusively around do_find and
// do_enqueue; the do_ forms expect the caller to hold it (exclusively to change
// the tree, shared to look up or walk). Every operation walks with a cursor of its
// own, so readers under the shared lock do not disturb each other.
#pragma once

#include "model/BTree.h"
#include "sync/Semaphore.h"

template <class T, class K>
class BTreeManager {
public:
    explicit BTreeManager(BTree::Compare cmp) : tree_(64, 32, cmp) {}
    ~BTreeManager() { clear(); }
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;

    Semaphore& lock() { return lock_; }
    int count() const { return tree_.count(); }

    T* find(const K* key) {
        SemaphoreGuard g(lock_);
        return do_find(key);
    }
    int enqueue(T* record, const K* key) {
        SemaphoreGuard g(lock_);
        return do_enqueue(record, key);
    }
    // Removes the record of key (exclusive lock taken): 1 when found.
    int dequeue(const K* key) {
        SemaphoreGuard g(lock_);
        return do_dequeue(key);
    }
    // The record of key with a reference for the caller, or null.
    T* do_find(const K* key) {
        BT_Path path(&tree_, 0, 5);
        T* r = static_cast<T*>(path.locate_value(key));
        if (r) r->get_ref(nullptr);
        return r;
    }
    // Inserts when no record has key (the tree takes a reference): 1, else 0.
    int do_enqueue(T* record, const K* key) {
        BT_Path path(&tree_, 0, 5);
        if (path.locate_value(key)) return 0;
        if (!path.insert_element(record)) return 0;
        record->get_ref(nullptr);
        return 1;
    }
    // Removes the record of key and drops the tree's reference: 1 when found.
    int do_dequeue(const K* key) {
        BT_Path path(&tree_, 0, 5);
        T* r = static_cast<T*>(path.locate_value(key));
        if (!r) return 0;
        path.delete_element();
        r->rel_ref(nullptr);
        return 1;
    }
    // Calls fn on every record in key order; the caller holds the lock (shared or
    // exclusive) and fn does not change the tree.
    template <class Fn>
    void forEach(Fn fn) {
        BT_Path path(&tree_, 0, 5);
        for (void* e = path.locate_first(); e; e = path.locate_next()) fn(static_cast<T*>(e));
    }
    // Calls fn on every record in key order, holding the lock shared for at most chunk
    // records at a time, so that writers get in between chunks; keyOf(record) gives
    // the key to go on after. A record added or removed between two chunks may be
    // seen or not; none is seen twice. fn does not change the tree.
    template <class KeyOf, class Fn>
    void forEachInChunks(int chunk, KeyOf keyOf, Fn fn) {
        K after{};
        for (bool resume = false;; resume = true) {
            lock_.pr();
            BT_Path path(&tree_, 0, 5);
            void* e = nullptr;
            if (resume) {
                path.locate_value(&after);
                e = path.locate_next();
            } else {
                e = path.locate_first();
            }
            int n = 0;
            for (; e; e = path.locate_next()) {
                fn(static_cast<T*>(e));
                if (++n == chunk) {
                    after = keyOf(static_cast<T*>(e));
                    break;
                }
            }
            lock_.v();
            if (n < chunk) return;
        }
    }
    // Removes every record (exclusive lock taken).
    void clear() {
        SemaphoreGuard g(lock_);
        BT_Path path(&tree_, 0, 5);
        while (void* e = path.locate_first()) {
            path.delete_element();
            static_cast<T*>(e)->rel_ref(nullptr);
        }
    }

private:
    Semaphore lock_{1, 0, 0};
    BTree tree_;
};
