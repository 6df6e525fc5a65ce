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
// Turns queried jobs into one of four listings. ZvqListing::addJob converts a job, counts its
// steps and hands each step to the formatter of the chosen mode; finish prints what was held back
// and then the counts. Raw rows are printed at once, but standard and custom rows wait in
// file-level buffers, because the header goes first and its column widths may still grow. Those
// buffers and the column records in dispRecs are shared by all listings, so only one can be in
// progress at a time, and init_default_disp_recs has to fill the records before rows are
// formatted.
DISPLAY_RECORD dispRecs[26];

// kCatFlag, kCatName and kCatSlot are parallel: one index gives a category's bit, its name in a
// format and its column in dispRecs. An entry added to one must be added at the same place in the
// others, and the loop bounds of 18 changed with them.
const int kCatFlag[18] = {0x1,   0x2,   0x4,    0x8,    0x10,   0x20,    0x40,    0x100,   0x200,
                          0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x10000, 0x20000, 0x40000, 0x80000};
const char* const kCatName[18] = {"jn", "sn", "id", "o",  "st", "dq", "dd", "dc", "dh",
                                  "cc", "is", "jt", "nh", "nw", "gl", "gu", "a",  "h"};
const int kCatSlot[18] = {6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24, 25};

int slotOf(int flag) {
    for (int i = 0; i < 18; ++i)
        if (kCatFlag[i] == flag) return kCatSlot[i];
    // This category has a column but no name in kCatName, so it is matched apart from the tables.
    if (flag == 0x8000) return 21;
    // Callers take a negative slot as "no column" and skip the flag; it must not be used as an
    // index.
    return -1;
}

bool completedState(int s) { return s == 8 || s == 9 || s == 10 || s == 12 || s == 13 || s == 14; }
// A subset of completedState: states 9 and 13 show a completion date but leave the completion code
// blank.
bool codeState(int s) { return s == 8 || s == 10 || s == 12 || s == 14; }

std::string rawId(const ZVQ_STEP& s) {
    // A longer id is cut to 1099 characters by snprintf, not overrun.
    char b[1100];
    std::snprintf(b, sizeof b, "%s.%d.%d@%s", s.host.c_str(), s.job_number, s.step_number,
                  s.job ? s.job->schedd_host.c_str() : "");
    return b;
}

std::string firstHost(const ZVQ_STEP& s, bool full) {
    if (s.machines.empty() || s.machines.front().name.empty()) return std::string();
    int active = 0, idle = 0;
    GetStepStatus(s.state, s.flags, 2, &active, &idle, s.preemption_reason);
    // The machine is named only while the step is active on it, in full for raw rows and without
    // its domain otherwise. An idle allocation shows "(alloc)", and a step that is neither shows
    // nothing.
    if (active)
        return full ? s.machines.front().name
                    : std::string(trim_domain(s.machines.front().name.c_str()).c_str());
    if (idle) return "(alloc)";
    return std::string();
}

