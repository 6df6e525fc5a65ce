/*
 * Runs a ContextList of small counted objects through its tagged and fast forms and checks the
 * bytes, the decoded contents and what happens to references. A test usually fills one list,
 * encodes it for a peer version and update mode, and decodes the bytes into another list, whose
 * earlier contents decide what is updated, added or dropped. Lists of Rec work without a registry,
 * while lists of RegRec can look names up in g_registry. The fixture resets the peer version and
 * the recorded references and compares the live object count at the end, so a test must leave
 * nothing behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "list_bytes.h"
#include "list_fixtures.h"

using namespace lt;

namespace {

const char* const kEnd = ".end of context list.";

class ContextListTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerTypes();
        setPeer(212);
        g_refs.clear();
        live0 = g_live;
    }
    void TearDown() override {
        g_registry.clear();
        setPeer(212);
        EXPECT_EQ(g_live, live0) << "objects leaked or deleted twice";
    }
    int live0 = 0;
};

// "a1,b2" for a list of Recs.
template <class L>
std::string contents(const L& l) {
    std::string r;
    typename L::cursor_t c = nullptr;
    while (auto* o = l.next(c)) {
        if (!r.empty()) r += ',';
        r += o->name.c_str();
        r += std::to_string(o->number);
    }
    return r;
}

// The object type comes from what next() returns, with the pointer taken off; decltype does not
// run the call. The list gets plain new objects, and its flags decide how they are given up.
template <class L>
void fill(L& l, std::initializer_list<std::pair<const char*, int>> items) {
    for (auto& [n, v] : items)
        l.insert_last(new typename std::remove_pointer_t<decltype(l.next(l.list.cursor))>(n, v));
}

enum Form { Tagged, Fast };

template <class L>
Bytes encodeList(L& l, Form f, int mode = 1) {
    return encodeWith([&](ZvStream& s) { return f == Tagged ? l.route(s) : l.routeFastPath(s); }, mode);
}

// Decodes bytes into l; the decoding's result. mode_after receives the stream's updateMode.
template <class L>
int decodeList(L& l, const Bytes& b, Form f, int* mode_after = nullptr, int mode_before = 1) {
    XdrMemStream s(b.data(), b.size());
    s.decode();
    s.updateMode = mode_before;
    int r = f == Tagged ? l.route(s) : l.routeFastPath(s);
    if (mode_after) *mode_after = s.updateMode;
    return r;
}

// The same record in its two forms: the tagged one names each field and closes with 0, the fast
// one is just the values in routing order. For "node01" and 7 the fast form takes 16 bytes: the
// length, eight bytes of padded text and the number.
Bytes recTagged(const char* name, int number) {
    return W().i(17).i(kRecSub).i(kSpecName).se(name).i(kSpecNumber).ie(number).i(0).b;
}
Bytes recFast(const char* name, int number) { return W().s(name).i(number).b; }

// One list holding node01 (7), deleteOnRemove 0, locateExisting 1, overrides unset, mode 1:
// the encoder's bytes against the layout built here by hand and against the checked-in bytes,
// and the checked-in bytes decoded back.
TEST_F(ContextListTest, GoldenLayouts) {
    // Tagged items go 5004 locate, 5003 delete, 5002 mode, 5001 objects, so the flags and the mode
    // are known before the first object is decoded. Fast follows the same order without the item
    // numbers. Peer 99 gets no locate flag, and the fast peers 150 and 99 get a count in place of
    // the end marker.
    struct Case {
        const char* golden;
        int peer;
        Form form;
        Bytes want;
    } cases[] = {
        {"clist_tagged_212", 212, Tagged,
         W().i(5004)
             .ie(1)
             .i(5003)
             .ie(0)
             .i(5002)
             .ie(1)
             .i(5001)
             .se("node01")
             .add(recTagged("node01", 7))
             .se(kEnd)
             .i(0)
             .b},
        {"clist_tagged_150", 150, Tagged,
         W().i(5004)
             .ie(1)
             .i(5003)
             .ie(0)
             .i(5002)
             .ie(1)
             .i(5001)
             .se("node01")
             .add(recTagged("node01", 7))
             .se(kEnd)
             .i(0)
             .b},
        {"clist_tagged_99", 99, Tagged,
         W().i(5003).ie(0).i(5002).ie(1).i(5001).se("node01").add(recTagged("node01", 7)).se(kEnd).i(0).b},
        {"clist_fast_212", 212, Fast,
         W().i(1).i(0).i(1).se("node01").i(kRecSub).add(recFast("node01", 7)).se(kEnd).b},
        {"clist_fast_150", 150, Fast,
         W().i(1).i(0).i(1).i(1).se("node01").i(kRecSub).add(recFast("node01", 7)).b},
        {"clist_fast_99", 99, Fast, W().i(0).i(1).i(1).se("node01").i(kRecSub).add(recFast("node01", 7)).b},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.golden);
        setPeer(k.peer);
        RecList l;
        l.deleteOnRemove = 0;
        Rec* r = new Rec("node01", 7);
        l.insert_last(r);
        Bytes got = encodeList(l, k.form);
        EXPECT_EQ(got, k.want);
        EXPECT_EQ(r->locks, 0);
        EXPECT_EQ(golden(k.golden, got), k.want);
        delete r;  // deleteOnRemove 0 with refOnInsert: the list only releases
        // Empties the list by hand: its one item is already deleted, and the list's destructor
        // would otherwise still find it.
        l.list.destroy();

        RecList back;
        // The value 5 never travels here, so a flag that still holds 5 was not in the bytes.
        back.locateExisting = 5;
        back.deleteOnRemove = 5;
        int mode = 9;
        ASSERT_EQ(decodeList(back, golden(k.golden, got), k.form, &mode), 1);
        EXPECT_EQ(contents(back), "node017");
        EXPECT_EQ(back.deleteOnRemove, 0);
        EXPECT_EQ(back.locateExisting, k.peer <= 99 ? 5 : 1);  // not sent to old peers
        EXPECT_EQ(mode, 1);
    }
}

TEST_F(ContextListTest, EmptyTaggedList) {
    RecList l;
    EXPECT_EQ(encodeList(l, Tagged, 2),
              W().i(5004).ie(1).i(5003).ie(1).i(5002).ie(2).i(5001).se(kEnd).i(0).b);
    setPeer(99);
    EXPECT_EQ(encodeList(l, Tagged, 2), W().i(5003).ie(1).i(5002).ie(2).i(5001).se(kEnd).i(0).b);
}

// Receiver holds a1, c3; sender sends a10, b20 under each update mode, in both forms.
TEST_F(ContextListTest, UpdateModes) {
    // Mode 0 drops a1 and c3 first. Mode 1 updates a, keeps c and adds b; mode 2 updates a and
    // discards b. Mode 5 does not match keys, so a1 stays and a10 joins it as a second object of
    // that name.
    struct Case {
        int mode;
        const char* after;
    } cases[] = {{0, "a10,b20"}, {1, "a10,c3,b20"}, {2, "a10,c3"}, {5, "a1,c3,a10,b20"}};
    for (Form f : {Tagged, Fast}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << "form " << f << " mode " << k.mode);
            RecList out;
            fill(out, {{"a", 10}, {"b", 20}});
            Bytes b = encodeList(out, f, k.mode);
            RecList in;
            fill(in, {{"a", 1}, {"c", 3}});
            int mode = 0;
            ASSERT_EQ(decodeList(in, b, f, &mode, 1), 1);
            EXPECT_EQ(contents(in), k.after);
            // The tagged form puts the stream's mode back; the fast path leaves the received one.
            EXPECT_EQ(mode, f == Tagged ? 1 : k.mode);
        }
    }
}

TEST_F(ContextListTest, ModeZeroReleasesWhenNotDeleting) {
    RecList out;
    // This flag travels ahead of the objects, so the receiver already holds 0 when mode 0 clears
    // its list; it then releases x instead of deleting it. x has two references, the test's and
    // the list's, and keeps the test's.
    out.deleteOnRemove = 0;
    Bytes b = encodeList(out, Tagged, 0);
    RecList in;
    Rec* held = new Rec("x", 1);
    held->get_ref("test");
    in.insert_last(held);
    ASSERT_EQ(decodeList(in, b, Tagged), 1);
    EXPECT_EQ(in.number(), 0);
    EXPECT_EQ(held->display_ref(), 1);  // the list's reference went back
    EXPECT_EQ(g_refs.back(), "-void ContextList<Object>::clearList() [with Object = lt::Rec]");
    held->rel_ref("test");
}

TEST_F(ContextListTest, DisabledObjectsAbsentFromEveryForm) {
    for (auto [peer, f] : {std::pair{212, Tagged}, {212, Fast}, {150, Fast}, {99, Fast}}) {
        SCOPED_TRACE(testing::Message() << peer << " " << f);
        setPeer(peer);
        RecList out;
        fill(out, {{"a", 1}, {"b", 2}, {"c", 3}});
        // Takes b, the middle one, out of the traffic. The older fast forms write their count up
        // front, so it must leave b out too: 2 for three objects.
        static_cast<Rec*>(out.list.head->next_link->item)->routable = 0;
        Bytes b = encodeList(out, f);
        if (peer < 200) {
            int at = peer == 150 ? 12 : 8;  // the count after the flags and mode
            EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 4), W().i(2).b);
        }
        RecList in;
        ASSERT_EQ(decodeList(in, b, f), 1);
        EXPECT_EQ(contents(in), "a1,c3");
    }
}

// Sent flag values from the stream's overrides, and the locate override restored.
TEST_F(ContextListTest, OverridesDecideSentFlags) {
    // The list's own values are locate 1 and delete 0. An override of 2 sends the list's own
    // value, 0 sends 0, and 1, 5 and 7 send 1 in these cases. Encoding does not change the list,
    // so the two forms can share it.
    struct Case {
        int locOv, delOv, wantLoc, wantDel;
    } cases[] = {{2, 2, 1, 0}, {0, 2, 0, 0}, {1, 1, 1, 1}, {7, 0, 1, 0}, {2, 5, 1, 1}};
    for (const Case& k : cases) {
        RecList l;
        l.deleteOnRemove = 0;
        for (Form f : {Fast, Tagged}) {
            XdrMemStream s(4096);
            s.encode();
            s.locateOverride = k.locOv;
            s.deleteOverride = k.delOv;
            ASSERT_EQ(f == Fast ? l.routeFastPath(s) : l.route(s), 1);
            EXPECT_EQ(s.locateOverride, k.locOv);
            EXPECT_EQ(s.deleteOverride, k.delOv);
            Bytes b(s.buffer(), s.buffer() + s.position());
            Bytes want = f == Fast ? W().i(k.wantLoc).i(k.wantDel).b
                                   : W().i(5004).ie(k.wantLoc).i(5003).ie(k.wantDel).b;
            EXPECT_EQ(Bytes(b.begin(), b.begin() + want.size()), want)
                << k.locOv << " " << k.delOv << " " << f;
        }
    }
    // Restored after a failed encoding too.
    RecList l;
    // The first item, 5004 with its int element, needs 12 bytes and the buffer has 8, so the
    // encoding fails on it.
    XdrMemStream tiny(8);
    tiny.encode();
    tiny.locateOverride = 0;
    EXPECT_EQ(l.encode(tiny), 0);
    EXPECT_EQ(tiny.locateOverride, 0);
}

// A Rec that carries a list of its own.
class Box : public Rec {
public:
    explicit Box(const char* n = "", int v = 0) : Rec(n, v) {}
    static constexpr int kSub = 954;
    int sub_type() const override { return kSub; }
    // Only the fast path carries the inner list, right after the two fields; the tagged form
    // inherited from Rec leaves it out.
    int routeFastPath(ZvStream& s) override { return Rec::routeFastPath(s) && inner.routeFastPath(s); }
    RecList inner;
};

TEST_F(ContextListTest, NestedListSendsItsOwnLocateFlag) {
    ContextFactory::add_context_allocator(Box::kSub, [] { return static_cast<Context*>(new Box()); });
    ContextList<Box> out;
    Box* box = new Box("outer", 1);
    box->inner.locateExisting = 1;
    out.insert_last(box);
    XdrMemStream s(4096);
    s.encode();
    // The override applies to the outer list alone: that one arrives with 0, while the inner list,
    // sent during the outer one's encoding, keeps its own 1.
    s.locateOverride = 0;
    ASSERT_EQ(out.routeFastPath(s), 1);
    Bytes b(s.buffer(), s.buffer() + s.position());
    XdrMemStream r(b.data(), b.size());
    r.decode();
    ContextList<Box> in;
    ASSERT_EQ(in.routeFastPath(r), 1);
    EXPECT_EQ(in.locateExisting, 0);
    ASSERT_EQ(in.number(), 1);
    EXPECT_EQ(in.list.head ? static_cast<Box*>(in.list.head->item)->inner.locateExisting : -1, 1);
}

TEST_F(ContextListTest, EndMarkerOrNullKeyEndsDecoding) {
    for (Bytes tail : {W().se(kEnd).b, W().i(0).b}) {
        // With a null key the stream is 60 bytes: 12 for the flags and mode, 28 for the first
        // object with its key, 4 for the null key and 16 for the second key and sub-type. Decoding
        // stops at 44, so what follows the end stays unread for whoever routes next.
        Bytes b = W().i(1).i(1).i(1).se("a").i(kRecSub).add(recFast("a", 1)).add(tail).se("b").i(kRecSub).b;
        XdrMemStream s(b.data(), b.size());
        s.decode();
        RecList in;
        ASSERT_EQ(in.routeFastPath(s), 1);
        EXPECT_EQ(contents(in), "a1");
        EXPECT_EQ(s.position(), b.size() - W().se("b").i(kRecSub).b.size());
    }
    // Tagged: the marker ends the objects; the list's items go on after it.
    Bytes b = W().i(5001).se(kEnd).i(5004).ie(0).i(0).b;
    RecList in;
    ASSERT_EQ(decodeList(in, b, Tagged), 1);
    EXPECT_EQ(in.locateExisting, 0);
    EXPECT_EQ(in.number(), 0);
}

TEST_F(ContextListTest, FetchAndInsertByFieldNumber) {
    RecList l;
    l.deleteOnRemove = 0;
    Element* e = l.fetch(SPEC_LIST_DELETE_ON_REMOVE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->to_int(), 0);
    e->deallocate();
    EXPECT_EQ(l.insert(SPEC_LIST_LOCATE_EXISTING, Element::allocate_int(0)), 1);
    EXPECT_EQ(l.locateExisting, 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(l.fetch(SPEC_LIST_OBJECTS), nullptr);
    EXPECT_EQ(l.insert(9999, Element::allocate_int(3)), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string(dprintf_command()) +
                       ": 2539-591 SPEC_LIST_OBJECTS (5001) not recognized by fetch()\n"),
              std::string::npos)
        << err;
    EXPECT_NE(
        err.find(
            "UNKNOWN_SPECIFICATION(9999) not recognized by int ContextList<Object>::insert(ZV_Specification, "
            "Element*) [with Object = lt::Rec]"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find(": 2539-592 UNKNOWN_SPECIFICATION (9999) not recognized by insert()\n"),
              std::string::npos)
        << err;
}

// What dropping an object does under each pair of flags.
TEST_F(ContextListTest, DroppingDeletesOrReleases) {
    const std::string ins =
        "+void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&) [with Object = "
        "lt::Rec]";
    const std::string del =
        "-void ContextList<Object>::delete_elem(Object*, typename UiList<Element>::cursor_t&) [with Object = "
        "lt::Rec]";
    const std::string clr = "-void ContextList<Object>::clearList() [with Object = lt::Rec]";
    // Deletion needs deleteOnRemove and no holder besides the list; it goes straight to delete, so
    // no release is recorded. Otherwise the list gives back a reference only if refOnInsert made
    // it take one. With 0 and 0 the list records nothing at all.
    struct Case {
        int deleteOnRemove, refOnInsert;
        bool held;  // somebody else holds a reference
        bool deleted;
        std::vector<std::string> refs;
    } cases[] = {
        {1, 1, false, true, {ins}},
        {1, 0, false, true, {}},
        {0, 1, true, false, {"+hold", ins, clr}},
        {0, 0, true, false, {"+hold"}},
        // Held elsewhere (a registered object): released, never deleted under its holder.
        {1, 1, true, false, {"+hold", ins, clr}},
        {1, 0, true, false, {"+hold"}},
    };
    for (const Case& k : cases) {
        g_refs.clear();
        Rec* r = new Rec("r", 1);
        if (k.held) r->get_ref("hold");
        Rec outsider("o", 2);
        int live = g_live;
        {
            RecList l;
            l.deleteOnRemove = k.deleteOnRemove;
            l.refOnInsert = k.refOnInsert;
            l.insert_last(r);
            l.delete_elem(&outsider);  // not in the list: releases nothing
        }
        EXPECT_EQ(g_live, k.deleted ? live - 1 : live);
        EXPECT_EQ(g_refs, k.refs) << k.deleteOnRemove << k.refOnInsert << k.held;
        if (!k.deleted) {
            EXPECT_EQ(r->display_ref(), 1);
            r->rel_ref("hold");
        }
    }
    // delete_elem of a member releases it and never deletes it.
    g_refs.clear();
    Rec* r = new Rec("r", 1);
    RecList l;
    l.insert_last(r);
    UiList<Element>::cursor_t c = nullptr;
    // Keeps r alive past delete_elem, whose release would otherwise be the last one.
    r->get_ref("test");
    l.delete_elem(r, c);
    EXPECT_EQ(g_refs, (std::vector<std::string>{ins, "+test", del}));
    EXPECT_EQ(l.number(), 0);
    EXPECT_EQ(r->rel_ref("test"), 0);  // deleted by this last release
}

// Registry lookups of a type that has one.
TEST_F(ContextListTest, RegistryLookupsWhenDecoding) {
    const std::string decodeTag =
        "-int ContextList<Object>::decode(ZV_Specification, ZvStream&) [with Object = lt::RegRec]";
    const std::string fastTag =
        "-int ContextList<Object>::decodeFastPath(ZvStream&) [with Object = lt::RegRec]";
    // In the tagged form the sent locate flag chooses between locate and allocate. A located
    // object comes with a reference that the decoder gives back under releaseTag, while the list
    // takes its own, so m1 ends at 2. allocate adds none, hence the empty tag. m9 is unknown:
    // locate leaves it out of the registry, allocate puts it in.
    struct Case {
        Form form;
        int locate, mode;
        bool allocNull;
        int locates, allocates;
        bool m1FromRegistry;  // the decoded m1 is the registry's object
        std::string releaseTag;
    } cases[] = {
        {Tagged, 1, 1, false, 2, 0, true, decodeTag},  // m1 located; m9 not: decoded as new
        {Tagged, 0, 1, false, 0, 2, true, ""},         // allocate gives m1 and registers m9
        {Tagged, 0, 1, true, 0, 2, false, ""},         // allocate answers null: decoded as new
        {Fast, 1, 0, false, 2, 0, true, fastTag},
        {Fast, 0, 1, false, 0, 0, false, ""},    // the fast path never allocates
        {Tagged, 1, 2, false, 0, 0, false, ""},  // mode 2: no lookups, nothing kept
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.form << " loc " << k.locate << " mode " << k.mode);
        // Registered with number 0, while the sender uses a separate m1 with 11; the number seen
        // afterwards tells which object was decoded into.
        RegRec* m1 = g_registry.add("m1", 0);
        g_registry.allocateGivesNull = k.allocNull;
        RegRecList out;
        out.locateExisting = k.locate;
        out.deleteOnRemove = 0;
        fill(out, {{"m1", 11}, {"m9", 99}});
        Bytes b = encodeList(out, k.form, k.mode);
        g_refs.clear();
        {
            RegRecList in;
            ASSERT_EQ(decodeList(in, b, k.form), 1);
            EXPECT_EQ(g_registry.locates, k.locates);
            EXPECT_EQ(g_registry.allocates, k.allocates);
            EXPECT_EQ(in.number(), k.mode == 2 ? 0 : 2);
            if (k.mode != 2) {
                EXPECT_EQ(in.list.head->item == m1, k.m1FromRegistry);
                EXPECT_EQ(m1->number, k.m1FromRegistry ? 11 : 0);
            }
            if (!k.releaseTag.empty()) {
                EXPECT_NE(std::find(g_refs.begin(), g_refs.end(), k.releaseTag), g_refs.end());
            }
            if (k.m1FromRegistry) {
                EXPECT_EQ(m1->display_ref(), 2);  // registry and list
            }
            // deleteOnRemove 0 came with the list: dropping releases, the last release deletes.
        }
        g_registry.clear();
    }
}

// Counts, sub-types and truncation from a peer: failures answer 0 and leave nothing behind.
TEST_F(ContextListTest, HostileFastPathInput) {
    // Three entries announced with one present fails but keeps a, which was complete. A negative
    // count acts like 0: success with an empty list. A new object cut short is not kept. The
    // sub-type kAttrSub is registered but belongs to another class than the list's, and it fails
    // just like an unknown one.
    struct Case {
        const char* what;
        int peer;
        Bytes bytes;
        int result;
        int kept;
    } cases[] = {
        {"count above bound", 150, W().i(1).i(1).i(1).i(ZV_MAX_WIRE_COUNT + 1).b, 0, 0},
        {"count past the record", 150, W().i(1).i(1).i(1).i(3).se("a").i(kRecSub).add(recFast("a", 1)).b, 0,
         1},
        {"count zero", 150, W().i(1).i(1).i(1).i(0).se("a").b, 1, 0},
        {"negative count", 150, W().i(1).i(1).i(1).i(-4).b, 1, 0},
        {"unregistered sub-type", 212, W().i(1).i(1).i(1).se("a").i(4242).add(recFast("a", 1)).se(kEnd).b, 0,
         0},
        {"foreign sub-type", 212, W().i(1).i(1).i(1).se("a").i(kAttrSub).i(5).se(kEnd).b, 0, 0},
        {"new object cut short", 212, W().i(1).i(1).i(1).se("a").i(kRecSub).s("a").b, 0, 0},
        {"no mode", 212, W().i(1).i(1).b, 0, 0},
    };
    for (const Case& k : cases) {
        setPeer(k.peer);
        RecList in;
        XdrMemStream s(k.bytes.data(), k.bytes.size());
        s.decode();
        s.updateMode = 4;
        EXPECT_EQ(in.routeFastPath(s), k.result) << k.what;
        EXPECT_EQ(in.number(), k.kept) << k.what;
        if (std::string(k.what) == "no mode") {
            // A failed read of the mode leaves 1 on the stream, not the 4 set before.
            EXPECT_EQ(s.updateMode, 1);
        }
    }
}

TEST_F(ContextListTest, HostileTaggedInput) {
    // An object of another type under a list key, and an object cut short.
    Bytes attr = W().i(17).i(kAttrSub).i(kSpecValue).ie(3).i(0).b;
    // The second body has no closing 0, so the list's end marker sits where a field number or that
    // 0 is due. Either way the answer is 0 and no object is kept.
    for (Bytes body : {attr, W().i(17).i(kRecSub).i(kSpecName).se("a").b}) {
        Bytes b = W().i(5002).ie(1).i(5001).se("a").add(body).se(kEnd).i(0).b;
        RecList in;
        EXPECT_EQ(decodeList(in, b, Tagged), 0);
        EXPECT_EQ(in.number(), 0);
    }
}

}  // namespace

namespace {

// A peer that says "delete on remove" for a list of registered objects cannot
// make the receiver delete what the registry holds.
TEST_F(ContextListTest, PeerDeleteFlagSparesRegisteredObjects) {
    // The decoder finds this object under the key and updates it, so the list shares it with the
    // registry. When the list goes, m1 has a second holder and is only released; fresh has none
    // and is deleted, which the fixture's live count confirms.
    RegRec* m1 = g_registry.add("m1", 1);
    for (Form f : {Tagged, Fast}) {
        RegRecList out;
        out.deleteOnRemove = 1;
        fill(out, {{"m1", 5}, {"fresh", 6}});
        Bytes b = encodeList(out, f);
        {
            RegRecList in;
            ASSERT_EQ(decodeList(in, b, f), 1);
            EXPECT_EQ(in.deleteOnRemove, 1);
            EXPECT_EQ(in.list.head->item, m1);
        }
        EXPECT_EQ(m1->display_ref(), 1);  // the registry's; "fresh" was deleted
        EXPECT_EQ(m1->number, 5);
    }
}

}  // namespace

namespace {

// Version boundaries: 200 takes the fast path, 199 the older form; 100 still gets locateExisting.
TEST_F(ContextListTest, PeerVersionBoundaries) {
    // The golden files for 212, 150 and 99 stand for ranges, and these peers sit at their edges.
    // The fast form changes at 200 and again below 100; the tagged form changes only below 100, so
    // peer 100 already gets the layout of 212.
    struct Case {
        int peer;
        Form form;
        const char* sameAs;
    } cases[] = {{200, Fast, "clist_fast_212"},
                 {199, Fast, "clist_fast_150"},
                 {100, Fast, "clist_fast_150"},
                 {100, Tagged, "clist_tagged_212"},
                 {0, Fast, "clist_fast_99"}};
    for (const Case& k : cases) {
        setPeer(k.peer);
        RecList l;
        l.deleteOnRemove = 0;
        // The object is on the stack, so the list may neither delete it nor hold a reference whose
        // release could delete it; both flags are 0 for that.
        l.refOnInsert = 0;
        Rec r("node01", 7);
        l.insert_last(&r);
        EXPECT_EQ(encodeList(l, k.form), readGolden(k.sameAs)) << k.peer;
        // r is destroyed before l, so it has to leave the list first.
        l.delete_elem(&r);
    }
    zv_set_peer_version_source(nullptr);
    EXPECT_EQ(zv_peer_version(), ZV_PROTOCOL_VERSION);
}

}  // namespace
