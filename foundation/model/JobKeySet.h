// JobKeySet (context type 205): one job key range granted to a scheduler machine,
// the 0x10000 keys from its start (a multiple of 0x10000, 0x10000 to 0x7fff0000).
// Travels only in the fast path: the name (string), then the start (XDR int). Every
// key set has the same key (int element 0) and matches nothing, so a decoded list is
// always appended to, never merged.
#pragma once

#include "base/zvstring.h"
#include "route/Context.h"

constexpr int ZV_JOB_KEY_SET = 205;

class JobKeySet : public Context {
public:
    JobKeySet() = default;
    ~JobKeySet() override = default;

    int sub_type() const override { return ZV_JOB_KEY_SET; }
    string type_name() const override { return string("JobKeySet"); }
    int encode(ZvStream&) override { return 0; }
    int routeFastPath(ZvStream& s) override;
    Element* key() override { return Element::allocate_int(0); }
    int matches(Element*) override { return 0; }
    int enableRoute() override { return 1; }

    static Context* createNew() { return new JobKeySet(); }
    // Registers createNew for type 205 with the context factory (once).
    static void registerType();

    string _name;
    int _job_key_range_start = 0;
};
