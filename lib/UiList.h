// Doubly linked list of item pointers driven by cursors. The list never owns its
// items: removing links or destroying the list never deletes one. A cursor is a
// pointer to a link (null = before the first); it stays valid while its link is
// not removed by someone else. No locks: the owner serialises access.
#pragma once

// One link. Links are allocated and freed by the list only.
struct UiLink {
    UiLink* next_link;
    UiLink* prev_link;
    void* item;
};

template <class T>
class UiList {
public:
    typedef UiLink* cursor_t;

    UiList() : head(nullptr), tail(nullptr), count(0), cursor(nullptr) {}
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;
    virtual cursor_t& get_cur() { return cursor; }
    virtual ~UiList() { destroy(cursor); }

    int number() const { return count; }

    // Advances the cursor; null at the end (the cursor then stays on the tail).
    T* next(cursor_t& c) const {
        if (c == tail) return nullptr;
        c = c ? c->next_link : head;
        return static_cast<T*>(c->item);
    }
    T* next() { return next(get_cur()); }

    void insert_last(T* item, cursor_t& c) {
        UiLink* l = new UiLink{nullptr, tail, item};
        if (tail)
            tail->next_link = l;
        else
            head = l;
        tail = l;
        ++count;
        c = l;
    }
    void insert_last(T* item) { insert_last(item, get_cur()); }

    void insert_first(T* item, cursor_t& c) {
        UiLink* l = new UiLink{head, nullptr, item};
        if (head)
            head->prev_link = l;
        else
            tail = l;
        head = l;
        ++count;
        c = l;
    }
    void insert_first(T* item) { insert_first(item, get_cur()); }

    // Removes the link at the cursor and steps the cursor back, so that the next
    // next() yields the item that followed the removed one.
    void delete_next(cursor_t& c) {
        if (!c) return;
        if (c == head) {
            delete_first();
            c = nullptr;
        } else if (c == tail) {
            delete_last();
            c = tail;
        } else {
            UiLink* l = c;
            c = l->prev_link;
            l->prev_link->next_link = l->next_link;
            l->next_link->prev_link = l->prev_link;
            delete l;
            --count;
        }
    }
    void delete_next() { delete_next(get_cur()); }

    // Removes the first link carrying item (by identity); the item, or null when
    // absent (the cursor is then left on the tail).
    T* delete_elem(T* item, cursor_t& c) {
        c = nullptr;
        while (c != tail) {
            next(c);
            if (c->item == item) {
                delete_next(c);
                return item;
            }
        }
        return nullptr;
    }
    T* delete_elem(T* item) { return delete_elem(item, get_cur()); }

    T* delete_first() {
        if (!head) return nullptr;
        UiLink* l = head;
        head = l->next_link;
        if (head)
            head->prev_link = nullptr;
        else
            tail = nullptr;
        T* item = static_cast<T*>(l->item);
        delete l;
        --count;
        return item;
    }

    T* delete_last() {
        if (!tail) return nullptr;
        UiLink* l = tail;
        tail = l->prev_link;
        if (tail)
            tail->next_link = nullptr;
        else
            head = nullptr;
        T* item = static_cast<T*>(l->item);
        delete l;
        --count;
        return item;
    }

    void destroy(cursor_t& c) {
        while (count > 0) delete_first();
        head = tail = nullptr;
        count = 0;
        c = nullptr;
    }
    void destroy() { destroy(get_cur()); }

    UiLink* head;
    UiLink* tail;
    int count;
    cursor_t cursor;
};
