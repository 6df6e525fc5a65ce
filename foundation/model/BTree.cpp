/*
 * Keeps opaque pointers in order in a vector of non-empty leaves, each itself in order, so a
 * lookup first picks a leaf by its last entry and then searches inside it. A path is a pair of
 * plain indexes plus a flag: lookups and steps set them, and insertion and deletion act on them
 * and adjust them when leaves split, merge or vanish. Other paths are not adjusted, so they need a
 * new lookup after such a change.
 */
#include "model/BTree.h"

#include <algorithm>

BTree::BTree(int maxNode, int minNode, Compare cmp)
    : maxNode_(maxNode < 4 ? 4 : maxNode), minNode_(minNode < 1 ? 1 : minNode), cmp_(cmp) {
    // Keeps a split from producing underfull leaves: limits of 5 and 4 become 5 and 2, and the 6
    // entries that force a split give 3 and 3.
    if (minNode_ * 2 > maxNode_) minNode_ = maxNode_ / 2;
}

BT_Path::BT_Path(BTree* tree, int capacity, int growth) : tree_(tree), path_(capacity, growth) {}

// The flag alone is not enough, since another path may have shrunk the tree; the bounds are tested
// again before an entry is touched.
bool BT_Path::on() const {
    return on_ && leaf_ >= 0 && leaf_ < static_cast<int>(tree_->leaves_.size()) && index_ >= 0 &&
           index_ < static_cast<int>(tree_->leaves_[leaf_].size());
}

