// BTreeManager: a lock-guarded ordered store of reference-counted objects over the
// foundation's BTree, found by a key through a comparison function of (object, key).
// The tree holds one reference on every object it contains (get_ref on insertion,
// rel_ref on removal). find/enqueue/dequeue take the manager's lock exclusively; the
// do_ forms take no lock and are for callers that hold it (lock(), exclusive for
// changes, shared for walks); each do_ form exists with a caller's path as well.
#pragma once

#include <functional>

#include "model/BTree.h"
#include "sync/Semaphore.h"

template <class E, class K>
class BTreeManager {
public:
    // 0 when the object has the key, negative when it sorts before it, positive after.
    typedef int (*Compare)(E* object, const K* key);

    explicit BTreeManager(Compare cmp) : tree_(64, 32, &BTreeManager::entryCompare), path_(&tree_, 0, 5), cmp_(cmp) {}
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;
    // Releases the tree's reference on every object.
    ~BTreeManager() {
        BT_Path p(&tree_);
        while (void* e = p.locate_first()) {
            p.delete_element();
            static_cast<E*>(e)->rel_ref(nullptr);
        }
    }

    Semaphore& lock() { return lock_; }
    int count() const { return tree_.count(); }

    // The object with the key, with one reference for the caller, or null.
    E* find(const K* key) {
        lock_.p();
        E* e = do_find(path_, key);
        lock_.v();
        return e;
    }
    // 1 inserted (the tree took a reference), 0 when the key is taken already.
    // A null key: the object itself is the key.
    int enqueue(E* object, const K* key) {
        lock_.p();
        int r = do_enqueue(path_, object, key);
        lock_.v();
        return r;
    }
    // 1 removed (the tree's reference released), 0 when no object has the key.
    int dequeue(const K* key) {
        lock_.p();
        int r = do_dequeue(path_, key);
        lock_.v();
        return r;
    }

    E* do_find(const K* key) { return do_find(path_, key); }
    int do_enqueue(E* object, const K* key) { return do_enqueue(path_, object, key); }
    int do_dequeue(const K* key) { return do_dequeue(path_, key); }

    E* do_find(BT_Path& path, const K* key) {
        Probe pr{cmp_, key, nullptr};
        void* e = path.locate_value(&pr);
        if (!e) return nullptr;
        static_cast<E*>(e)->get_ref(nullptr);
        return static_cast<E*>(e);
    }
    int do_enqueue(BT_Path& path, E* object, const K* key) {
        Probe pr{cmp_, key, key ? nullptr : object};
        if (path.locate_value(&pr)) return 0;
        if (!path.insert_element(object)) return 0;
        object->get_ref(nullptr);
        return 1;
    }
    int do_dequeue(BT_Path& path, const K* key) {
        Probe pr{cmp_, key, nullptr};
        if (!path.locate_value(&pr)) return 0;
        void* e = path.delete_element();
        if (!e) return 0;
        static_cast<E*>(e)->rel_ref(nullptr);
        return 1;
    }

    // A path of the caller's over this tree, for the do_ forms and walks.
    BT_Path* newPath() { return new BT_Path(&tree_, 0, 5); }
    // Calls fn on every object in key order; the caller holds the lock (shared is
    // enough). fn must not change the tree.
    void do_walk(const std::function<void(E*)>& fn) {
        BT_Path p(&tree_);
        for (void* e = p.locate_first(); e; e = p.locate_next()) fn(static_cast<E*>(e));
    }

private:
    // What the tree compares an entry against: the caller's key, or (key null) the
    // key of another object, compared by the object's own key through cmp.
    struct Probe {
        Compare cmp;
        const K* key;
        E* self;
    };
    static int entryCompare(const void* entry, const void* probe) {
        const Probe* p = static_cast<const Probe*>(probe);
        E* e = static_cast<E*>(const_cast<void*>(entry));
        if (p->key) return p->cmp(e, p->key);
        return p->cmp(e, reinterpret_cast<const K*>(p->self));
    }

    Semaphore lock_{1, 0, 0};
    BTree tree_;
    BT_Path path_;
    Compare cmp_;
};
