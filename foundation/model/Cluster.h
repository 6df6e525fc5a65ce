// Multicluster descriptions: ZvMCluster (one cluster this one talks to, registered
// by name so that lists decode to the same object) and ZvCluster (this cluster's
// view: its name and its multicluster description).
#pragma once

#include <vector>

#include "ContextList.h"
#include "model/ModelRoute.h"
#include "route/Context.h"

class ZvMCluster : public Context {
public:
    explicit ZvMCluster(const string& name = string());
    ~ZvMCluster() override;

    int sub_type() const override { return ZV_MCLUSTER; }
    string type_name() const override { return string("ZvMCluster"); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int spec) override;
    int insert(int spec, Element* e) override;
    Element* key() override { return Element::allocate_string(name); }
    int matches(Element* k) override { return k && k->to_string() == name; }

    // The registered cluster of that name with a reference of the caller's, or null.
    static ZvMCluster* locate(const string& name);
    // Registers c (the registry holds one reference); replaces nothing.
    static void add(ZvMCluster* c);
    static void clear_registry();

    // Remote clusters of this description (references held).
    void addRemoteCluster(ZvMCluster* c);
    // The remote cluster of that name with a reference, or null.
    ZvMCluster* getRemoteCluster(const string& name);
    int flagIsSet(int bit) const { return (flags & bit) != 0; }
    void set_cluster_up(int up) { flags = up ? (flags | 1) : (flags & ~1); }

    string name;
    // Bit 0x1 up, 0x2 local, 0x4 main of a scale-across job.
    int flags = 0;

    static const zv::ModelField<ZvMCluster> fields[];
    static const size_t field_count;

private:
    std::vector<ZvMCluster*> remote_;
};

template <>
struct ContextListLocator<ZvMCluster> {
    static constexpr bool registered = true;
    static ZvMCluster* locate(Element* key) { return key ? ZvMCluster::locate(key->to_string()) : nullptr; }
    // Clusters are never made from a key.
    static ZvMCluster* allocate(Element*) { return nullptr; }
};

class ZvCluster {
public:
    ZvCluster() = default;
    ~ZvCluster();
    // The multicluster description (a reference of the caller's), or null.
    ZvMCluster* getMCluster();
    // Takes a reference on m, drops the old one.
    void setMCluster(ZvMCluster* m);

    string name;

private:
    ZvMCluster* mcluster_ = nullptr;
};
