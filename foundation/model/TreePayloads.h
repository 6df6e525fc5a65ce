// The payloads the scheduler sends down the node tree in a HierarchicalCommunique:
// the start order of a step (JobStartOrder, sub-type 149), a job command
// (HierJobCmd, 150) and the master port of a parallel step (HierMasterPort, 151).
// Each routes itself in the tagged form (field number, element) ended by 0; the
// field numbers are in SpecNumbers.def, the wire form in docs/wire.md. A program
// installs its own classes through the _allocFcn hooks, so the payloads it decodes
// (on a node, or in a failure report on the originator) are its own.
#pragma once

#include <vector>

#include "net/Hierarchical.h"

class Job;

class JobStartOrder : public HierarchicalData {
public:
    explicit JobStartOrder(int value = 0);
    ~JobStartOrder() override;

    int sub_type() const override { return ZV_JOB_START_ORDER; }
    string type_name() const override { return string("JobStartOrder"); }

    // Value, job (only the order's step of it), step id, cluster; then the
    // scale-across data blocks that are present, each as its number and counted bytes.
    int encode(ZvStream& s) override;
    int decode(int specNumber, ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    using HierarchicalData::enableRoute;

    // The job (referenced; the old one released).
    void setJob(Job* j);
    Job* job() const { return job_; }

    // Writes one scale-across block (its number, then counted bytes).
    static int routeDataBlock(ZvStream& s, int specNumber, std::vector<char>& block);

    int value;
    string stepId;
    string clusterName;
    // Blocks 111004 and 111005 as received (present flags set when they came).
    std::vector<char> scaleAcrossData[2];
    int scaleAcrossDataPresent[2] = {0, 0};

    static JobStartOrder* (*_allocFcn)(int value);
    static JobStartOrder* allocate(int value = 0) { return _allocFcn(value); }

protected:
    Job* job_ = nullptr;
};

class HierJobCmd : public HierarchicalData {
public:
    HierJobCmd() = default;
    ~HierJobCmd() override = default;

    int sub_type() const override { return ZV_HIER_JOB_CMD; }
    string type_name() const override { return string("HierJobCmd"); }

    // Code, step id, dispatch time, signal and its flag; the failed (skipped) nodes
    // only when there are some, the preemptable flag only for 95, the class and its
    // value only for 260.
    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;

    int code = 0;
    string stepId;
    long long dispatchTime = 0;
    int signal = 0;
    int hasSignal = 0;
    std::vector<string> failedNodes;
    int preemptable = 0;
    int qomClass = 0;
    long long qomValue = 0;

    static HierJobCmd* (*_allocFcn)();
    static HierJobCmd* allocate() { return _allocFcn(); }
};

class HierMasterPort : public HierarchicalData {
public:
    HierMasterPort() = default;
    ~HierMasterPort() override = default;

    int sub_type() const override { return ZV_HIER_MASTER_PORT; }
    string type_name() const override { return string("HierMasterPort"); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;

    string stepId;
    int masterPort = 0;
    string masterHost;

    static HierMasterPort* (*_allocFcn)();
    static HierMasterPort* allocate() { return _allocFcn(); }
};

namespace zv {
// Registers the three payload types with the ContextFactory (through their hooks).
// Idempotent.
void registerTreePayloads();
}  // namespace zv
