// The job queue listings: standard (sorted by state), custom (-f), raw (-r) and
// long (-l), each ending with the counts line (not the raw one).
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "JobRecords.h"
#include "base/dprintf.h"
#include "command/Formats.h"
#include "model/Job.h"
#include "route/SpecNumbers.h"

namespace {
DISPLAY_RECORD dispRecs[26];

const int kCatFlag[18] = {0x1,   0x2,   0x4,    0x8,    0x10,   0x20,    0x40,    0x100,   0x200,
                          0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x10000, 0x20000, 0x40000, 0x80000};
const char* const kCatName[18] = {"jn", "sn", "id", "o",  "st", "dq", "dd", "dc", "dh",
                                  "cc", "is", "jt", "nh", "nw", "gl", "gu", "a",  "h"};
const int kCatSlot[18] = {6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24, 25};

int slotOf(int flag) {
    for (int i = 0; i < 18; ++i)
        if (kCatFlag[i] == flag) return kCatSlot[i];
    if (flag == 0x8000) return 21;
    return -1;
}

bool completedState(int s) { return s == 8 || s == 9 || s == 10 || s == 12 || s == 13 || s == 14; }
bool codeState(int s) { return s == 8 || s == 10 || s == 12 || s == 14; }

std::string rawId(const ZVQ_STEP& s) {
    char b[1100];
    std::snprintf(b, sizeof b, "%s.%d.%d@%s", s.host.c_str(), s.job_number, s.step_number,
                  s.job ? s.job->schedd_host.c_str() : "");
    return b;
}

std::string firstHost(const ZVQ_STEP& s, bool full) {
    if (s.machines.empty() || s.machines.front().name.empty()) return std::string();
    int active = 0, idle = 0;
    GetStepStatus(s.state, s.flags, 2, &active, &idle, s.preemption_reason);
    if (active)
        return full ? s.machines.front().name
                    : std::string(trim_domain(s.machines.front().name.c_str()).c_str());
    if (idle) return "(alloc)";
    return std::string();
}

// A category's value in a custom (raw = false) or raw row.
std::string categoryValue(int flag, const ZVQ_STEP& s, bool raw) {
    const ZVQ_JOB& j = *s.job;
    char b[64];
    switch (flag) {
        case 0x1:
            return j.job_name;
        case 0x2:
            return s.step_name;
        case 0x4:
            return raw ? rawId(s) : CreateIdString(s);
        case 0x8:
            return j.owner;
        case 0x10:
            return GetStepStatus(s.state, s.flags, raw ? 8 : 4, nullptr, nullptr, s.preemption_reason);
        case 0x20:
            return j.queue_date ? CreateTimeString(j.queue_date, raw ? 1 : 2) : std::string();
        case 0x40:
            return s.dispatch_time ? CreateTimeString(s.dispatch_time, raw ? 1 : 2) : std::string();
        case 0x100:
            return completedState(s.state) ? CreateTimeString(s.completion_date, raw ? 1 : 2) : std::string();
        case 0x200:
            return s.hold_until ? CreateTimeString(s.hold_until, raw ? 1 : 2) : std::string();
        case 0x400:
            if (!codeState(s.state)) return std::string();
            std::snprintf(b, sizeof b, "%d", raw ? s.completion_code : z_imax(s.completion_code, 999));
            return b;
        case 0x800:
            if (!raw && s.image_size >= 100000000000LL)
                std::snprintf(b, sizeof b, "%.3e", static_cast<double>(s.image_size));
            else
                std::snprintf(b, sizeof b, "%lld", s.image_size);
            return b;
        case 0x1000:
            if (raw) {
                if (s.step_type == 0) return "Serial";
                if (s.step_type == 1) return s.mpich ? "MPICH Parallel" : "General Parallel";
                if (s.step_type == 2) return "PVM3";
                return std::string();
            }
            return s.step_type == 0 ? "SER" : s.step_type == 1 ? "PAR" : s.step_type == 2 ? "PVM3" : "";
        case 0x2000: {
            int n = static_cast<int>(s.machines.size());
            std::snprintf(b, sizeof b, "%d", raw ? (n < 1 ? 0 : n) : z_imax(n, 9999));
            return b;
        }
        case 0x4000:
            return std::string();
        case 0x8000:
            return s.class_name;
        case 0x10000:
            return s.group;
        case 0x20000:
            return j.unix_group;
        case 0x40000:
            return s.account;
        case 0x80000:
            return firstHost(s, raw);
        default:
            return std::string();
    }
}

bool widens(int flag) {
    return flag == 0x1 || flag == 0x2 || flag == 0x4 || flag == 0x8 || flag == 0x10000 || flag == 0x20000 ||
           flag == 0x40000 || flag == 0x80000 || flag == 0x8000;
}

void printHeaderAndSeparator(const std::vector<int>& slots) {
    std::string line, cell;
    for (size_t i = 0; i < slots.size(); ++i) {
        header_cell(cell, dispRecs[slots[i]]);
        if (i) line += ' ';
        line += cell;
    }
    outPrintf(15, 6, "%1$s\n", line.c_str());
    line.clear();
    const char* piece = catalogText(14, 772, "-");
    for (size_t i = 0; i < slots.size(); ++i) {
        print_separator(cell, dispRecs[slots[i]], piece);
        if (i) line += ' ';
        line += cell;
    }
    outPrintf(15, 6, "%1$s\n", line.c_str());
}

const std::vector<int> kStandardSlots = {0, 1, 2, 3, 4, 5};

// A standard row waiting to be sorted: its sort key and its six values.
struct StdRow {
    int rank;
    long long queue_date;
    std::string values[6];
};
std::vector<StdRow> std_rows;

// Standard listing: pass 1 header and separator, 4 a row (kept for sorting), 8 measure.
void DisplayStepStandard(int pass, const ZVQ_STEP* s) {
    if (pass == 1 || pass == 2) {
        if (pass == 1) printHeaderAndSeparator(kStandardSlots);
        return;
    }
    if (!s || !s->job) return;
    int active = 0, idle = 0;
    StdRow row;
    row.values[3] = GetStepStatus(s->state, s->flags, 2, &active, &idle, s->preemption_reason);
    row.values[0] = CreateIdString(*s);
    if (pass == 8) {
        resize_disp_rec(dispRecs[0], row.values[0].c_str());
        resize_disp_rec(dispRecs[1], s->job->owner.c_str());
        resize_disp_rec(dispRecs[4], s->class_name.c_str());
        return;
    }
    char submitted[64];
    time_t tt = static_cast<time_t>(s->job->queue_date);
    struct tm tm;
    localtime_r(&tt, &tm);
    std::snprintf(submitted, sizeof submitted, "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min);
    row.values[1] = s->job->owner;
    row.values[2] = submitted;
    row.values[4] = s->class_name;
    if (strcasecmp(s->scale_across.c_str(), "scale_across") == 0) {
        if (active) row.values[5] = "scale_across";
    } else if (!s->machines.empty() && !s->machines.front().name.empty() && active) {
        row.values[5] = trim_domain(s->machines.front().name.c_str()).c_str();
    }
    row.rank = StepSortRank(s->state);
    row.queue_date = s->job->queue_date;
    std_rows.push_back(std::move(row));
}

// Custom rows waiting for the header: each row's values in category order.
std::vector<std::vector<std::string>> custom_rows;

void printCustomRow(const std::vector<std::string>& values, const std::vector<int>& flags) {
    std::string line, cell;
    bool firstCell = true;
    size_t k = 0;
    for (int f : flags) {
        int slot = slotOf(f);
        if (slot < 0) continue;
        print_with_width(cell, dispRecs[slot], values[k++].c_str(), 0);
        if (!firstCell) line += ' ';
        firstCell = false;
        line += cell;
    }
    outPrintf(15, 6, "%1$s\n", line.c_str());
}

void Display_F_Format(int pass, const ZVQ_STEP* s, const std::vector<int>& flags) {
    if (pass == 1) {
        std::vector<int> slots;
        for (int f : flags)
            if (slotOf(f) >= 0) slots.push_back(slotOf(f));
        printHeaderAndSeparator(slots);
        return;
    }
    if (!s || !s->job) return;
    std::vector<std::string> values;
    for (int f : flags) {
        int slot = slotOf(f);
        if (slot < 0) continue;
        std::string v = categoryValue(f, *s, false);
        if (W_option && widens(f)) resize_disp_rec(dispRecs[slot], v.c_str());
        values.push_back(std::move(v));
    }
    if (pass == 4) custom_rows.push_back(std::move(values));
}

void Display_R_Format(const ZVQ_STEP* s, const std::vector<int>& flags) {
    if (!s || !s->job) return;
    std::string line;
    for (int f : flags) {
        line += categoryValue(f, *s, true);
        line += '!';
    }
    if (!line.empty()) line.pop_back();
    outPrintf(15, 6, "%1$s\n", line.c_str());
}

void DisplayQueryStatusLines() {
    std::stable_sort(std_rows.begin(), std_rows.end(), [](const StdRow& a, const StdRow& b) {
        if (a.rank != b.rank) return a.rank > b.rank;
        return a.queue_date < b.queue_date;
    });
    std::string line, cell;
    for (const StdRow& r : std_rows) {
        line.clear();
        for (int i = 0; i < 6; ++i) {
            print_with_width(cell, dispRecs[i], r.values[i].c_str(), 0);
            if (i) line += ' ';
            line += cell;
        }
        line += '\n';
        outAppend(line);
    }
    std_rows.clear();
}
}  // namespace

void DisplayStepLong(const ZVQ_STEP* s);

int CheckUserFormat(const char* name, const int* flags, int count, int* flag) {
    for (int i = 0; i < 18; ++i) {
        if (std::strcmp(name, kCatName[i]) != 0) continue;
        *flag = kCatFlag[i];
        for (int k = 0; k < count; ++k)
            if (flags[k] == kCatFlag[i]) return -2;
        return 0;
    }
    *flag = -1;
    return -1;
}

void init_default_disp_recs() {
    struct Row {
        const char* title;
        int number, width;
    };
    static const Row rows[26] = {{"Id", 757, 24},         {"Owner", 758, 10},
                                 {"Submitted", 759, 11},  {"ST", 760, 2},
                                 {"Class", 762, 12},      {"Running On", 763, -11},
                                 {"Job Name", 147, 20},   {"Step Name", 148, 20},
                                 {"Step Id", 149, 24},    {"Owner", 150, 11},
                                 {"ST", 151, 2},          {"Queue Date", 152, 11},
                                 {"Disp. Date", 153, 11}, {"", 0, 0},
                                 {"Comp. Date", 154, 11}, {"Hold Until", 155, 11},
                                 {"CC", 156, 3},          {"Im.Size", 158, 11},
                                 {"Type", 159, 4},        {"NM", 160, 4},
                                 {"NW", 161, 4},          {"Class", 162, 10},
                                 {"ZV Group", 163, 10},   {"Unix Group", 164, 10},
                                 {"Account", 165, 8},     {"Running On", 166, 24}};
    for (int i = 0; i < 26; ++i)
        set_disp_rec(dispRecs[i], rows[i].title, rows[i].number ? 14 : 0, rows[i].number, rows[i].width);
}

std::vector<int> ListingFields(int mode) {
    if (mode == ZVQ_LONG) return {};
    // The standard listing: identity, queue date, owner, state with holds, class, the
    // scale-across marker and the machines.
    std::vector<int> f = {SPEC_JOB_NUMBER,      SPEC_JOB_ID,
                          SPEC_JOB_SCHEDD_HOST, SPEC_JOB_QUEUE_DATE,
                          SPEC_JOB_CREDENTIAL,  SPEC_CRED_USER_NAME,
                          SPEC_JOB_STEPS,       SPEC_STEP_NUMBER,
                          SPEC_STEP_STATE,      SPEC_STEP_HOLD_FLAGS,
                          SPEC_STEP_VARS,       SPEC_SV_CLASS,
                          SPEC_SV_FLAGS,        SPEC_SV_CLUSTER_OPTION,
                          SPEC_STEP_MACHINES};
    if (mode == ZVQ_STANDARD) return f;
    // The categories of -f and -r add names, dates, codes, type, group and account.
    for (int n : {SPEC_JOB_NAME, SPEC_JOB_TYPE, SPEC_CRED_GROUP_NAME, SPEC_STEP_NAME, SPEC_STEP_DISPATCH_TIME,
                  SPEC_STEP_COMPLETION_DATE, SPEC_STEP_COMPLETION_CODE, SPEC_STEP_JOB_TYPE,
                  SPEC_STEP_HOLD_UNTIL, SPEC_SV_GROUP, SPEC_SV_ACCOUNT, SPEC_SV_IMAGE_SIZE})
        f.push_back(n);
    return f;
}

ZvqListing::ZvqListing(const ZvqListingOptions& o) : o_(o) {
    std_rows.clear();
    custom_rows.clear();
}

void ZvqListing::addJob(Job* j) {
    std::unique_ptr<ZVQ_JOB> jr = Create_ZVQ_JOB(j, o_.mode == ZVQ_STANDARD);
    if (!jr) return;
    for (auto& sp : jr->steps) {
        if (!sp) continue;
        ZVQ_STEP& s = *sp;
        if (s.state > 22 || s.state < 0) {
            if (Cmd_Debug)
                outPrintf(0, 0, "Status of job step %s.%d.%d@%s can not be determined. Status = %d\n",
                          s.host.c_str(), s.job_number, s.step_number, jr->schedd_host.c_str(), s.state);
            continue;
        }
        int c = StepCountClass(s.state, s.flags);
        if (c) {
            ++total_;
            ++counts_[c];
        }
        switch (o_.mode) {
            case ZVQ_RAW:
                Display_R_Format(&s, o_.categories);
                break;
            case ZVQ_LONG:
                DisplayStepLong(&s);
                break;
            case ZVQ_STANDARD:
                if (W_option) DisplayStepStandard(8, &s);
                DisplayStepStandard(4, &s);
                break;
            case ZVQ_CUSTOM:
                Display_F_Format(4, &s, o_.categories);
                break;
            default:
                break;
        }
        ++listed_;
    }
}

void ZvqListing::finish() {
    if (listed_ && o_.mode == ZVQ_STANDARD) {
        DisplayStepStandard(1, nullptr);
        DisplayQueryStatusLines();
    }
    if (listed_ && o_.mode == ZVQ_CUSTOM) {
        Display_F_Format(1, nullptr, o_.categories);
        for (const auto& r : custom_rows) printCustomRow(r, o_.categories);
        custom_rows.clear();
    }
    if (o_.mode != ZVQ_RAW) {
        outPrintf(15, 6, "%1$s\n", "");
        if (o_.query_all_jobs)
            outPrintf(14, 511,
                      "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d "
                      "preempted\n",
                      total_, counts_[1], counts_[2], counts_[3], counts_[4], counts_[5]);
        else
            outPrintf(14, 595,
                      "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d "
                      "preempted\n",
                      total_, counts_[1], counts_[2], counts_[3], counts_[4], counts_[5]);
    }
}

void DisplayJobInfo(Job** jobs, int n, const ZvqListingOptions& o) {
    if (!jobs) std::exit(1);
    ZvqListing l(o);
    for (int i = 0; i < n && jobs[i]; ++i) l.addJob(jobs[i]);
    l.finish();
}
