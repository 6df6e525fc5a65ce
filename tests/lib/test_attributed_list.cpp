/*
 * Runs an AttributedList of registered objects and int attributes through encoding and decoding
 * and compares the bytes, the resulting associations and the reference traffic. A typical test
 * fills a list, encodes it for a chosen peer version, form and update mode, destroys it, and
 * decodes the bytes into a second list. Both lists draw their objects from g_registry, so some
 * tests reset or clear it between the two steps to prove that values came from the bytes. The
 * fixture sets the peer to 212 around each test and checks at the end that no counted object was
 * left over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "list_bytes.h"
#include "list_fixtures.h"

using namespace lt;

namespace {

const char* const kEnd = ".end of attributed list.";

class AttributedListTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerTypes();
        setPeer(212);
        g_refs.clear();
        live0 = g_live;
    }
    void TearDown() override {
        // The registry gives up its references first, because its objects would otherwise still be
        // counted. Lists local to a test are gone by now.
        g_registry.clear();
        setPeer(212);
        EXPECT_EQ(g_live, live0) << "objects leaked or deleted twice";
    }
    // Appends registry object name with an attribute value.
    static void add(RecAttrList& l, const char* name, int number, int value) {
        RegRec* o = g_registry.entries.count(name) ? g_registry.entries[name] : g_registry.add(name);
        o->number = number;
        l.append(o)->attribute->value = value;
    }
    int live0 = 0;
};

// "m1 10/3,..." : name, object number, attribute value per association.
std::string contents(const RecAttrList& l) {
    std::string r;
    RecAttrList::cursor_t c = nullptr;
    while (auto* a = l.associations.next(c)) {
        if (!r.empty()) r += ',';
        r += a->object->name.c_str();
        r += ' ';
        r += std::to_string(a->object->number);
        r += '/';
        r += std::to_string(a->attribute->value);
    }
    return r;
}

enum Form { Tagged, Fast };

Bytes encodeList(RecAttrList& l, Form f, int mode = 1) {
    return encodeWith([&](ZvStream& s) { return f == Tagged ? l.route(s) : l.routeFastPath(s); }, mode);
}

int decodeList(RecAttrList& l, const Bytes& b, Form f, int* mode_after = nullptr) {
    XdrMemStream s(b.data(), b.size());
    s.decode();
    int r = f == Tagged ? l.route(s) : l.routeFastPath(s);
    if (mode_after) *mode_after = s.updateMode;
    return r;
}

TEST_F(AttributedListTest, GoldenLayouts) {
    // A tagged object has its sub-type after a leading int, then each field number followed by an
    // element, closed by 0. Here that makes ten ints with the padded name, 40 bytes; the fast form
    // drops the numbers and types and takes 12.
    Bytes objT = W().i(17).i(kRegRecSub).i(kSpecName).se("m1").i(kSpecNumber).ie(5).i(0).b;
    Bytes attrT = W().i(17).i(kAttrSub).i(kSpecValue).ie(3).i(0).b;
    Bytes objF = W().s("m1").i(5).b;
    Bytes attrF = W().i(3).b;
    // Peer 99 gets no locate flag, neither as item 2003 nor as the first fast int. Fast peers 150
    // and 99 get the number of entries after the mode and no end marker; 212 gets the end marker
    // and no count.
    struct Case {
        const char* golden;
        int peer;
        Form form;
        Bytes want;
    } cases[] = {
        {"alist_tagged_212", 212, Tagged,
         W().i(2003).ie(1).i(2002).ie(1).i(2001).se("m1").add(objT).add(attrT).se(kEnd).i(0).b},
        {"alist_tagged_99", 99, Tagged,
         W().i(2002).ie(1).i(2001).se("m1").add(objT).add(attrT).se(kEnd).i(0).b},
        {"alist_fast_212", 212, Fast, W().i(1).i(1).se("m1").i(kRegRecSub).add(objF).add(attrF).se(kEnd).b},
        {"alist_fast_150", 150, Fast, W().i(1).i(1).i(1).se("m1").i(kRegRecSub).add(objF).add(attrF).b},
        {"alist_fast_99", 99, Fast, W().i(1).i(1).se("m1").i(kRegRecSub).add(objF).add(attrF).b},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.golden);
        setPeer(k.peer);
        Bytes got;
        {
            RecAttrList l;
            add(l, "m1", 5, 3);
            got = encodeList(l, k.form);
            EXPECT_EQ(got, k.want);
            EXPECT_EQ(golden(k.golden, got), k.want);
        }
        // The object outlives the first list in the registry, so its number is cleared; the 5
        // checked below can then only come from the bytes.
        g_registry.entries["m1"]->number = 0;
        RecAttrList back;
        ASSERT_EQ(decodeList(back, golden(k.golden, got), k.form), 1);
        EXPECT_EQ(contents(back), "m1 5/3");
        EXPECT_EQ(back.associations.head
                      ? static_cast<RecAttrList::AttributedAssociation*>(back.associations.head->item)->object
                      : nullptr,
                  g_registry.entries["m1"]);
    }
}

// Receiver holds m1 (1/1) and m3 (3/3); the sender sends m1 (10/10) and m2 (20/20).
TEST_F(AttributedListTest, UpdateModes) {
    // Mode 0 empties the list first, so both names are looked up. Mode 1 finds m1 in the list and
    // looks up only m2; mode 2 drops m2 with no lookup. Mode 5 appends without matching: the old
    // m1 shows 10/1 because both associations share the registered object, whose number is now 10,
    // while its own attribute keeps 1.
    struct Case {
        int mode;
        const char* after;
        int locates;
    } cases[] = {
        {0, "m1 10/10,m2 20/20", 2},
        {1, "m1 10/10,m3 3/3,m2 20/20", 1},
        {2, "m1 10/10,m3 3/3", 0},
        {5, "m1 10/1,m3 3/3,m1 10/10,m2 20/20", 2},  // a second association for m1
    };
    for (Form f : {Tagged, Fast}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << "form " << f << " mode " << k.mode);
            Bytes b;
            {
                RecAttrList out;
                add(out, "m1", 10, 10);
                add(out, "m2", 20, 20);
                b = encodeList(out, f, k.mode);
            }
            g_registry.entries["m2"]->number = 2;
            RecAttrList in;
            add(in, "m1", 1, 1);
            add(in, "m3", 3, 3);
            g_registry.locates = 0;
            int mode = 0;
            ASSERT_EQ(decodeList(in, b, f, &mode), 1);
            EXPECT_EQ(contents(in), k.after);
            EXPECT_EQ(g_registry.locates, k.locates);
            EXPECT_EQ(mode, f == Tagged ? 1 : k.mode);
            if (k.mode == 2) {
                EXPECT_EQ(g_registry.entries["m2"]->number, 2);  // decoded and discarded
            }
        }
    }
}

// An association holds one reference on its object and one on its attribute, so dropping two
// associations records four releases. The sender's list is empty, which leaves clearing as the
// only work of the decoding.
TEST_F(AttributedListTest, ModeZeroReleasesEachReferenceOnce) {
    Bytes b;
    {
        RecAttrList out;
        b = encodeList(out, Tagged, 0);
    }
    RecAttrList in;
    add(in, "m1", 1, 1);
    RegRec* lone = new RegRec("lone", 2);  // held by its association only
    in.append(lone);
    int live = g_live;
    g_refs.clear();
    ASSERT_EQ(decodeList(in, b, Tagged), 1);
    EXPECT_EQ(in.number(), 0);
    const std::string drop =
        "-AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation() [with Object = "
        "lt::RegRec, "
        "Attribute = lt::Attr]";
    EXPECT_EQ(g_refs, std::vector<std::string>(4, drop));
    EXPECT_EQ(g_live, live - 3);  // both attributes and "lone"; m1 stays registered
    EXPECT_EQ(g_registry.entries["m1"]->display_ref(), 1);
}

// The middle object answers 2, which is not zero yet still keeps it out. The count is written
// after two ints for peer 150 and after one for peer 99, hence offsets 8 and 4, and it has to say
// 2, not 3.
TEST_F(AttributedListTest, OnlyObjectsAnsweringOneTravel) {
    for (auto [peer, f] : {std::pair{212, Tagged}, {212, Fast}, {150, Fast}, {99, Fast}}) {
        SCOPED_TRACE(testing::Message() << peer << " " << f);
        setPeer(peer);
        Bytes b;
        {
            RecAttrList out;
            add(out, "m1", 1, 1);
            add(out, "m2", 2, 2);
            add(out, "m3", 3, 3);
            g_registry.entries["m2"]->routable = 2;
            b = encodeList(out, f);
            g_registry.entries["m2"]->routable = 1;
        }
        if (peer < 200) {
            int at = peer == 150 ? 8 : 4;
            EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 4), W().i(2).b);
        }
        RecAttrList in;
        ASSERT_EQ(decodeList(in, b, f), 1);
        EXPECT_EQ(contents(in), "m1 1/1,m3 3/3");
    }
}

// Keys not in the list come from the registry: locate when locateExisting, else allocate.
TEST_F(AttributedListTest, RegistryDecidesNewEntries) {
    struct Case {
        Form form;
        int locate;
        bool registered, allocNull;
        int result, locates, allocates;
    } cases[] = {
        {Tagged, 1, true, false, 1, 1, 0},
        {Tagged, 1, false, false, 0, 1, 0},
        {Tagged, 0, false, false, 1, 0, 1},
        {Tagged, 0, false, true, 0, 0, 1},  // like a multicluster list: nothing to allocate
        {Fast, 1, false, false, 0, 1, 0},
        {Fast, 0, false, false, 1, 0, 1},
        {Fast, 0, false, true, 0, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.form << " loc " << k.locate << " reg " << k.registered);
        Bytes b;
        {
            RecAttrList out;
            out.locateExisting = k.locate;
            add(out, "m7", 7, 70);
            b = encodeList(out, k.form);
        }
        // Makes m7 unknown again and zeroes the counters, so the lookups counted below belong to
        // the decoding. The sender's list is already gone.
        g_registry.clear();
        if (k.registered) g_registry.add("m7");
        g_registry.allocateGivesNull = k.allocNull;
        RecAttrList in;
        EXPECT_EQ(decodeList(in, b, k.form), k.result);
        EXPECT_EQ(g_registry.locates, k.locates);
        EXPECT_EQ(g_registry.allocates, k.allocates);
        EXPECT_EQ(contents(in), k.result ? "m7 7/70" : "");
        g_registry.clear();
    }
}

// The search starts at the cursor, passes the tail and goes on from the head. A hit moves the
// cursor to the match; a miss leaves it where it was. A null cursor can start a search too, and an
// empty list answers 0.
TEST_F(AttributedListTest, FindWrapsFromTheCursor) {
    RecAttrList l;
    for (const char* n : {"a", "b", "c", "d", "e"}) add(l, n, 0, 0);
    RecAttrList::cursor_t third = l.associations.head->next_link->next_link;
    RecAttrList::cursor_t c = third;
    EXPECT_EQ(l.find(g_registry.entries["a"], c), 1);
    EXPECT_EQ(c, l.associations.head);
    RegRec outsider("x");
    c = third;
    EXPECT_EQ(l.find(&outsider, c), 0);
    EXPECT_EQ(c, third);
    c = nullptr;
    EXPECT_EQ(l.find(g_registry.entries["e"], c), 1);
    EXPECT_EQ(c, l.associations.tail);
    RecAttrList empty;
    c = nullptr;
    EXPECT_EQ(empty.find(&outsider, c), 0);
}

TEST_F(AttributedListTest, FetchAndInsertByFieldNumber) {
    RecAttrList l;
    add(l, "m1", 1, 1);
    // The entries field is accepted with answer 1 but adds nothing to the list.
    EXPECT_EQ(l.insert(SPEC_ATTRLIST_ENTRIES, Element::allocate_int(9)), 1);
    EXPECT_EQ(l.number(), 1);
    EXPECT_EQ(l.insert(SPEC_ATTRLIST_LOCATE_EXISTING, Element::allocate_int(0)), 1);
    EXPECT_EQ(l.locateExisting, 0);
    Element* e = l.fetch(SPEC_ATTRLIST_LOCATE_EXISTING);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->to_int(), 0);
    e->deallocate();
    testing::internal::CaptureStderr();
    EXPECT_EQ(l.fetch(SPEC_ATTRLIST_UPDATE_MODE), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string fn =
        "Element* AttributedList<Object, Attribute>::fetch(ZV_Specification) [with Object = lt::RegRec, "
        "Attribute = lt::Attr]";
    EXPECT_NE(err.find(std::string(dprintf_command()) + ": " + fn +
                       " does not recognize specification SPEC_ATTRLIST_UPDATE_MODE(2002)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(": 2539-568 " + fn +
                       " is returning a NULL element for specification SPEC_ATTRLIST_UPDATE_MODE(2002)\n"),
              std::string::npos)
        << err;
}

// Building one association takes two references under the same tag, one on the object and one on
// the attribute. The object therefore stands at 2, the registry's and the association's.
TEST_F(AttributedListTest, AssociationReferenceTags) {
    RecAttrList l;
    add(l, "m1", 1, 1);
    const std::string make =
        "+AttributedList<Object, Attribute>::AttributedAssociation::AttributedAssociation(Object&) [with "
        "Object = "
        "lt::RegRec, Attribute = lt::Attr]";
    EXPECT_EQ(g_refs, (std::vector<std::string>{"+registry", make, make}));
    EXPECT_EQ(g_registry.entries["m1"]->display_ref(), 2);
}

TEST_F(AttributedListTest, HostileFastPathInput) {
    g_registry.add("m1");
    // An entry joins the list before its attribute is read, so the short attribute fails with one
    // association kept. A count of 2 with one full entry also fails with that entry kept. A count
    // of 0 succeeds and ignores the bytes behind it, and a count above ZV_MAX_WIRE_COUNT fails
    // with nothing kept.
    struct Case {
        const char* what;
        int peer;
        Bytes bytes;
        int result;
        int kept;
    } cases[] = {
        {"count zero", 150, W().i(1).i(1).i(0).se("m1").b, 1, 0},
        {"count above bound", 150, W().i(1).i(1).i(ZV_MAX_WIRE_COUNT + 1).b, 0, 0},
        {"count past the record", 150, W().i(1).i(1).i(2).se("m1").i(kRegRecSub).s("m1").i(1).i(1).b, 0, 1},
        {"attribute cut short", 212, W().i(1).i(1).se("m1").i(kRegRecSub).s("m1").i(1).b, 0, 1},
        {"no locate flag", 212, W().b, 0, 0},
    };
    for (const Case& k : cases) {
        setPeer(k.peer);
        RecAttrList in;
        XdrMemStream s(k.bytes.data(), k.bytes.size());
        s.decode();
        s.updateMode = 4;
        EXPECT_EQ(in.routeFastPath(s), k.result) << k.what;
        EXPECT_EQ(in.number(), k.kept) << k.what;
    }
}

}  // namespace
