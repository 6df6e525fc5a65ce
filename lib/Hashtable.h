// Chained hash table (the fair-share table's storage). The table owns its nodes
// and their keys, never the values: whoever owns the values deletes them before
// the table goes. No locks: the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "base/zvstring.h"

// Hash of a key; FNV-1a over the text for strings.
struct hashfunction {
    size_t operator()(const string& s) const {
        uint64_t h = 1469598103934665603ULL;
        for (size_t i = 0; i < s.size(); ++i) {
            h ^= static_cast<unsigned char>(s.data()[i]);
            h *= 1099511628211ULL;
        }
        return static_cast<size_t>(h);
    }
    template <class K>
    size_t operator()(const K& k) const {
        return std::hash<K>()(k);
    }
};

template <class K, class V>
struct HashNode {
    HashNode(const K& k, const V& v) : key(k), value(v) {}
    K key;
    V value;
};

namespace zv {
// Bucket counts a table chooses from.
inline constexpr uint64_t kHashPrimes[27] = {
    17,       47,       113,      383,       743,       1583,      3191,      6113,       12281,
    24499,    49019,    98507,    190063,    394981,    787333,    1574393,   3148697,    6291431,
    12382907, 26165849, 50131667, 101131577, 203007929, 406572913, 811482053, 1624299623, 3246913403ULL};

inline uint64_t hashBucketCount(uint64_t request) {
    for (uint64_t p : kHashPrimes)
        if (p >= request) return p;
    return kHashPrimes[26];
}
}  // namespace zv

template <class K, class V, class H = hashfunction, class Eq = std::equal_to<K>>
class Hashtable {
public:
    typedef HashNode<K, V> Node;
    typedef std::list<Node*> HashBucket;

    explicit Hashtable(uint64_t request = 17)
        : buckets_(zv::hashBucketCount(request), nullptr), count_(0), max_load_(0.75f) {
        threshold_ = static_cast<uint64_t>(buckets_.size() * max_load_);
        end_bucket_ = new HashBucket();
        buckets_.back() = end_bucket_;
    }
    Hashtable(const Hashtable&) = delete;
    Hashtable& operator=(const Hashtable&) = delete;

    ~Hashtable() {
        for (HashBucket* b : buckets_) {
            if (!b) continue;
            for (Node* n : *b) delete n;
            b->clear();
        }
        count_ = 0;
        for (HashBucket*& b : buckets_) {
            delete b;
            b = nullptr;
        }
    }

    uint64_t size() const { return count_; }
    uint64_t bucket_count() const { return buckets_.size(); }
    uint64_t threshold() const { return threshold_; }

    // The value stored under k, or null.
    V* find(const K& k) {
        HashBucket* b = buckets_[index(k)];
        if (!b) return nullptr;
        for (Node* n : *b)
            if (eq_(n->key, k)) return &n->value;
        return nullptr;
    }

    // Stores v under k, replacing an earlier value (which is returned through old
    // when given). 1 when the key is new.
    int insert(const K& k, const V& v, V* old = nullptr) {
        if (V* cur = find(k)) {
            if (old) *old = *cur;
            *cur = v;
            return 0;
        }
        if (count_ + 1 > threshold_) rehash(count_ + 1);
        HashBucket*& b = buckets_[index(k)];
        if (!b) b = new HashBucket();
        b->push_back(new Node(k, v));
        ++count_;
        return 1;
    }

    // Removes k; 1 when it was present (its value is returned through old when given).
    int remove(const K& k, V* old = nullptr) {
        HashBucket* b = buckets_[index(k)];
        if (!b) return 0;
        for (auto it = b->begin(); it != b->end(); ++it) {
            if (eq_((*it)->key, k)) {
                if (old) *old = (*it)->value;
                delete *it;
                b->erase(it);
                --count_;
                return 1;
            }
        }
        return 0;
    }

    // Calls f(key, value) for every node, in bucket order.
    template <class F>
    void forEach(F f) {
        for (HashBucket* b : buckets_)
            if (b)
                for (Node* n : *b) f(n->key, n->value);
    }

private:
    size_t index(const K& k) const { return hash_(k) % buckets_.size(); }

    void rehash(uint64_t need) {
        uint64_t want = static_cast<uint64_t>(need / max_load_) + 1;
        uint64_t n = zv::hashBucketCount(want);
        if (n <= buckets_.size()) {
            threshold_ = UINT64_MAX;  // largest size reached: chains grow instead
            return;
        }
        std::vector<HashBucket*> nb(n, nullptr);
        for (HashBucket* b : buckets_) {
            if (!b) continue;
            for (Node* node : *b) {
                HashBucket*& t = nb[hash_(node->key) % n];
                if (!t) t = new HashBucket();
                t->push_back(node);
            }
            delete b;
        }
        buckets_.swap(nb);
        if (!buckets_.back()) buckets_.back() = new HashBucket();
        end_bucket_ = buckets_.back();
        threshold_ = static_cast<uint64_t>(buckets_.size() * max_load_);
    }

    std::vector<HashBucket*> buckets_;
    uint64_t count_;
    float max_load_;
    uint64_t threshold_;
    HashBucket* end_bucket_;
    H hash_;
    Eq eq_;
};
