// Ref<T>: one reference on a counted object, held for a scope. Made from a pointer
// it takes a reference (get_ref with its label); adopt() takes over one the caller
// already holds. It releases exactly once (rel_ref with its label) when it goes or
// is reset, so the traces are those of the hand-written pair, in scope order.
// Movable, not copyable; a moved-from Ref holds nothing. Not thread safe itself.
// The labels must outlive the Ref (they are string literals everywhere).
#pragma once

#include <utility>

namespace zv {

template <class T>
class Ref {
public:
    Ref() = default;
    // Takes a reference under label; a null pointer holds nothing.
    Ref(T* p, const char* label) : p_(p), label_(label) {
        if (p_) p_->get_ref(label_);
    }
    // Takes over a reference the caller holds; releases it under label.
    static Ref adopt(T* p, const char* label) {
        Ref r;
        r.p_ = p;
        r.label_ = label;
        return r;
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)), label_(o.label_) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
            label_ = o.label_;
        }
        return *this;
    }
    ~Ref() { reset(); }

    // Releases now (once); the Ref holds nothing after.
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->rel_ref(label_);
    }
    // Hands the reference to the caller, who releases it; the Ref holds nothing after.
    [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    const char* label() const { return label_; }

private:
    T* p_ = nullptr;
    const char* label_ = nullptr;
};

}  // namespace zv
