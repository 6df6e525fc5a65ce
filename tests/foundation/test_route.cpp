/*
 * Sends elements, contexts, vectors and records through memory streams and checks both the values
 * that come back and, where the format is fixed, the exact bytes. The test contexts name their
 * fields by number: encode() routes each number in turn, fetch() supplies the value when writing
 * and insert() takes it when reading. Decoding into a null target makes a new object, for a
 * context through the allocator registered for its sub-type, while decoding into an existing one
 * fills it. Allocator registrations are shared by the tests and outlast them, so the test that
 * expects Probe's sub-type to be unknown must run before another registers it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VectorRoute.h"
#include "route/Context.h"
#include "stream/ZvStream.h"

namespace {

// A small routable object: two fields under their own numbers.
class Probe : public Context {
public:
    static constexpr int kSub = 901;
    int sub_type() const override { return kSub; }
    int encode(ZvStream& s) override {
        // The fields are written and read in this order, and the && stops at the first one that
        // fails.
        return route_variable(s, 9001, __PRETTY_FUNCTION__) && route_variable(s, 9002, __PRETTY_FUNCTION__);
    }
    // Makes a new heap element for each call, which the caller has to deallocate. An unknown
    // number gives null.
    Element* fetch(int specNumber) override {
        if (specNumber == 9001) return Element::allocate_int(number);
        if (specNumber == 9002) return Element::allocate_string(name);
        return nullptr;
    }
    // Takes over the element: the value is copied out first, then the element is deallocated, also
    // when the number is unknown.
    int insert(int specNumber, Element* e) override {
        if (specNumber == 9001) number = e->to_int();
        if (specNumber == 9002) name = e->to_string();
        e->deallocate();
        return 1;
    }
    int number = 0;
    string name;
};

Context* makeProbe() { return new Probe(); }

// Leaves the element with the caller, so a context on the stack can be passed as well. Just the
// bytes up to position() are copied, not the whole buffer.
std::vector<char> encodeElement(Element* e) {
    XdrMemStream out(4096);
    EXPECT_EQ(Element::route_encode(out, e), 1);
    return std::vector<char>(out.buffer(), out.buffer() + out.position());
}

}  // namespace

TEST(Route, ScalarElementsRoundTripThroughNullTarget) {
    std::vector<Element*> in = {Element::allocate_int(-7), Element::allocate_int64(1LL << 40),
                                Element::allocate_float(2.5),
                                Element::allocate_string("a longer text than 23 chars")};
    for (Element* e : in) {
        auto bytes = encodeElement(e);
        XdrMemStream back(bytes.data(), bytes.size());
        back.decode();
        // Null asks route_decode to make the element itself, from the type that it reads from the
        // stream.
        Element* got = nullptr;
        ASSERT_EQ(Element::route_decode(back, got), 1);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->type(), e->type());
        EXPECT_EQ(got->to_string(), e->to_string());
        got->deallocate();
        e->deallocate();
    }
}

TEST(Route, IntElementWireForm) {
    Element* e = Element::allocate_int(7);
    auto bytes = encodeElement(e);
    // The type number comes first and then the value, each as four bytes with the highest first.
    const unsigned char want[] = {0, 0, 0, 29, 0, 0, 0, 7};
    ASSERT_EQ(bytes.size(), sizeof want);
    EXPECT_EQ(0, memcmp(bytes.data(), want, sizeof want));
    e->deallocate();
}

TEST(Route, ContextRoundTripAndUnregisteredSubType) {
    Probe p;
    p.number = 42;
    p.name = "node01.example";
    auto bytes = encodeElement(&p);
    {
        XdrMemStream back(bytes.data(), bytes.size());
        back.decode();
        Element* got = nullptr;
        // The bytes are well formed here, but there is no allocator to make the object. The target
        // must stay null, so the caller has nothing to free.
        EXPECT_EQ(Element::route_decode(back, got), 0) << "sub-type not registered yet";
        EXPECT_EQ(got, nullptr);
    }
    ContextFactory::add_context_allocator(Probe::kSub, &makeProbe);
    XdrMemStream back(bytes.data(), bytes.size());
    back.decode();
    Element* got = nullptr;
    ASSERT_EQ(Element::route_decode(back, got), 1);
    // The cast succeeds only if the object came from the registered allocator and not as some
    // plain Context.
    auto* q = dynamic_cast<Probe*>(got);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->number, 42);
    EXPECT_EQ(q->name, "node01.example");
    got->deallocate();
}

// Sub-types below and past the table of small ones, and negative ones: none until
// registered, then the allocator registered last, while other threads look up
// (ZV_TEST_LABEL_CONCURRENCY).
TEST(Route, AllocatorsOfEverySubTypeAnswerTheLastRegistered) {
    struct Made : Context {};
    // Kept as function pointers so that the test can compare them with what the lookup returns.
    static Context* (*const first)() = [] { return static_cast<Context*>(new Made()); };
    static Context* (*const second)() = [] { return static_cast<Context*>(new Probe()); };
    std::atomic<bool> stop{false};
    // The answers are thrown away. The thread is there so that lookups overlap with the
    // registrations below.
    std::thread reader([&] {
        while (!stop) (void)ContextFactory::allocator(ZV_STEP);
    });
    // The values lie on both sides of 1024, far above it and below zero. The loop uses EXPECT and
    // not ASSERT, so an early return cannot skip stop and join, which would destroy a running
    // thread object and terminate the program.
    for (int sub : {1000, 1023, 1024, 1025, 70000, -3}) {
        SCOPED_TRACE(sub);
        EXPECT_EQ(ContextFactory::allocator(sub), nullptr);
        ContextFactory::add_context_allocator(sub, first);
        EXPECT_EQ(ContextFactory::allocator(sub), first);
        ContextFactory::add_context_allocator(sub, second);
        EXPECT_EQ(ContextFactory::allocator(sub), second);
        // Registering null takes the allocator away again, so the sub-type is left unregistered as
        // it was found.
        ContextFactory::add_context_allocator(sub, nullptr);
        EXPECT_EQ(Context::allocate_context(sub), nullptr);
    }
    stop = true;
    reader.join();
}

TEST(Route, TruncatedAndForgedInputFailsCleanly) {
    Probe p;
    p.name = "x";
    ContextFactory::add_context_allocator(Probe::kSub, &makeProbe);
    auto bytes = encodeElement(&p);
    // Tries each proper prefix, from no bytes up to one byte short. The full length is left out
    // because it would decode.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        XdrMemStream back(bytes.data(), cut);
        back.decode();
        Element* got = nullptr;
        EXPECT_EQ(Element::route_decode(back, got), 0) << cut;
        EXPECT_EQ(got, nullptr);
    }
    // A string whose length claims 1 GiB.
    const unsigned char forged[] = {0, 0, 0, 55, 0x40, 0, 0, 0, 'a', 'b', 'c', 'd'};
    XdrMemStream back(reinterpret_cast<const char*>(forged), sizeof forged);
    back.decode();
    Element* got = nullptr;
    EXPECT_EQ(Element::route_decode(back, got), 0);
}

TEST(Route, VectorWireFormAndBounds) {
    // The second argument, 5, is what appears on the wire after the element count: the two inserts
    // give the count 2, then 5, then 7 and 9.
    Vector<int> v(0, 5);
    v.insert(7);
    v.insert(9);
    XdrMemStream out(64);
    ASSERT_EQ(v.route(out), 1);
    const unsigned char want[] = {0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 9};
    ASSERT_EQ(out.position(), sizeof want);
    EXPECT_EQ(0, memcmp(out.buffer(), want, sizeof want));

    const unsigned char zero[] = {0, 0, 0, 0, 0, 0, 0, 5};
    Vector<string> s(0, 5);
    XdrMemStream z(reinterpret_cast<const char*>(zero), sizeof zero);
    z.decode();
    EXPECT_EQ(s.route(z), 1);
    EXPECT_EQ(s.size(), 0);
    EXPECT_EQ(s.getCapacity(), 0);
    // The count 0xffffffff is -1 as a signed int and must be refused.
    const unsigned char neg[] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 5};
    XdrMemStream n(reinterpret_cast<const char*>(neg), sizeof neg);
    n.decode();
    EXPECT_EQ(s.route(n), 0);
    // The count is 2147483647, the largest int, with no element bytes behind it.
    const unsigned char huge[] = {0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 5};
    XdrMemStream h(reinterpret_cast<const char*>(huge), sizeof huge);
    h.decode();
    EXPECT_EQ(s.route(h), 0);
}

TEST(Route, RecordsOnSocketPairEndAndSkip) {
    MemoryRecordStream st;
    int a = 1, b = 2, c = 3;
    ASSERT_TRUE(st.route(a) && st.route(b));
    ASSERT_TRUE(st.endofrecord(TRUE));
    ASSERT_TRUE(st.route(c));
    ASSERT_TRUE(st.endofrecord(TRUE));
    // Reads the bytes back as two records, the first with 1 and 2, the second with 3.
    MemoryRecordStream in(st.bytes().data(), st.bytes().size());
    int x = 0;
    // Before the first read this moves to the first record and drops nothing, so the next value is
    // 1.
    ASSERT_TRUE(in.skiprecord());
    ASSERT_TRUE(in.route(x));
    EXPECT_EQ(x, 1);
    ASSERT_TRUE(in.skiprecord());  // drops the rest of the first record
    ASSERT_TRUE(in.route(x));
    EXPECT_EQ(x, 3);
}

TEST(Route, FloatConversionsClampToTheTargetRange) {
    struct Case {
        double v;
        int i;
        long long l;
    };
    // Converting a double outside the target's range is undefined in C++, so large values must end
    // at the nearest limit and NaN at 0. Inside the range the fraction is cut off towards zero:
    // -7.9 gives -7.
    const Case cases[] = {
        {2.65748e+180, 2147483647, 9223372036854775807LL},
        {-1e300, -2147483647 - 1, -9223372036854775807LL - 1},
        {__builtin_nan(""), 0, 0},
        {-7.9, -7, -7},
    };
    for (const auto& c : cases) {
        FloatElement f(c.v);
        EXPECT_EQ(f.to_int(), c.i) << c.v;
        EXPECT_EQ(f.to_int64(), c.l) << c.v;
    }
}

namespace {
// Fields of every scalar type and an array, routed with heap elements or, when
// lending, with scalars lent from the stack both ways.
class Lender : public Context {
public:
    static constexpr int kSub = 904;
    explicit Lender(bool lend) : lend_(lend) {}
    int sub_type() const override { return kSub; }
    int encode(ZvStream& s) override {
        // One failed field ends the whole encode with 0.
        for (int f = 9101; f <= 9105; ++f)
            if (!route_variable(s, f, __PRETTY_FUNCTION__)) return 0;
        return 1;
    }
    Element* fetch(int specNumber) override {
        switch (specNumber) {
            case 9101:
                return Element::allocate_int(i);
            case 9102:
                return Element::allocate_int64(h);
            case 9103:
                return Element::allocate_float(d);
            case 9104:
                return Element::allocate_string(text);
            case 9105: {
                auto* a = new ArrayElement(ZV_INT);
                // An array of one int, so a successful decode leaves arrayItems at 1.
                a->append(Element::allocate_int(i + 1));
                return a;
            }
            default:
                return nullptr;
        }
    }
    // When lending, the scalars are placed in the caller's slot instead of on the heap, and they
    // are valid just as long as the slot holds them. The array and unknown numbers still go
    // through fetch().
    Element* fetchInto(int specNumber, ElementSlot& slot) override {
        if (!lend_) return fetch(specNumber);
        switch (specNumber) {
            case 9101:
                return slot.lendInt(i);
            case 9102:
                return slot.lendInt64(h);
            case 9103:
                return slot.lendFloat(d);
            case 9104:
                return slot.lendString(text);
            default:
                return fetch(specNumber);
        }
    }
    // Tells the caller that insert() copies the value and keeps no pointer to the element, so an
    // element from the stack may be passed to it.
    int insertsByValue() const override { return lend_ ? 1 : 0; }
    int insert(int specNumber, Element* e) override {
        switch (specNumber) {
            case 9101:
                i = e->to_int();
                break;
            case 9102:
                h = e->to_int64();
                break;
            case 9103:
                d = e->to_float();
                break;
            case 9104:
                text = e->to_string();
                break;
            case 9105:
                // -1 marks an element that is no array, which differs from an empty array with 0
                // items.
                arrayItems = e->to_vector() ? e->to_vector()->size() : -1;
                break;
        }
        // Called for lent elements too. For those it does nothing, so insert() need not know where
        // the element came from.
        e->deallocate();
        return 1;
    }
    bool lend_;
    int i = 0;
    long long h = 0;
    double d = 0;
    string text;
    int arrayItems = 0;
};
}  // namespace

TEST(Route, LentScalarsRouteAsHeapElementsDo) {
    const std::string longText(3000, 'q');
    // The lengths are 0, 5, 23 and 3000 characters.
    for (const char* t : {"", "short", "exactly twenty-three ch", longText.c_str()}) {
        Lender heap(false), lent(true);
        for (Lender* l : {&heap, &lent}) {
            l->i = -5;
            l->h = 1LL << 41;
            l->d = 0.25;
            l->text = t;
        }
        std::vector<char> a = encodeElement(&heap), b = encodeElement(&lent);
        // Lending must not change the wire form. That is why the loop below can decode the lent
        // bytes into receivers of both kinds.
        EXPECT_EQ(a, b) << t;
        for (bool lend : {false, true}) {
            Lender back(lend);
            // The target already exists, so no allocator is needed: Lender's sub-type is not
            // registered in these tests.
            Element* target = &back;
            XdrMemStream in(b.data(), b.size(), XdrMemStream::borrowed);
            ASSERT_EQ(Element::route_decode(in, target), 1);
            EXPECT_EQ(back.i, -5);
            EXPECT_EQ(back.h, 1LL << 41);
            EXPECT_EQ(back.d, 0.25);
            EXPECT_STREQ(back.text.c_str(), t);
            EXPECT_EQ(back.arrayItems, 1) << "the array still arrives on the heap";
        }
    }
    // A slot lends one element at a time; a context through a slot is made on the heap.
    ElementSlot slot;
    Element* first = slot.lendInt(1);
    EXPECT_EQ(slot.holds(first), 1);
    // Takes the place of the first element, so first must not be used from here on.
    Element* second = slot.lendString("two");
    EXPECT_EQ(slot.holds(second), 1);
    EXPECT_EQ(second->to_string(), "two");
    second->deallocate();  // does nothing; the slot destroys it
    EXPECT_EQ(slot.lendType(ZV_CONTEXT), nullptr);
}
