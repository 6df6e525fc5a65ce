// AttributedList: a routable list pairing each object with an attribute that
// belongs to the object only within this list (a step's machines with their
// Status, ...). Each association holds one reference on its object and one on its
// attribute; the last release deletes. New objects come only from the object
// type's registry (ContextListLocator). No locks: the owner serialises access.
#pragma once

#include <string>

#include "ContextList.h"
#include "UiList.h"
#include "base/dprintf.h"
#include "route/Context.h"
#include "route/PeerVersion.h"
#include "route/SpecNumbers.h"
#include "stream/ZvStream.h"

// Carries object and attribute pairs between processes. On sending, encode and encodeFastPath
// write the list's settings, then the associations whose object has enableRoute() equal to 1, each
// as a head, the object and its attribute. On receiving, decodeEntries and decodeFastPath take
// each entry's key, pick or create the association under the stream's update mode, and read the
// contents into that pair. The settings must come first, because locateExisting and the mode
// decide how each key is resolved. Objects missing from the list come through makeFromRegistry.
template <class Object, class Attribute>
class AttributedList : public zv::RoutedList<AttributedList<Object, Attribute>, SPEC_ATTRLIST_UPDATE_MODE,
                                             SPEC_ATTRLIST_ENTRIES> {
    friend class zv::RoutedList<AttributedList<Object, Attribute>, SPEC_ATTRLIST_UPDATE_MODE,
                                SPEC_ATTRLIST_ENTRIES>;

public:
    class AttributedAssociation {
    public:
        // Pairs the object with a new default attribute; references on both.
        explicit AttributedAssociation(Object& o) : object(&o), attribute(new Attribute()) {
            static const std::string tag = zv::listTag2<Object, Attribute>(
                "AttributedList<Object, Attribute>::AttributedAssociation::AttributedAssociation(Object&)");
            attribute->get_ref(tag.c_str());
            object->get_ref(tag.c_str());
        }
        ~AttributedAssociation() {
            static const std::string tag = zv::listTag2<Object, Attribute>(
                "AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation()");
            if (attribute) attribute->rel_ref(tag.c_str());
            object->rel_ref(tag.c_str());
        }
        // Not copyable: a copy would release the same two references a second time in its
        // destructor.
        AttributedAssociation(const AttributedAssociation&) = delete;
        AttributedAssociation& operator=(const AttributedAssociation&) = delete;
        Object* object;
        Attribute* attribute;
    };
    typedef typename UiList<AttributedAssociation>::cursor_t cursor_t;
    typedef ContextListLocator<Object> Locator;

    AttributedList() : locateExisting(1) {}
    ~AttributedList() override { dropAll(); }

    // The association of object (by address), searched from the cursor and
    // wrapping past the tail; 1 with the cursor on it, 0 when absent.
    int find(Object* o, cursor_t& c);
    // Makes and appends an association for o; the association.
    AttributedAssociation* append(Object* o) {
        // No check for duplicates: appending the same object twice gives two associations, each
        // with its own attribute and references. The caller's own reference on the object is left
        // untouched.
        auto* a = new AttributedAssociation(*o);
        associations.insert_last(a);
        return a;
    }
    // Drops every association (releasing attribute, then object).
    void dropAll() {
        while (AttributedAssociation* a = associations.delete_first()) delete a;
    }
    int number() const { return associations.number(); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    int encodeFastPath(ZvStream& s);
    int decodeFastPath(ZvStream& s);
    int encodeFastPathToPreVarnel(ZvStream& s);

    // Nonzero makes makeFromRegistry look the key up with locate, zero makes it call allocate. A
    // received message can overwrite it, through insert or decodeFastPath.
    int locateExisting;
    UiList<AttributedAssociation> associations;

private:
    // Compares by key with matches(), unlike find, which compares addresses; a decoder has only
    // the key. Linear, and the first match in list order wins.
    AttributedAssociation* findMatch(Element* key) const {
        cursor_t c = nullptr;
        while (AttributedAssociation* a = associations.next(c))
            if (a->object->matches(key)) return a;
        return nullptr;
    }
    // The object for a key not in the list, through the registry; null when none.
    AttributedAssociation* makeFromRegistry(Element* key, const char* tag) {
        Object* o = locateExisting ? Locator::locate(key) : Locator::allocate(key);
        if (!o) return nullptr;
        AttributedAssociation* a = append(o);
        // Drops the reference that came with locate. It must follow append, which takes the
        // association's own reference first; the other way round the count could reach zero and
        // delete the object. The allocate path releases nothing here.
        if (locateExisting) o->rel_ref(tag);
        return a;
    }
    int encodeEntry(ZvStream& s, cursor_t& c, Object* o, bool fast);
    // The associations to route, then the end marker.
    int encodeEntries(ZvStream& s, bool fast) {
        cursor_t c = nullptr;
        // The loop's cursor is shared with encodeEntry, whose find leaves it on the link holding
        // the object, so next() carries on from there. As find starts at that cursor, an object
        // listed twice is sent with each entry's own attribute.
        while (AttributedAssociation* a = associations.next(c))
            if (a->object->enableRoute() == 1 && !encodeEntry(s, c, a->object, fast)) return 0;
        return zv::routeEndMarker(s, ENDOFATTRIBUTEDLIST);
    }
    void clearEntries() { dropAll(); }
    int decodeEntries(ZvStream& s);
};

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::find(Object* o, cursor_t& c) {
    // Also keeps the loop below from following a null head.
    if (associations.number() == 0) return 0;
    if (!c || !c->item) c = associations.head;
    UiLink* start = c;
    UiLink* l = start;
    // With entries A, B, C and the cursor on B, a search for A visits B, C, then wraps to A and
    // stops there. A search for an absent object ends on returning to B, with the cursor still on
    // B.
    do {
        if (static_cast<AttributedAssociation*>(l->item)->object == o) {
            c = l;
            return 1;
        }
        l = l->next_link ? l->next_link : associations.head;
    } while (l != start);
    return 0;
}

template <class Object, class Attribute>
Element* AttributedList<Object, Attribute>::fetch(int specNumber) {
    static const std::string where = zv::listTag2<Object, Attribute>(
        "Element* AttributedList<Object, Attribute>::fetch(ZV_Specification)");
    if (specNumber == SPEC_ATTRLIST_LOCATE_EXISTING) return Element::allocate_int(locateExisting);
    dprintfx(0x20082, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(),
             where.c_str(), specification_name(specNumber), static_cast<long>(specNumber));
    this->traceNullFetch(specNumber, where.c_str());
    return nullptr;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::insert(int specNumber, Element* e) {
    // The element is used up here whatever the specification, so the value has to be read before
    // deallocate. Unknown specifications and a null element change nothing and still return 1.
    if (specNumber == SPEC_ATTRLIST_LOCATE_EXISTING && e) locateExisting = e->to_int();
    if (e) e->deallocate();
    return 1;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::encodeEntry(ZvStream& s, cursor_t& c, Object* o, bool fast) {
    Attribute* attr = find(o, c) ? static_cast<AttributedAssociation*>(c->item)->attribute : nullptr;
    // The head goes first because the decoders choose the association by key before they read the
    // object and then the attribute.
    if (!zv::encodeEntryHead(s, o, fast)) return 0;
    if (fast) {
        if (!o->routeFastPath(s)) return 0;
        return attr ? attr->routeFastPath(s) : 1;
    }
    if (!Element::route_encode(s, o)) return 0;
    return attr ? Element::route_encode(s, attr) : 1;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::encode(ZvStream& s) {
    static const std::string where =
        zv::listTag2<Object, Attribute>("int AttributedList<Object, Attribute>::encode(ZvStream&)");
    zv::LocateOverrideScope lo(s);
    if (zv_peer_version() > 99) {
        // The outcome of this item does not decide the result.
        if (lo.unset())
            this->route_variable(s, SPEC_ATTRLIST_LOCATE_EXISTING, where.c_str());
        else
            zv::routeSpecInt(s, SPEC_ATTRLIST_LOCATE_EXISTING, lo.sent(locateExisting));
    }
    if (!zv::routeSpecInt(s, SPEC_ATTRLIST_UPDATE_MODE, s.updateMode)) return 0;
    int specNumber = SPEC_ATTRLIST_ENTRIES;
    s.route(specNumber);
    return encodeEntries(s, false);
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::decodeEntries(ZvStream& s) {
    static const std::string tag = zv::listTag2<Object, Attribute>(
        "int AttributedList<Object, Attribute>::decode(ZV_Specification, ZvStream&)");
    // A copy, so that a change to s.updateMode while the nested objects are decoded cannot switch
    // modes between entries.
    const int mode = s.updateMode;
    return zv::decodeListEntries(s, ENDOFATTRIBUTEDLIST, -1, [&](Element* key) {
        // Say the list holds M1 and the message brings M1 and M2. Mode 1 updates M1 and adds M2;
        // mode 2 updates M1 and skips M2. In other modes, such as 0, no match is sought and both
        // are appended.
        AttributedAssociation* a = (mode == 1 || mode == 2) ? findMatch(key) : nullptr;
        if (!a && mode == 2) {
            // Not ours: read past the object and its attribute.
            Element* o = nullptr;
            int ok = Element::route_decode(s, o);
            // Freed even when the decode failed, since an object may have been created by then.
            if (o) o->deallocate();
            if (ok) {
                Element* at = nullptr;
                ok = Element::route_decode(s, at);
                if (at) at->deallocate();
            }
            return ok;
        }
        if (!a) a = makeFromRegistry(key, tag.c_str());
        if (!a) return 0;
        Element* o = a->object;
        Element* at = a->attribute;
        return Element::route_decode(s, o) && Element::route_decode(s, at) ? 1 : 0;
    });
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::encodeFastPath(ZvStream& s) {
    if (zv_peer_version() < 200) return encodeFastPathToPreVarnel(s);
    zv::LocateOverrideScope lo(s);
    // Local copies, because route takes a modifiable int: the same call reads into its argument
    // when decoding.
    int loc = lo.sent(locateExisting);
    int mode = s.updateMode;
    if (!s.route(loc) || !s.route(mode)) return 0;
    return encodeEntries(s, true);
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::encodeFastPathToPreVarnel(ZvStream& s) {
    zv::LocateOverrideScope lo(s);
    if (zv_peer_version() > 99) {
        int loc = lo.sent(locateExisting);
        if (!s.route(loc)) return 0;
    }
    int mode = s.updateMode;
    if (!s.route(mode)) return 0;
    // Pairs collected in list order, kept in step.
    UiList<Object> objects;
    // This older form has a count in front of the entries and no end marker, so the entries to
    // send must be selected before the first is written. With five associations, two of them not
    // enabled for routing, n is 3.
    UiList<Attribute> attributes;
    cursor_t c = nullptr;
    while (AttributedAssociation* a = associations.next(c)) {
        if (a->object->enableRoute() != 1) continue;
        objects.insert_last(a->object);
        attributes.insert_last(a->attribute);
    }
    int n = objects.number();
    if (!s.route(n)) return 0;
    // Both lists were filled in the same pass, so advancing the two cursors together keeps each
    // attribute with its object.
    cursor_t co = nullptr, ca = nullptr;
    for (int i = 0; i < n; ++i) {
        Object* o = objects.next(co);
        Attribute* attr = attributes.next(ca);
        if (!zv::encodeEntryHead(s, o, true) || !o->routeFastPath(s)) return 0;
        if (attr && !attr->routeFastPath(s)) return 0;
    }
    return 1;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::decodeFastPath(ZvStream& s) {
    // Checked before anything is read, so a refused decode consumes nothing and leaves the list as
    // it was.
    zv::DecodeDepth depth;
    if (!depth.ok()) return 0;
    static const std::string tag =
        zv::listTag2<Object, Attribute>("int AttributedList<Object, Attribute>::decodeFastPath(ZvStream&)");
    const int version = zv_peer_version();
    // Peers at 99 or less send no locateExisting.
    if (version > 99 && !s.route(locateExisting)) {
        s.updateMode = 1;
        return 0;
    }
    int mode = 1;
    if (!zv::readFastPathMode(s, mode)) return 0;
    // Mode 0 replaces the whole list, so a message without entries leaves it empty. Clearing has
    // to come before the entries are read, or the new ones would go too.
    if (mode == 0) dropAll();
    return zv::decodeFastPathEntries(s, version, ENDOFATTRIBUTEDLIST, [&](Element* key, int) {
        AttributedAssociation* a = (mode == 1 || mode == 2) ? findMatch(key) : nullptr;
        if (!a && mode == 2) {
            // The skipped entry still has to be consumed, or the next read would start in the
            // middle of it. routeFastPath is a member of the concrete types, so a scratch pair is
            // needed to read it; the pair never enters the list and is deleted directly.
            Object* o = new Object();
            Attribute* at = new Attribute();
            int ok = o->routeFastPath(s) && at->routeFastPath(s);
            delete o;
            delete at;
            return ok;
        }
        if (!a) a = makeFromRegistry(key, tag.c_str());
        // A key the registry cannot resolve gives 0, and the && order keeps the attribute from
        // being read after a failed object.
        return a && a->object->routeFastPath(s) && a->attribute->routeFastPath(s) ? 1 : 0;
    });
}

// A set of associations: the list's behaviour under another name.
template <class Object, class Attribute>
class AttributedSet : public AttributedList<Object, Attribute> {
public:
    ~AttributedSet() override = default;
};
