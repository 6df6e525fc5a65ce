// Status: the state of a step on one machine (code, prior state, start time, exit
// status, messages, dispatch usage). It is the attribute of the step's machine list
// AttributedList<ZvMachine, Status>. Also the machine registry lookup the lists use
// to find a machine by name while decoding.
#pragma once

#include <vector>

#include "AttributedList.h"
#include "model/ModelRoute.h"
#include "model/Usage.h"
#include "net/Machine.h"
#include "route/Context.h"

class Status : public Context {
public:
    // The per-machine codes (0 to 20).
    enum state_code {
        IDLE = 0,
        PENDING = 1,
        READY = 2,
        SOME_RUNNING = 3,
        RUNNING = 4,
        SUSPENDED = 5,
        COMPLETE_PENDING = 6,
        REJECT_PENDING = 7,
        REMOVE_PENDING = 8,
        VACATE_PENDING = 9,
        PREEMPT_PENDING = 10,
        COMPLETED = 11,
        REJECTED = 12,
        REMOVED = 13,
        TERMINATED = 14,
        VACATED = 15,
        SYSTEM_REMOVED = 16,
        NONE = 17,
        PREEMPTED = 18,
        RESUME_PENDING = 19,
        CANCELED = 20,
    };
    enum msg_level_code { MSG_INFO = 0, MSG_WARNING = 1, MSG_ERROR = 2 };

    Status() = default;
    ~Status() override;

    int sub_type() const override { return ZV_STATUS; }
    string type_name() const override { return string("Status"); }

    int encode(ZvStream& s) override;
    int decode(int specNumber, ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    // insert copies the value: decoding lends it scalars.
    int insertsByValue() const override { return 1; }

    int state() const { return state_; }
    // Sets the code; the code before becomes the prior state.
    void state(int code);
    int priorState() const { return prior_state_; }
    const char* stateName() const { return stateName(state_); }
    static const char* stateName(int code);
    // Completed, rejected, removed, terminated, vacated, system removed, canceled.
    int isTerminated() const;
    void setMessage(const string& text, msg_level_code level = MSG_INFO);
    const std::vector<string>& messages() const { return messages_; }
    void clearMessages() { messages_.clear(); }
    void exitStatus(int st) { exit_status_ = st; }
    int exitStatus() const { return exit_status_; }
    long long startTime() const { return start_time_; }
    void startTime(long long t) { start_time_ = t; }
    // The dispatch usage (a reference held); setting takes one on u and drops the old.
    DispatchUsage* dispatchUsage() const { return dispatch_usage_; }
    void dispatchUsage(DispatchUsage* u);

    int state_ = 0;
    int prior_state_ = 0;
    long long start_time_ = 0;
    long long state_time_ = 0;
    int exit_status_ = 0;
    int msg_level_ = 0;
    // Bit 0x1: a report not yet processed by the state machine.
    int flags_ = 0;
    std::vector<string> messages_;
    DispatchUsage* dispatch_usage_ = nullptr;

    static const zv::ModelField<Status> fields[];
    static const size_t field_count;
};

// Machines are found in the machine registry by name; the object answered carries a
// reference of the caller's. A registered machine that is not a ZvMachine is refused.
template <>
struct ContextListLocator<ZvMachine> {
    static constexpr bool registered = true;
    static ZvMachine* locate(Element* key);
    static ZvMachine* allocate(Element* key);
};

typedef AttributedList<ZvMachine, Status> MachineStatusList;