// A category's value in a custom (raw = false) or raw row.
std::string categoryValue(int flag, const ZVQ_STEP& s, bool raw) {
    // Dereferenced unchecked: both callers return early for a step without a job.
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
            // A zero time means not set and gives an empty cell instead of the epoch; the dispatch
            // and hold times below follow the same rule.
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
            // The column is 11 wide, so 99999999999 still fits as digits, while 100000000000
            // becomes 1.000e+11. Raw rows have no columns and keep every digit.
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

// Selects the columns that -W may stretch to their longest value: names, ids, groups, accounts,
// classes and hosts. Dates, states and numbers keep their preset width.
bool widens(int flag) {
    return flag == 0x1 || flag == 0x2 || flag == 0x4 || flag == 0x8 || flag == 0x10000 || flag == 0x20000 ||
           flag == 0x40000 || flag == 0x80000 || flag == 0x8000;
}

void printHeaderAndSeparator(const std::vector<int>& slots) {
    std::string line, cell;
    for (size_t i = 0; i < slots.size(); ++i) {
        // Building the header cells can widen the records, so this loop has to finish before the
        // separator is drawn from the same widths.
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

// A standard row waiting to be sorted: its sort key and where its text lies. Without
// -W the widths are known at the first row (the header's titles widen them), so each
// row is formatted at once into one buffer; with -W its six values wait for the widths.
struct StdRow {
    // Compared first when sorting: rows with a higher rank are listed earlier.
    int rank;
    long long queue_date;
    size_t at;   // the line in std_text, or the first of its values in std_values
    size_t len;  // the line's length
};
std::vector<StdRow> std_rows;
std::string std_text;
std::vector<std::string> std_values;
// Set once the header titles have been applied to the widths, so that this is done for the first
// row only.
bool std_widths_known = false;

// Standard listing: pass 1 header and separator, 4 a row (kept for sorting), 8 measure.
void DisplayStepStandard(int pass, const ZVQ_STEP* s) {
    if (pass == 1 || pass == 2) {
        if (pass == 1) printHeaderAndSeparator(kStandardSlots);
        return;
    }
    if (!s || !s->job) return;
    int active = 0, idle = 0;
    std::string state = GetStepStatus(s->state, s->flags, 2, &active, &idle, s->preemption_reason);
    std::string id = CreateIdString(*s);
    // Measuring only stretches the id, owner and class columns. It has to be done for every step
    // before the first row is printed, which holds because -W rows are not formatted until finish.
    if (pass == 8) {
        resize_disp_rec(dispRecs[0], id.c_str());
        resize_disp_rec(dispRecs[1], s->job->owner.c_str());
        resize_disp_rec(dispRecs[4], s->class_name.c_str());
        return;
    }
    // "%2d/%-2d %02d:%02d" of the local queue date (month, day, hour and minute are
    // each one or two digits).
    time_t tt = static_cast<time_t>(s->job->queue_date);
    // The text is built by hand instead of by snprintf. The month is padded on the left and the
    // day on the right, so 3 July 09:05 gives " 7/3  09:05", 11 characters plus the terminator.
    struct tm tm {};
    localtime_r(&tt, &tm);
    const int month = tm.tm_mon + 1, day = tm.tm_mday;
    const char submitted[12] = {month < 10 ? ' ' : static_cast<char>('0' + month / 10),
                                static_cast<char>('0' + month % 10),
                                '/',
                                day < 10 ? static_cast<char>('0' + day) : static_cast<char>('0' + day / 10),
                                day < 10 ? ' ' : static_cast<char>('0' + day % 10),
                                ' ',
                                static_cast<char>('0' + tm.tm_hour / 10),
                                static_cast<char>('0' + tm.tm_hour % 10),
                                ':',
                                static_cast<char>('0' + tm.tm_min / 10),
                                static_cast<char>('0' + tm.tm_min % 10),
                                '\0'};
    const char* runningOn = "";
    string trimmed;
    if (strcasecmp(s->scale_across.c_str(), "scale_across") == 0) {
        // A scale-across step shows this marker in place of a machine name, and only while it is
        // active; otherwise the cell stays blank.
        if (active) runningOn = "scale_across";
    } else if (!s->machines.empty() && !s->machines.front().name.empty() && active) {
        trimmed = trim_domain(s->machines.front().name.c_str());
        // Points into trimmed, which is therefore declared outside the branch and lives until the
        // row has been copied.
        runningOn = trimmed.c_str();
    }
    const char* values[6] = {id.c_str(),    s->job->owner.c_str(), submitted,
                             state.c_str(), s->class_name.c_str(), runningOn};
    StdRow row{StepSortRank(s->state), s->job->queue_date, 0, 0};
    if (W_option) {
        // Index of the first of six consecutive strings: the third row starts at 12 and its class
        // is at 16. The len field stays 0 in this form.
        row.at = std_values.size();
        for (const char* v : values) std_values.emplace_back(v);
    } else {
        if (!std_widths_known) {
            // The header's titles widen the columns before any row is formatted.
            std::string cell;
            for (int slot : kStandardSlots) header_cell(cell, dispRecs[slot]);
            std_widths_known = true;
        }
        // An offset rather than a pointer, since std_text may reallocate as it grows.
        row.at = std_text.size();
        // Kept between calls so that its storage can be reused for each cell.
        static std::string cell;
        for (int i = 0; i < 6; ++i) {
            print_with_width(cell, dispRecs[i], values[i], 0);
            if (i) std_text += ' ';
            std_text += cell;
        }
        std_text += '\n';
        row.len = std_text.size() - row.at;
    }
    std_rows.push_back(row);
}

// Custom rows waiting for the header: without -W formatted at once into one text
// (the header's titles widen the columns first), with -W each row's values in
// category order until the widths are known.
std::vector<std::vector<std::string>> custom_rows;
std::string custom_text;
bool custom_widths_known = false;

// A listing line: the catalogue's "%1$s\n" form (its text appended as it is when the
// catalogue keeps that form).
void appendLine(std::string& to, const std::string& line) {
    const char* form = catalogText(15, 6, "%1$s\n");
    if (std::strcmp(form, "%1$s\n") == 0) {
        to += line;
        to += '\n';
        return;
    }
    // The first call only measures. The buffer gets one byte more for the terminator snprintf
    // writes, and that byte is not appended. If formatting fails or yields nothing, the line is
    // dropped.
    int n = std::snprintf(nullptr, 0, form, line.c_str());
    if (n <= 0) return;
    std::string b(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(b.data(), b.size(), form, line.c_str());
    to.append(b.data(), static_cast<size_t>(n));
}

std::string formatCustomRow(const std::vector<std::string>& values, const std::vector<int>& flags) {
    std::string line, cell;
    bool firstCell = true;
    size_t k = 0;
    for (int f : flags) {
        int slot = slotOf(f);
        if (slot < 0) continue;
        // k advances only for flags that have a column, just as Display_F_Format stores values
        // only for those. With flags 0x1, an unknown one and 0x8, values[0] goes to slot 6 and
        // values[1] to slot 9. If either loop changed its skip rule, cells would land under the
        // wrong titles.
        print_with_width(cell, dispRecs[slot], values[k++].c_str(), 0);
        if (!firstCell) line += ' ';
        firstCell = false;
        line += cell;
    }
    return line;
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
        // Widening happens as each value is gathered, so by the time finish formats the stored
        // rows the widths cover all of them.
        if (W_option && widens(f)) resize_disp_rec(dispRecs[slot], v.c_str());
        values.push_back(std::move(v));
    }
    if (pass != 4) return;
    if (W_option) {
        custom_rows.push_back(std::move(values));
        return;
    }
    // Rows are turned into text before the header is printed, so the titles must be applied to the
    // widths first or the rows would not line up with the header.
    if (!custom_widths_known) {
        std::string cell;
        for (int f : flags)
            if (slotOf(f) >= 0) header_cell(cell, dispRecs[slotOf(f)]);
        custom_widths_known = true;
    }
    appendLine(custom_text, formatCustomRow(values, flags));
}

void Display_R_Format(const ZVQ_STEP* s, const std::vector<int>& flags) {
    if (!s || !s->job) return;
    std::string line;
    for (int f : flags) {
        // A flag without a value still contributes an empty field, so field positions stay fixed:
        // values "a", "" and "b" give "a!!b".
        line += categoryValue(f, *s, true);
        line += '!';
    }
    // Removes the separator after the last field. The check matters when no category was given, as
    // pop_back on an empty string is undefined.
    if (!line.empty()) line.pop_back();
    outPrintf(15, 6, "%1$s\n", line.c_str());
}

void DisplayQueryStatusLines() {
    // Higher rank first, then the older queue date. The sort is stable, so steps that tie on both
    // keep the order in which they were added. Only the small StdRow records move; their text
    // stays where it is.
    std::stable_sort(std_rows.begin(), std_rows.end(), [](const StdRow& a, const StdRow& b) {
        if (a.rank != b.rank) return a.rank > b.rank;
        return a.queue_date < b.queue_date;
    });
    // Must see the same W_option as when the rows were added, because it decides whether r.at is a
    // byte offset into std_text or an index into std_values.
    if (!W_option) {
        for (const StdRow& r : std_rows) outAppend(std_text.data() + r.at, r.len);
    } else {
        std::string line, cell;
        for (const StdRow& r : std_rows) {
            line.clear();
            for (int i = 0; i < 6; ++i) {
                print_with_width(cell, dispRecs[i], std_values[r.at + static_cast<size_t>(i)].c_str(), 0);
                if (i) line += ' ';
                line += cell;
            }
            line += '\n';
            outAppend(line);
        }
    }
    std_rows.clear();
    std_text.clear();
    std_values.clear();
    std_widths_known = false;
}
}  // namespace

void DisplayStepLong(const ZVQ_STEP* s);

// Looks up a category name, matching case exactly. Returns 0 and its bit in *flag, -2 if that bit
// is already among the count flags given (with *flag still set), or -1 with *flag at -1 for an
// unknown name.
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
    // The row order is the slot number used everywhere else: 0 to 5 are the standard columns, 6 to
    // 25 the ones kCatSlot and slotOf refer to. Inserting a row would shift every later column.
    // Slot 13 is an empty placeholder that keeps the numbering.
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
    // Sets every record back to its preset width, undoing what an earlier listing widened; the
    // ZvqListing constructor does not do this.
    for (int i = 0; i < 26; ++i)
        set_disp_rec(dispRecs[i], rows[i].title, rows[i].number ? 14 : 0, rows[i].number, rows[i].width);
}

// Chooses which fields a listing needs. It has to be kept in step with categoryValue and
// DisplayStepStandard: a value newly read there needs its field added here. A custom or raw
// request without categories gets the standard set, and long mode returns an empty list.
std::vector<int> ListingFields(int mode, const std::vector<int>& categories) {
    if (mode == ZVQ_LONG) return {};
    if (mode == ZVQ_STANDARD || categories.empty())
        // The standard listing: identity, queue date, owner, state with holds, class,
        // the scale-across marker and the machines.
        return {SPEC_JOB_NUMBER,      SPEC_JOB_ID,
                SPEC_JOB_SCHEDD_HOST, SPEC_JOB_QUEUE_DATE,
                SPEC_JOB_CREDENTIAL,  SPEC_CRED_USER_NAME,
                SPEC_JOB_STEPS,       SPEC_STEP_NUMBER,
                SPEC_STEP_STATE,      SPEC_STEP_HOLD_FLAGS,
                SPEC_STEP_VARS,       SPEC_SV_CLASS,
                SPEC_SV_FLAGS,        SPEC_SV_CLUSTER_OPTION,
                SPEC_STEP_MACHINES};
    // -f and -r: the identity, the state with its holds (the counts line), and the
    // fields of each category named.
    std::vector<int> f = {SPEC_JOB_NUMBER,  SPEC_JOB_ID,     SPEC_JOB_SCHEDD_HOST, SPEC_JOB_STEPS,
                          SPEC_STEP_NUMBER, SPEC_STEP_STATE, SPEC_STEP_HOLD_FLAGS};
    // Adds only numbers not yet in the list, since categories share containers. For "o" followed
    // by "gu", the credential and user name go in first, and then only the group name is added.
    auto add = [&f](std::initializer_list<int> numbers) {
        for (int n : numbers)
            if (std::find(f.begin(), f.end(), n) == f.end()) f.push_back(n);
    };
    for (int c : categories) {
        switch (c) {
            case 0x1:
                add({SPEC_JOB_NAME});
                break;
            case 0x2:
                add({SPEC_STEP_NAME});
                break;
            case 0x8:
                add({SPEC_JOB_CREDENTIAL, SPEC_CRED_USER_NAME});
                break;
            case 0x20:
                add({SPEC_JOB_QUEUE_DATE});
                break;
            case 0x40:
                add({SPEC_STEP_DISPATCH_TIME});
                break;
            case 0x100:
                add({SPEC_STEP_COMPLETION_DATE});
                break;
            case 0x200:
                add({SPEC_STEP_HOLD_UNTIL});
                break;
            case 0x400:
                add({SPEC_STEP_COMPLETION_CODE});
                break;
            case 0x800:
                add({SPEC_STEP_VARS, SPEC_SV_IMAGE_SIZE});
                break;
            case 0x1000:
                add({SPEC_JOB_TYPE, SPEC_STEP_JOB_TYPE, SPEC_STEP_VARS, SPEC_SV_FLAGS});
                break;
            case 0x2000:
            case 0x80000:
                // The node count and the running host both come from the machine list. The host
                // also depends on the step state, which is in the base set already.
                add({SPEC_STEP_MACHINES});
                break;
            case 0x10000:
                add({SPEC_STEP_VARS, SPEC_SV_GROUP});
                break;
            case 0x20000:
                add({SPEC_JOB_CREDENTIAL, SPEC_CRED_GROUP_NAME});
                break;
            case 0x40000:
                add({SPEC_STEP_VARS, SPEC_SV_ACCOUNT});
                break;
            default:  // %id, %st and %nw need no more
                break;
        }
    }
    return f;
}

ZvqListing::ZvqListing(const ZvqListingOptions& o) : o_(o) {
    // The row buffers outlive any one object, so rows left by a listing that never reached finish
    // are dropped here.
    std_rows.clear();
    std_text.clear();
    std_values.clear();
    std_widths_known = false;
    custom_rows.clear();
    custom_text.clear();
    custom_widths_known = false;
}

void ZvqListing::addJob(Job* j) {
    // The converted job lives only until this method returns, which is why the formatters copy
    // their text into the buffers instead of keeping pointers to the step.
    std::unique_ptr<ZVQ_JOB> jr = Create_ZVQ_JOB(j, o_.mode == ZVQ_STANDARD);
    if (!jr) return;
    for (auto& sp : jr->steps) {
        if (!sp) continue;
        ZVQ_STEP& s = *sp;
        // Steps with a state outside 0 to 22 are neither counted nor listed; a message appears
        // only in debug mode.
        if (s.state > 22 || s.state < 0) {
            if (Cmd_Debug)
                outPrintf(0, 0, "Status of job step %s.%d.%d@%s can not be determined. Status = %d\n",
                          s.host.c_str(), s.job_number, s.step_number, jr->schedd_host.c_str(), s.state);
            continue;
        }
        int c = StepCountClass(s.state, s.flags);
        // Class 0 belongs to no count: such a step is still listed below but does not enter the
        // total, so total_ can be smaller than listed_.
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
                // Measures the step before its row is stored. Without -W the widths depend on the
                // titles alone and this pass is left out.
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
    // With nothing listed there is no header either, only the counts line.
    if (listed_ && o_.mode == ZVQ_STANDARD) {
        DisplayStepStandard(1, nullptr);
        DisplayQueryStatusLines();
    }
    if (listed_ && o_.mode == ZVQ_CUSTOM) {
        // By now every step has been added, so the header is printed with the final widths and the
        // rows that follow match it.
        Display_F_Format(1, nullptr, o_.categories);
        std::string text;
        for (const auto& r : custom_rows) appendLine(text, formatCustomRow(r, o_.categories));
        // Only one of the two texts has content: custom_text without -W, text with it.
        outAppend(custom_text);
        outAppend(text);
        custom_rows.clear();
        custom_text.clear();
        custom_widths_known = false;
    }
    if (o_.mode != ZVQ_RAW) {
        outPrintf(15, 6, "%1$s\n", "");
        // Both messages take the same numbers and differ in wording: "in queue" when all jobs were
        // asked for, "in query" for a selection.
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
    // A null array ends the whole program with status 1. An array with no jobs is not an error and
    // still goes through finish.
    if (!jobs) std::exit(1);
    ZvqListing l(o);
    // Stops at n or at the first null entry, whichever comes first, so jobs after a gap are not
    // listed.
    for (int i = 0; i < n && jobs[i]; ++i) l.addJob(jobs[i]);
    l.finish();
}
