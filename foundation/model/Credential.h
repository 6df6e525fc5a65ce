// Credential: the identity a job runs under (user, uid, gid, group, home, groups).
#pragma once

#include <vector>

#include "model/ModelRoute.h"
#include "route/Context.h"

class Credential : public Context {
public:
    Credential() = default;
    ~Credential() override = default;

    int sub_type() const override { return ZV_CREDENTIAL; }
    string type_name() const override { return string("Credential"); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int spec) override;
    int insert(int spec, Element* e) override;

    // 1 when the uid is 0.
    int isPrivileged() const { return uid == 0; }
    // 1 when uid matches.
    int verifyUid(int u) const { return uid == u; }

    string user_name;
    int uid = -1;
    int gid = -1;
    string group_name;
    string home_dir;
    std::vector<int> groups;
    int flags = 0;

    static const zv::ModelField<Credential> fields[];
    static const size_t field_count;
};