void* BT_Path::locate_value(const void* key, BTree::Compare cmp) {
    if (!cmp) cmp = tree_->cmp_;
    on_ = false;
    auto& leaves = tree_->leaves_;
    if (!cmp || leaves.empty()) {
        leaf_ = leaves.empty() ? -1 : 0;
        index_ = 0;
        return nullptr;
    }
    // First leaf whose last entry is not below the key (none: past the last leaf): the
    // hint's leaf when it is that one, else by a search over the leaves.
    size_t lo = 0, hi = leaves.size();
    int hint = tree_->hint_.load(std::memory_order_relaxed);
    bool hit = false;
    if (hint >= 0 && static_cast<size_t>(hint) < leaves.size()) {
        size_t h = static_cast<size_t>(hint);
        if (cmp(leaves[h].back(), key) >= 0) {
            // The leaf before must end below the key, or an earlier leaf could be the right one.
            hit = h == 0 || cmp(leaves[h - 1].back(), key) < 0;
            lo = h;
        } else if (h + 1 == leaves.size()) {
            // Even the last leaf ends below the key, so no search is needed.
            hit = true;
            lo = leaves.size();
        }
    }
    if (!hit) {
        lo = 0;
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (cmp(leaves[mid].back(), key) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        // A position past the last leaf is not stored, as it names no leaf.
        if (lo < leaves.size()) tree_->hint_.store(static_cast<int>(lo), std::memory_order_relaxed);
    }
    if (lo == leaves.size()) {
        // Beyond every entry: insertion point at the end of the last leaf.
        leaf_ = static_cast<int>(leaves.size()) - 1;
        index_ = static_cast<int>(leaves[leaf_].size());
        return nullptr;
    }
    BTree::Leaf& l = leaves[lo];
    auto it =
        std::lower_bound(l.begin(), l.end(), key, [cmp](void* e, const void* k) { return cmp(e, k) < 0; });
    leaf_ = static_cast<int>(lo);
    index_ = static_cast<int>(it - l.begin());
    if (it != l.end() && cmp(*it, key) == 0) {
        on_ = true;
        return *it;
    }
    return nullptr;
}

void* BT_Path::locate_first() {
    auto& leaves = tree_->leaves_;
    if (leaves.empty()) {
        on_ = false;
        leaf_ = -1;
        return nullptr;
    }
    leaf_ = 0;
    index_ = 0;
    on_ = true;
    return leaves[0][0];
}

void* BT_Path::locate_last() {
    auto& leaves = tree_->leaves_;
    if (leaves.empty()) {
        on_ = false;
        leaf_ = -1;
        return nullptr;
    }
    leaf_ = static_cast<int>(leaves.size()) - 1;
    index_ = static_cast<int>(leaves[leaf_].size()) - 1;
    on_ = true;
    return leaves[leaf_][index_];
}

void* BT_Path::locate_next() {
    auto& leaves = tree_->leaves_;
    if (leaf_ < 0 || leaf_ >= static_cast<int>(leaves.size())) {
        on_ = false;
        return nullptr;
    }
    // On an entry: step past it. After a deletion or a failed lookup the position
    // already names the next entry.
    if (on_) ++index_;
    // The index may equal the leaf's size, after stepping off its last entry, deleting that entry
    // or a lookup beyond all entries; the walk then goes on at the start of the next leaf.
    while (leaf_ < static_cast<int>(leaves.size()) && index_ >= static_cast<int>(leaves[leaf_].size())) {
        ++leaf_;
        index_ = 0;
    }
    if (leaf_ >= static_cast<int>(leaves.size())) {
        on_ = false;
        leaf_ = static_cast<int>(leaves.size());
        return nullptr;
    }
    on_ = true;
    return leaves[leaf_][index_];
}

int BT_Path::insert_element(void* element) {
    auto& leaves = tree_->leaves_;
    // A path already on an entry is refused, so a second insertion needs a new lookup first. Order
    // is not checked here: the position is taken as given.
    if (on_) return 0;
    if (leaves.empty()) {
        leaves.emplace_back();
        leaves[0].reserve(tree_->maxNode_ + 1);
        leaf_ = 0;
        index_ = 0;
    }
    if (leaf_ < 0 || leaf_ >= static_cast<int>(leaves.size())) return 0;
    BTree::Leaf& l = leaves[leaf_];
    if (index_ < 0 || index_ > static_cast<int>(l.size())) return 0;
    l.insert(l.begin() + index_, element);
    ++tree_->count_;
    if (static_cast<int>(l.size()) > tree_->maxNode_) {
        // Split in two halves; the path follows the new entry.
        int half = static_cast<int>(l.size()) / 2;
        BTree::Leaf right(l.begin() + half, l.end());
        right.reserve(tree_->maxNode_ + 1);
        l.resize(half);
        // This may move the leaves in memory, so l must not be used afterwards. With a maximum of
        // 64, 65 entries split into 32 and 33, and index 40 becomes index 8 of the right leaf.
        leaves.insert(leaves.begin() + leaf_ + 1, std::move(right));
        if (index_ >= half) {
            ++leaf_;
            index_ -= half;
        }
    }
    tree_->hint_.store(leaf_, std::memory_order_relaxed);
    on_ = true;
    return 1;
}

int BT_Path::insert_element(void* element, const void* key, BTree::Compare cmp) {
    if (locate_value(key, cmp)) return 0;
    return insert_element(element);
}

void* BT_Path::delete_element() {
    if (!on()) return nullptr;
    auto& leaves = tree_->leaves_;
    BTree::Leaf& l = leaves[leaf_];
    void* e = l[index_];
    l.erase(l.begin() + index_);
    --tree_->count_;
    on_ = false;
    if (l.empty()) {
        // Empty leaves are never kept, because lookups call back() on leaves unchecked. The
        // following leaf slides into leaf_, so index 0 is the next entry.
        leaves.erase(leaves.begin() + leaf_);
        index_ = 0;
    } else if (static_cast<int>(l.size()) < tree_->minNode_ && leaf_ + 1 < static_cast<int>(leaves.size()) &&
               static_cast<int>(l.size() + leaves[leaf_ + 1].size()) <= tree_->maxNode_) {
        // Merge with the right neighbour.
        BTree::Leaf& r = leaves[leaf_ + 1];
        l.insert(l.end(), r.begin(), r.end());
        leaves.erase(leaves.begin() + leaf_ + 1);
    } else if (static_cast<int>(l.size()) < tree_->minNode_ && leaf_ > 0 &&
               static_cast<int>(l.size() + leaves[leaf_ - 1].size()) <= tree_->maxNode_) {
        BTree::Leaf& left = leaves[leaf_ - 1];
        int shift = static_cast<int>(left.size());
        left.insert(left.end(), l.begin(), l.end());
        leaves.erase(leaves.begin() + leaf_);
        --leaf_;
        // The entries now follow those of the left leaf: with 20 there before, index 3 becomes 23.
        // A merge with the right neighbour appends behind and needs no such shift.
        index_ += shift;
    }
    return e;
}
