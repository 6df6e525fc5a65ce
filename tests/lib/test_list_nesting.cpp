#include <gtest/gtest.h>

#include "ContextList.h"
#include "stream/ZvStream.h"

namespace {

// An object that holds a list of its own kind: hostile input can nest it deeply.
class Nest : public Context {
public:
    static constexpr int kSub = 905;
    int sub_type() const override { return kSub; }
    Element* key() override { return Element::allocate_int(1); }
    int routeFastPath(ZvStream& s) override {
        return s.encoding() ? children.encodeFastPath(s) : children.decodeFastPath(s);
    }
    ContextList<Nest> children;
};
Context* makeNest() { return new Nest(); }

// A chain of n objects, each the only child of the one before.
std::vector<char> chain(int n) {
    Nest* top = new Nest();
    Nest* at = top;
    for (int i = 1; i < n; ++i) {
        Nest* c = new Nest();
        typename UiList<Element>::cursor_t cur = nullptr;
        at->children.insert_last(c, cur);
        at = c;
    }
    XdrMemStream out(1 << 20);
    EXPECT_EQ(top->children.encodeFastPath(out), 1);
    std::vector<char> bytes(out.buffer(), out.buffer() + out.position());
    delete top;
    return bytes;
}

}  // namespace

TEST(ListNesting, FastPathDecodingStopsAtTheNestingBound) {
    ContextFactory::add_context_allocator(Nest::kSub, &makeNest);
    struct Case {
        int depth;
        int ok;
    };
    for (const Case c : {Case{10, 1}, Case{200, 0}}) {
        auto bytes = chain(c.depth);
        XdrMemStream in(bytes.data(), bytes.size());
        in.decode();
        ContextList<Nest> got;
        EXPECT_EQ(got.decodeFastPath(in), c.ok) << c.depth;
    }
}
