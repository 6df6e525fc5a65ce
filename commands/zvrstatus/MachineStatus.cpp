/*
 * Turns queried machine records into printed listings. CreateMachStatusShort flattens a ZvrMachine
 * into a MACH_STATUS_SHORT row, and DisplayRows sorts those rows and hands them to the short,
 * custom, raw, resource or MCM printer. The long and adapter listings read the ZvrMachine
 * directly, while ZvsSummary takes begin, then an add per row, then display. The column table, its
 * width flags and the footnote flags are file-level state, so each column printer sets its flags
 * before rebuilding the table, and the resource footnotes depend on rows having been built earlier
 * with resources requested.
 */
#include "MachineStatus.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/dprintf.h"
#include "command/Formats.h"
#include "command/QueriedObjects.h"
#include "model/Topology.h"
#include "net/Adapter.h"
#include "route/SpecNumbers.h"

namespace {
// Shared by the three column listings: entries 0 to 8 serve the short listing, 9 and 10 the
// resource listing, and 11 to 27 the custom one. The printers and kCats address entries by these
// positions, so inserting a row means renumbering them.
DISPLAY_RECORD dispRecs[28];
// Set by displayShort when a count outgrows the narrow InQ or Act column; read only while the
// column table is being built.
int ShortFormat_wide = 0;
// Raised by displayCustom when a value needs the wider column. Besides the widths, they steer how
// loadText and mem64 format a value, so text and column stay in step.
int F_FORMAT_load_avg_large = 0, F_FORMAT_virt_mem_64 = 0, F_FORMAT_real_mem_64 = 0, F_FORMAT_exe_disk_64 = 0;
// Raised by ResourcesText while rows are built and read later by displayResources to choose its
// footnotes; callers reach it through resourceNotes.
ZvsNotes g_notes;
bool some_startd_is_down = false;

// Field id of the startd state text. The short rows and the long listing both read it, so they
// judge availability from the same field.
constexpr int kStartdState = 25091;

// Copies by explicit length, so a null character inside the text does not cut it short.
std::string str(const string& s) { return std::string(s.c_str(), s.length()); }

// Resets all 28 columns to default widths, choosing the wider variant where a flag is set. Flags
// must therefore be final before this call, and any resize_disp_rec must come after it, or the
// widening would be overwritten.
void init_default_disp_recs() {
    struct Row {
        const char* title;
        int number, width;
    };
    // Order is the contract here: position in this array becomes the index into dispRecs that the
    // printers use. For example, "Machine" is entry 9, which displayResources names directly.
    const Row rows[28] = {{"Name", 213, 25},
                          {"Schedd", 214, 6},
                          {"InQ", 215, ShortFormat_wide ? 6 : 4},
                          {"Act", 216, ShortFormat_wide ? 6 : 3},
                          {"Startd", 217, 6},
                          {"LdAvg", 219, 5},
                          {"Idle", 220, 4},
                          {"Arch", 221, 9},
                          {"OpSys", 222, 9},
                          {"Machine", 225, 30},
                          {"Consumable Resource(Total)", 227, -49},
                          {"Name", 56, 25},
                          {"ScA", 57, 4},
                          {"StA", 58, 4},
                          {"Schedd", 59, 8},
                          {"Startd", 60, 8},
                          {"InQ", 61, 7},
                          {"Act", 62, 7},
                          {"Run", 63, 7},
                          {"LdAvg", 64, F_FORMAT_load_avg_large ? 11 : 7},
                          {"Idle", 65, 5},
                          {"OpSys", 66, 8},
                          {"Arch", 67, 8},
                          {"FreeVMemory", 68, F_FORMAT_virt_mem_64 ? 20 : 12},
                          {"Memory", 69, F_FORMAT_real_mem_64 ? 20 : 12},
                          {"FreeDisk", 70, F_FORMAT_exe_disk_64 ? 20 : 12},
                          {"Cpus", 72, 5},
                          {"CustMetric", 73, 12}};
    for (int i = 0; i < 28; ++i) set_disp_rec(dispRecs[i], rows[i].title, 15, rows[i].number, rows[i].width);
}

// Ties a category name typed by the user to its flag bit and to its column in dispRecs.
struct Category {
    const char* name;
    int flag, column;
};
// Flags must stay distinct, because columnOf and CheckStatusFormat identify a category by its flag
// alone. A new entry also needs a case in value() and a row in the column table.
const Category kCats[16] = {{"n", 0x1, 11},    {"sca", 0x2, 12},  {"sta", 0x4, 13},    {"scs", 0x8, 14},
                            {"sts", 0x10, 15}, {"inq", 0x20, 16}, {"act", 0x40, 17},   {"l", 0x80, 19},
                            {"i", 0x100, 20},  {"o", 0x200, 21},  {"a", 0x400, 22},    {"v", 0x1000, 23},
                            {"d", 0x4000, 25}, {"m", 0x2000, 24}, {"cpu", 0x8000, 26}, {"cm", 0x10000, 27}};

// Returns -1 for a flag that is not in kCats; headerLine and displayCustom test for that before
// indexing dispRecs.
int columnOf(int flag) {
    for (const Category& c : kCats)
        if (c.flag == flag) return c.column;
    return -1;
}

std::string num(long long v) { return std::to_string(v); }

// Negative amounts all print as -1. The narrowing to int is lossless for large positive values
// because displayCustom sets the matching wide flag as soon as one row reaches 2147483648.
std::string mem64(long long v, int wide) {
    if (wide) return v < 0 ? "-1" : num(v);
    int i = static_cast<int>(v);
    return i < 0 ? "-1" : num(i);
}

// Loads above 999.99 switch to exponent form, so 1234.5 becomes 1.23e+03. Formatted output also
// requires the large-load flag, which displayCustom raises when any row passes that limit; raw
// output decides from the value alone, since displayRaw computes no flags.
std::string loadText(double l, bool raw) {
    char b[64];
    if (raw)
        std::snprintf(b, sizeof b, l > 999.99 ? "%.2e" : "%.2f", l);
    else
        std::snprintf(b, sizeof b, F_FORMAT_load_avg_large && l > 999.99 ? "%.2e" : "%.2f", l);
    return b;
}

// Yields the text of one category for one row. With raw set, states keep their full wording and
// the display caps are skipped; otherwise states are shortened and counts limited to fit their
// columns. An unknown flag gives an empty string.
std::string value(int flag, const MACH_STATUS_SHORT& r, bool raw) {
    switch (flag) {
        case 0x1:
            return r.name;
        case 0x2:
            return num(r.schedd_avail);
        case 0x4:
            return num(r.startd_avail);
        case 0x8:
            return raw ? r.schedd_state : ShortenState(&r.schedd_state);
        case 0x10:
            return raw ? r.startd_state : ShortenState(r.has_startd_state ? &r.startd_state : nullptr);
        case 0x20:
            return num(raw ? r.jobs_in_queue : std::min(r.jobs_in_queue, 999999));
        case 0x40:
            return num(raw ? r.active_jobs : std::min(r.active_jobs, 999999));
        case 0x80:
            return loadText(r.load_avg, raw);
        case 0x100:
            return num(raw ? r.keyboard_idle : std::min(r.keyboard_idle, 9999));
        case 0x200:
            return r.opsys;
        case 0x400:
            return r.arch;
        case 0x1000:
            return raw ? num(r.virt_mem) : mem64(r.virt_mem, F_FORMAT_virt_mem_64);
        case 0x4000:
            return raw ? num(r.disk) : mem64(r.disk, F_FORMAT_exe_disk_64);
        case 0x2000:
            return raw ? num(r.real_mem) : mem64(r.real_mem, F_FORMAT_real_mem_64);
        case 0x8000:
            return num(raw ? r.cpus : z_imax(r.cpus, 9999));
        case 0x10000:
            return num(r.custom_metric);
        default:
            return std::string();
    }
}

void headerLine(const std::vector<int>& columns) {
    std::string line, cell;
    for (size_t i = 0; i < columns.size(); ++i) {
        // A flag without a column arrives here as -1 and must not be used as an index.
        if (columns[i] < 0) continue;
        header_cell(cell, dispRecs[columns[i]]);
        if (!line.empty() || i) line += ' ';
        line += cell;
    }
    outPrintf(15, 6, "%1$s\n", line.c_str());
}

// The machine cell of the resources and MCM listings.
std::string machineCell(const MACH_STATUS_SHORT& r) {
    // Bounds the cell even when W_option turns off the shortening below; the down-machine branch
    // then keeps 127 characters so that the "#" still fits within 128.
    std::string n = r.name.substr(0, 128);
    if (r.startd_avail) {
        if (W_option || n.size() <= 30) return n;
        // 29 characters plus "-" fill exactly the 30 of the Machine column. A 35-character name
        // therefore shows its first 29 characters and a dash marking the cut.
        return n.substr(0, 29) + "-";
    }
    // The "#" marks a machine whose startd is down and takes one place, so the limit drops to 29.
    // Longer names keep 28 characters followed by "-#", again 30 in total. displayResources
    // explains the mark in a footnote.
    if (W_option || n.size() <= 29) return n.substr(0, 127) + "#";
    return n.substr(0, 28) + "-#";
}

// Scans all rows before printing anything, because one large count widens the InQ and Act columns
// for the whole listing.
void displayShort(std::vector<MACH_STATUS_SHORT>& rows) {
    // Cleared first since the flag outlives the call; a wide earlier listing would otherwise widen
    // this one too.
    ShortFormat_wide = 0;
    for (const MACH_STATUS_SHORT& r : rows)
        if (r.jobs_in_queue > 9999 || r.active_jobs > 999) ShortFormat_wide = 1;
    init_default_disp_recs();
    // Runs after the table is rebuilt, so the name column starts from its default width and is
    // then offered each name in turn.
    if (W_option)
        for (const MACH_STATUS_SHORT& r : rows) resize_disp_rec(dispRecs[0], r.name.c_str());
    headerLine({0, 1, 2, 3, 4, 5, 6, 7, 8});
    std::string line, cell;
    char b[64];
    for (const MACH_STATUS_SHORT& r : rows) {
        line.clear();
        // Appends one column to the line, with a space before every column except column 0.
        auto put = [&](int col, const std::string& v, int right) {
            print_with_width(cell, dispRecs[col], v.c_str(), right);
            if (col) line += ' ';
            line += cell;
        };
        put(0, r.name, 0);
        put(1, ShortenState(&r.schedd_state), 0);
        put(2, num(std::min(r.jobs_in_queue, 999999)), 1);
        put(3, num(std::min(r.active_jobs, 999999)), 1);
        put(4, ShortenState(r.has_startd_state ? &r.startd_state : nullptr), 0);
        double l = r.load_avg < 0 ? 0 : r.load_avg;
        double shown = std::min(l, 99999.0);
        // Gives up decimals as the load grows so that the text stays within the five-character
        // LdAvg column: 12.345 prints with two decimals, 123.456 as 123.5, and 1234.6 as 1235. The
        // cap at 99999 bounds the last form.
        std::snprintf(b, sizeof b, l < 99.99 ? "%.2f" : l < 999.9 ? "%.1f" : "%.0f", shown);
        put(5, b, 0);
        put(6, num(std::min(r.keyboard_idle, 9999)), 1);
        put(7, r.arch, 0);
        put(8, r.opsys, 0);
        outPrintf(15, 6, "%1$s\n", line.c_str());
    }
}

// Works in two passes: the first finds which columns need their wide form, the second prints. The
// categories appear in the order given in cats, and header and cells look up their columns from
// the same flags.
void displayCustom(std::vector<MACH_STATUS_SHORT>& rows, const std::vector<int>& cats) {
    // These flags persist between calls, so they are cleared before the scan instead of inheriting
    // widths from an earlier listing.
    F_FORMAT_load_avg_large = F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 = F_FORMAT_exe_disk_64 = 0;
    for (const MACH_STATUS_SHORT& r : rows) {
        if (r.load_avg > 999.99 || r.load_avg < -999.99) F_FORMAT_load_avg_large = 1;
        // 2147483648 is the first value that no longer fits a 32-bit int. One such row moves the
        // whole column to 64-bit text and width 20.
        if (r.virt_mem >= 2147483648LL) F_FORMAT_virt_mem_64 = 1;
        if (r.real_mem >= 2147483648LL) F_FORMAT_real_mem_64 = 1;
        if (r.disk >= 2147483648LL) F_FORMAT_exe_disk_64 = 1;
    }
    init_default_disp_recs();
    bool hasName = std::find(cats.begin(), cats.end(), 0x1) != cats.end();
    // Resizing only matters when the name category was requested, and it has to follow the rebuild
    // of the table, which restores the default width.
    if (W_option && hasName)
        for (const MACH_STATUS_SHORT& r : rows) resize_disp_rec(dispRecs[11], r.name.c_str());
    std::vector<int> cols;
    for (int f : cats) cols.push_back(columnOf(f));
    headerLine(cols);
    std::string line, cell;
    for (const MACH_STATUS_SHORT& r : rows) {
        line.clear();
        for (size_t i = 0; i < cats.size(); ++i) {
            int col = columnOf(cats[i]);
            if (col < 0)
                cell.clear();
            else
                print_with_width(cell, dispRecs[col], value(cats[i], r, false).c_str(), 0);
            if (i) line += ' ';
            line += cell;
        }
        outPrintf(15, 6, "%1$s\n", line.c_str());
    }
}

// Prints one line per row with fields joined by "!" and no header. An empty field still keeps its
// separator, so a row with a name, an empty arch and 5 jobs reads name!!5 and field positions stay
// fixed.
void displayRaw(const std::vector<MACH_STATUS_SHORT>& rows, const std::vector<int>& cats) {
    for (const MACH_STATUS_SHORT& r : rows) {
        std::string line;
        for (int f : cats) {
            line += value(f, r, true);
            line += '!';
        }
        // Drops the one separator after the last field. The check covers an empty category list,
        // where there is nothing to remove.
        if (!line.empty()) line.pop_back();
        outPrintf(15, 6, "%1$s\n", line.c_str());
    }
}

void noMachineUses(const char* what) {
    outPrintf(15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
              MyName, what);
}

// Expects rows built with resources requested, since both the resource text and the footnote flags
// come from that step. If no row has any text, it prints a single message and leaves out table and
// footnotes.
void displayResources(std::vector<MACH_STATUS_SHORT>& rows) {
    some_startd_is_down = false;
    init_default_disp_recs();
    bool any = false;
    for (const MACH_STATUS_SHORT& r : rows) any = any || !r.resources.empty();
    if (!any) {
        noMachineUses("consumable resources");
        return;
    }
    // Sizes the column from machineCell, not the bare name, so that the "#" of a down machine is
    // counted in the width.
    if (W_option)
        for (const MACH_STATUS_SHORT& r : rows) resize_disp_rec(dispRecs[9], machineCell(r).c_str());
    headerLine({9, 10});
    std::string a, b;
    const char* piece = catalogText(15, 212, "-");
    print_separator(a, dispRecs[9], piece);
    print_separator(b, dispRecs[10], piece);
    outPrintf(15, 6, "%1$s\n", (a + " " + b).c_str());
    std::string c1, c2;
    for (const MACH_STATUS_SHORT& r : rows) {
        print_with_width(c1, dispRecs[9], machineCell(r).c_str(), 0);
        print_with_width(c2, dispRecs[10], r.resources.c_str(), 0);
        outPrintf(15, 6, "%1$s\n", (c1 + " " + c2).c_str());
        // Remembered for the footnote, so the explanation of "#" appears only if a printed row
        // carries that mark.
        if (!r.startd_avail) some_startd_is_down = true;
    }
    bool blank = false;
    // Prints a footnote only when its condition holds. The first one printed is preceded by a
    // blank line, and blank keeps later ones from adding another.
    auto note = [&](bool on, int n, const char* t) {
        if (!on) return;
        if (!blank) outPrintf(15, 6, "%1$s\n", "");
        blank = true;
        outPrintf(15, n, t);
    };
    note(g_notes.fromStartd, 113,
         "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    note(g_notes.generated, 153,
         "Resources with \"<\" appended to their names were created automatically.\n");
    note(some_startd_is_down, 111,
         "Zorv_startd daemons of machines with \"#\" appended to their names are down.\n");
}

// Expects rows built with MCM text requested. Once any row has some, every row prints its machine
// cell followed by its text, so a machine without MCMs shows an empty line below its name.
void displayMcms(const std::vector<MACH_STATUS_SHORT>& rows) {
    bool any = false;
    for (const MACH_STATUS_SHORT& r : rows) any = any || !r.mcm.empty();
    if (!any) {
        noMachineUses("MCMs");
        return;
    }
    outAppend(std::string("Machine               MCM details \n"));
    outAppend(std::string("--------------------- -------------------------------------------------\n"));
    for (const MACH_STATUS_SHORT& r : rows) {
        outLine(machineCell(r));
        outLine(r.mcm);
    }
}
}  // namespace

// Returns a reference to the flags themselves, so a caller's changes affect the footnotes of the
// next resource listing.
ZvsNotes& resourceNotes() { return g_notes; }

// Code 7, "Down", is the one that CreateMachStatusShort and the long listing treat as unavailable.
// Codes with no case, such as 5 and 6, read as "Unknown".
std::string ScheddStateText(int code) {
    switch (code) {
        case 0:
            return "Avail";
        case 1:
            return "Drained";
        case 2:
            return "Draining";
        case 3:
            return "Flushed";
        case 4:
            return "Flushing";
        case 7:
            return "Down";
        default:
            return "Unknown";
    }
}

std::string ShortenState(const std::string* state) {
    if (!state) return "(\?\?\?)";
    static const char* const table[][2] = {
        {"Avail", "Avail"},    {"Running", "Run"},        {"Busy", "Busy"},     {"Suspend", "Suspnd"},
        {"Killed", "Kill"},    {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},     {"Down", "Down"},
        {"None", "None"},      {"Flush", "Flush"},        {"Drained", "Drned"}, {"Draining", "Drning"},
        {"Reserved", "Resrvd"}};
    for (const auto& row : table)
        if (strcasecmp(state->c_str(), row[0]) == 0) return row[1];
    return "(\?\?\?)";
}

// Formats a machine's resources, dropping entries that fail to parse and texts already listed.
// notes may be null, as in the long listing, which then leaves the footnote flags of the resource
// listing untouched. The limit is passed on to VectorStringToChar4.
std::string ResourcesText(const ZvrMachine& m, size_t limit, ZvsNotes* notes) {
    std::vector<std::string> texts;
    int rset = static_cast<int>(m.integer(ZVR_SPEC_RSET_SUPPORT, RSET_NONE));
    CpuManager cpus;
    bool haveCpus = cpus.fromElement(m.field(SPEC_MACHINE_CPU_INVENTORY));
    for (const string& t : m.texts(ZVR_SPEC_RESOURCES)) {
        ZvResource r;
        if (!r.parse(str(t))) continue;
        std::string text;
        // ConsumableCpus is followed by the CPU inventory only when the RSet value is 0 or 1 and
        // that inventory could be read. Otherwise it is handled like any other resource.
        if (strcasecmp(r.name.c_str(), "ConsumableCpus") == 0 && (rset == 0 || rset == 1) && haveCpus) {
            r.display(text);
            text += cpus.to_string();
        } else {
            int bits = r.display(text);
            if (notes && (bits & 0x2)) notes->fromStartd = true;
            if (notes && (bits & 0x4)) notes->generated = true;
        }
        // Compares the finished text, so two resources merge only if they display identically; the
        // first one keeps its place.
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
    }
    return VectorStringToChar4(texts, limit);
}

// Returns an empty string unless the machine uses MCM affinity and its MCM list can be read. The
// result has one newline between MCMs and indent spaces before every line; indent must not be
// negative, since it is cast to size_t.
std::string McmText(const ZvrMachine& m, int indent) {
    if (m.integer(ZVR_SPEC_RSET_SUPPORT, RSET_NONE) != RSET_MCM_AFFINITY) return std::string();
    McmManager mcms;
    if (!mcms.fromElement(m.field(SPEC_MACHINE_MCM_LIST))) return std::string();
    std::string all;
    size_t cursor = 0;
    for (ZvMcm* mc = mcms.getFirstMCM(cursor); mc; mc = mcms.getNextMCM(cursor)) {
        if (!all.empty()) all += '\n';
        all += mc->to_string(1);
    }
    if (all.empty()) return all;
    // Indents the first line here and the others after each newline. With indent 2, "a" and "b" on
    // separate lines both start two spaces in, including lines that come from inside a single
    // MCM's text.
    std::string out(static_cast<size_t>(indent), ' ');
    for (char c : all) {
        out += c;
        if (c == '\n') out.append(static_cast<size_t>(indent), ' ');
    }
    return out;
}

// Builds the row that the listings and the summary share. The resource and MCM texts are filled
// only on request, and asking for resources may also raise the flags in g_notes.
void CreateMachStatusShort(const ZvrMachine& m, MACH_STATUS_SHORT& r, bool resources, bool mcms) {
    r.name = str(m.name);
    // A missing schedd state defaults to 7, so a machine that reports none is shown as Down and
    // unavailable.
    int sc = static_cast<int>(m.integer(ZVR_SPEC_SCHEDD_STATE, 7));
    r.schedd_avail = sc == 7 ? 0 : 1;
    r.schedd_state = ScheddStateText(sc);
    r.has_startd_state = m.has(kStartdState);
    r.startd_state = str(m.text(kStartdState));
    // Only the exact text "Down" makes the startd unavailable; any other text, even an empty one,
    // counts as available.
    r.startd_avail = r.startd_state == "Down" ? 0 : 1;
    std::vector<long long> counts = m.integers(ZVR_SPEC_SCHEDD_COUNTS);
    // A counts array that is too short is ignored as a whole, which keeps the indexing below in
    // range and leaves the row's job fields as the caller initialised them.
    if (counts.size() >= ZVR_COUNTS) {
        r.jobs_in_queue = static_cast<int>(counts[ZVR_COUNT_TOTAL]);
        // Treats a negative count as 0 so that it cannot lower the sum: running 3, pending -1,
        // starting 1 and remove-pending 0 give 4 active jobs.
        auto pos = [&](int i) {
            return counts[static_cast<size_t>(i)] < 0 ? 0 : static_cast<int>(counts[static_cast<size_t>(i)]);
        };
        r.active_jobs = pos(ZVR_COUNT_RUNNING) + pos(ZVR_COUNT_PENDING) + pos(ZVR_COUNT_STARTING) +
                        pos(ZVR_COUNT_REMOVE_PENDING);
    }
    r.running_tasks = static_cast<int>(m.integer(SPEC_MACHINE_STARTD_RUNNING));
    double l = m.real(SPEC_MACHINE_LOAD_AVERAGE);
    r.load_avg = l < 0 ? 0 : l;
    // Capped while the row is built, so the raw listing also shows at most 9999 even though
    // value() applies no cap there.
    r.keyboard_idle = std::min(static_cast<int>(m.integer(SPEC_MACHINE_KEYBOARD_IDLE)), 9999);
    r.arch = str(m.text(SPEC_MACHINE_ARCHITECTURE));
    r.opsys = str(m.text(SPEC_MACHINE_OPSYS));
    r.virt_mem = m.integer(SPEC_MACHINE_SWAP_SPACE);
    r.real_mem = m.integer(SPEC_MACHINE_REAL_MEMORY);
    r.disk = m.integer(SPEC_MACHINE_DISK);
    r.cpus = static_cast<int>(m.integer(SPEC_MACHINE_CPUS));
    r.custom_metric = static_cast<int>(m.integer(SPEC_MACHINE_CUSTOM_METRIC));
    // The limit is 0 with W_option and 2048 otherwise.
    if (resources) r.resources = ResourcesText(m, W_option ? 0 : 2048, &g_notes);
    if (mcms) r.mcm = McmText(m, 13);
}

bool Name_Comp(const MACH_STATUS_SHORT& a, const MACH_STATUS_SHORT& b) {
    if (!a.arch.empty() && !b.arch.empty() && a.arch != b.arch) return a.arch < b.arch;
    if (!a.opsys.empty() && !b.opsys.empty() && a.opsys != b.opsys) return a.opsys < b.opsys;
    return a.name < b.name;
}

// Matches a category name exactly, including case. Returns 0 for a new category, -2 if its flag is
// already among the first count entries of flags, and -1 if unknown. The flag is stored through
// the pointer in every case, with -1 for an unknown name; adding it to flags is left to the
// caller.
int CheckStatusFormat(const char* name, const int* flags, int count, int* flag) {
    for (const Category& c : kCats) {
        if (std::strcmp(name, c.name) != 0) continue;
        *flag = c.flag;
        for (int k = 0; k < count; ++k)
            if (flags[k] == c.flag) return -2;
        return 0;
    }
    *flag = -1;
    return -1;
}

// Sorts the caller's vector in place, so the order of rows changes for the caller as well. cats
// matters only to the custom and raw modes.
void DisplayRows(int mode, std::vector<MACH_STATUS_SHORT>& rows, const std::vector<int>& cats) {
    std::stable_sort(rows.begin(), rows.end(), Name_Comp);
    switch (mode) {
        case ZVS_STANDARD:
            displayShort(rows);
            break;
        case ZVS_CUSTOM:
            displayCustom(rows, cats);
            break;
        case ZVS_RAW:
            displayRaw(rows, cats);
            break;
        case ZVS_RESOURCES:
            displayResources(rows);
            break;
        case ZVS_MCMS:
            displayMcms(rows);
            break;
        default:
            InternalErrors();
    }
}

// ---- summary

namespace {
// Gives ZvsSummary a key that ignores case, so a configured name and a reported name match even
// when capitalised differently.
std::string lowered(const std::string& n) {
    std::string l(n);
    // The cast to unsigned char is required because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
}
}  // namespace

// Must run before add: it creates the name index and the "Unknown Arch" entry at archs[0], which
// add uses without checking.
void ZvsSummary::begin(const std::vector<MACH_STATUS_SUMMARY>& machines) {
    configured = machines;
    byName.clear();
    byName.reserve(configured.size());
    // Stores positions in configured, so that vector must not be reordered while the index is in
    // use.
    for (size_t i = 0; i < configured.size(); ++i) byName.emplace(lowered(configured[i].name), i);
    archs.clear();
    ARCH_OPSYS_SUMMARY unknown;
    unknown.name = "Unknown Arch";
    archs.push_back(unknown);
}

// Records one answering machine. It marks the configured entry as present or remembers the name as
// unconfigured, and in both cases adds the row to its arch/opsys group. Calling it twice for a
// machine counts its jobs twice.
void ZvsSummary::add(const MACH_STATUS_SHORT& r) {
    auto it = byName.find(lowered(r.name));
    if (it != byName.end()) {
        MACH_STATUS_SUMMARY& s = configured[it->second];
        s.present = 1;
        s.schedd_avail = r.schedd_avail;
        s.startd_avail = r.startd_avail;
        s.jobs_in_queue = r.jobs_in_queue;
    } else {
        unconfigured.push_back(r.name);
    }
    ARCH_OPSYS_SUMMARY* e = nullptr;
    // Only a row with both fields empty goes to the unknown group. If one is known, the key keeps
    // the slash, so it cannot collide with the name "Unknown Arch".
    if (r.arch.empty() && r.opsys.empty()) {
        e = &archs[0];
    } else {
        std::string key = r.arch + "/" + r.opsys;
        for (ARCH_OPSYS_SUMMARY& a : archs)
            if (a.name == key) e = &a;
        if (!e) {
            archs.push_back(ARCH_OPSYS_SUMMARY{key, 0, 0, 0});
            // The address is taken after push_back, since growing the vector may move its elements
            // and invalidate earlier pointers.
            e = &archs.back();
        }
    }
    e->machines += 1;
    e->jobs += r.jobs_in_queue;
    e->running_tasks += r.running_tasks;
}

void ZvsSummary::display() const {
    int m = 0, j = 0, t = 0;
    for (size_t i = 0; i < archs.size(); ++i) {
        const ARCH_OPSYS_SUMMARY& a = archs[i];
        // The unknown group is always at index 0 and is printed only when some machine fell into
        // it.
        if (i == 0 && a.machines == 0) continue;
        outPrintf(15, 232, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", a.name.c_str(),
                  a.machines, a.jobs, a.running_tasks);
        m += a.machines;
        j += a.jobs;
        t += a.running_tasks;
    }
    outPrintf(15, 233, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n", m, j,
              t);
    outPrintf(15, 6, "%1$s\n", "");
    // When the two names differ, another machine has taken over as resource manager, and both are
    // named.
    if (activeResd != configuredResd) {
        outPrintf(0, 0, "The Resource Manager is defined on %1$s, but is unusable\n", configuredResd.c_str());
        outPrintf(0, 0, "Alternate Resource Manager is serving from %s\n", activeResd.c_str());
        outPrintf(15, 6, "%1$s\n", "");
    } else {
        outPrintf(0, 0, "The Resource Manager is defined on %1$s\n\n", activeResd.c_str());
    }
    std::vector<std::string> submitOnly, absent;
    // Sorts configured machines into two lists. SUBMIT_ONLY machines are listed whether or not
    // they answered and are not reported absent. The active resource manager is also kept out of
    // the absent list, by a comparison that ignores case.
    for (const MACH_STATUS_SUMMARY& s : configured) {
        if (s.submit_only)
            submitOnly.push_back(s.name);
        else if (!s.present && strcasecmp(s.name.c_str(), activeResd.c_str()) != 0)
            absent.push_back(s.name);
    }
    if (!submitOnly.empty()) {
        if (submitOnly.size() == 1)
            outPrintf(15, 78, "The following machine is marked SUBMIT_ONLY\n");
        else
            outPrintf(15, 79, "The following machines are marked SUBMIT_ONLY\n");
        for (const std::string& n : submitOnly) outLine(n);
        outPrintf(15, 6, "%1$s\n", "");
    }
    if (!absent.empty()) {
        if (absent.size() == 1)
            outPrintf(15, 80, "The following machine is absent\n");
        else
            outPrintf(15, 81, "The following %1$d machines are marked absent\n",
                      static_cast<int>(absent.size()));
        for (const std::string& n : absent) outLine(n);
        outPrintf(15, 6, "%1$s\n", "");
    } else {
        outPrintf(15, 2, "All machines on the machine_list are present.\n");
    }
    if (!unconfigured.empty()) {
        outPrintf(15, 6, "%1$s\n", "");
        if (unconfigured.size() == 1)
            outPrintf(15, 83, "The following machine is present, but not on the machine_list.\n");
        else
            outPrintf(15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
                      static_cast<int>(unconfigured.size()));
        for (const std::string& n : unconfigured) outLine(n);
    }
}

// ---- regions

void DisplayRegionFormat(const REGION_STATUS* r) {
    if (!r) {
        outPrintf(15, 74,
                  "===============================================================================\n");
        return;
    }
    outPrintf(0, 0, "%s: %s\n", r->name.c_str(), r->active.c_str());
}

// ---- long and adapter listings

namespace {
std::string timeText(long long t) {
    char b[256];
    NLS_Time_r(b, static_cast<long>(t));
    return b;
}

std::string joinWords(const std::vector<string>& v) {
    std::string out;
    for (const string& s : v) {
        out += str(s);
        out += ' ';
    }
    return out;
}

// Decodes the adapter field into a fresh list returned by value, so callers own it; looping
// directly over the result keeps it alive for the whole loop.
std::vector<ZvAdapter> adaptersOf(const ZvrMachine& m) {
    std::vector<ZvAdapter> list;
    zv::adapterListFromElement(m.field(SPEC_MACHINE_ADAPTERS), list);
    return list;
}
}  // namespace

// Prints one machine as label and value lines straight from the record, without going through a
// MACH_STATUS_SHORT row. A null machine prints only the rule line. region may be null, which
// leaves out the heartbeat lines.
void DisplayLongFormat(const ZvrMachine* mp, const REGION_STATUS* region) {
    if (!mp) {
        outPrintf(15, 74,
                  "===============================================================================\n");
        return;
    }
    const ZvrMachine& m = *mp;
    // These four helpers give each value the type its format expects. outPrintf receives it
    // through a format string, so an int conversion needs an int, hence the cast in d, while ll
    // keeps the full long long.
    auto s = [](int n, const char* f, const std::string& v) { outPrintf(15, n, f, v.c_str()); };
    auto d = [](int n, const char* f, long long v) { outPrintf(15, n, f, static_cast<int>(v)); };
    auto ll = [](int n, const char* f, long long v) { outPrintf(15, n, f, v); };
    auto fl = [](int n, const char* f, double v) { outPrintf(15, n, f, v); };
    std::string startd = str(m.text(kStartdState));
    int startdAvail = startd == "Down" ? 0 : 1;
    int sc = static_cast<int>(m.integer(ZVR_SPEC_SCHEDD_STATE, 7));
    s(8, "Name                = %1$s\n", str(m.name));
    s(9, "Machine             = %1$s\n", str(m.name));
    s(10, "Arch                = %1$s\n", str(m.text(SPEC_MACHINE_ARCHITECTURE)));
    s(11, "OpSys               = %1$s\n", str(m.text(SPEC_MACHINE_OPSYS)));
    long long swap = m.integer(SPEC_MACHINE_SWAP_SPACE);
    s(116, "VirtualMemory       = %1$s\n", std::to_string(swap < 0 ? 0 : swap) + " kb");
    s(117, "Disk                = %1$s\n", std::to_string(m.integer(SPEC_MACHINE_DISK)) + " kb");
    d(16, "KeyboardIdle        = %1$d\n", std::min<long long>(m.integer(SPEC_MACHINE_KEYBOARD_IDLE), 9999));
    s(118, "Tmp                 = %1$s\n", std::to_string(m.integer(SPEC_MACHINE_TMP)) + " kb");
    double load = m.real(SPEC_MACHINE_LOAD_AVERAGE);
    fl(18, "LoadAvg             = %1$f\n", load < 0 ? 0 : load);
    std::string classes;
    for (const string& c : m.texts(SPEC_MACHINE_CLASSES)) classes += str(c) + " ";
    s(19, "ConfiguredClasses   = %1$s\n", classes);
    s(23, "Pool                = %1$s\n", "");
    s(92, "FabricConnectivity  = %1$s\n", "");
    std::vector<std::string> adapterTexts;
    for (const ZvAdapter& a : adaptersOf(m)) {
        std::string t = str(a.format(1));
        // Adapters that format to the same text are listed once, in the order first met.
        if (std::find(adapterTexts.begin(), adapterTexts.end(), t) == adapterTexts.end())
            adapterTexts.push_back(t);
    }
    s(24, "Adapter             = %1$s\n", VectorStringToChar3(adapterTexts, 1));
    s(25, "Feature             = %1$s\n", joinWords(m.texts(SPEC_MACHINE_FEATURES)));
    d(26, "Max_Starters        = %1$d\n", m.integer(SPEC_MACHINE_STARTERS_IN_USE, 0));
    d(245, "Max_Dstg_Starters   = %1$d\n", 2147483647);
    d(131, "Prestarted_Starters = %1$d\n", 0);
    long long total = m.integer(SPEC_MACHINE_TOTAL_REAL_MEMORY);
    long long real = m.integer(SPEC_MACHINE_REAL_MEMORY);
    s(130, "Total Memory        = %1$s\n", std::to_string(total < 0 ? 0 : total) + " mb");
    s(119, "Memory              = %1$s\n", std::to_string(real < 0 ? 0 : real) + " mb");
    s(120, "FreeRealMemory      = %1$s\n", std::to_string(m.integer(SPEC_MACHINE_FREE_REAL_MEMORY)) + " mb");
    long long lps = m.integer(SPEC_MACHINE_LARGE_PAGE_SIZE);
    long long lpc = m.integer(SPEC_MACHINE_LARGE_PAGE_COUNT);
    long long lpf = m.integer(SPEC_MACHINE_LARGE_PAGE_FREE);
    // An unknown size becomes 0, which prints as "undefined" and also makes both products below 0.
    // Negative page counts are clamped as well: size 16 with count 10 gives 160, while count -1
    // gives 0.
    if (lps < 0) lps = 0;
    s(127, "LargePageSize       = %1$s\n", lps == 0 ? std::string("undefined") : AbbreviatedByteFormat2(lps));
    s(128, "LargePageMemory     = %1$s\n", AbbreviatedByteFormat2(lps * (lpc < 0 ? 0 : lpc)));
    s(129, "FreeLargePageMemory = %1$s\n", AbbreviatedByteFormat2(lps * (lpf < 0 ? 0 : lpf)));
    ll(121, "PagesFreed          = %1$lld\n", m.integer(SPEC_MACHINE_PAGES_FREED));
    ll(122, "PagesScanned        = %1$lld\n", m.integer(SPEC_MACHINE_PAGES_SCANNED));
    ll(123, "PagesPagedIn        = %1$lld\n", m.integer(SPEC_MACHINE_PAGES_PAGED_IN));
    ll(124, "PagesPagedOut       = %1$lld\n", m.integer(SPEC_MACHINE_PAGES_PAGED_OUT));
    // Passes null for the notes, so this listing cannot raise footnotes meant for the resource
    // table.
    s(98, "ConsumableResources = %1$s\n", ResourcesText(m, 2048, nullptr));
    // With the startd down, time 0 is formatted in place of the reported configuration time.
    s(28, "ConfigTimeStamp     = %1$s\n",
      timeText(startdAvail ? m.integer(SPEC_MACHINE_STARTD_CONFIGTIME) : 0));
    d(29, "Cpus                = %1$d\n", m.integer(SPEC_MACHINE_CPUS));
    // Keeps only the two low bits for this line. McmText compares the unmasked value, so it can
    // still return an empty string in the branch below.
    RSetSupportType rset = static_cast<RSetSupportType>(m.integer(ZVR_SPEC_RSET_SUPPORT, RSET_NONE) & 3);
    outPrintf(0, 0, "RSetSupportType     = %s\n", enum_to_string(rset));
    if (rset == RSET_MCM_AFFINITY) {
        // 22 is the width of the label up to and including "= ", so continuation lines align under
        // the first MCM.
        std::string t = McmText(m, 22);
        // Strips the indent of the first line, which follows the label directly. The npos check
        // matters because substr would throw on that position when the text is empty or blank.
        size_t b = t.find_first_not_of(' ');
        t = b == std::string::npos ? std::string() : t.substr(b);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\n')) t.pop_back();
        outPrintf(0, 0, "Mcms                = %s\n", t.c_str());
    }
    fl(30, "Speed               = %1$f\n", m.real(SPEC_MACHINE_SPEED));
    s(31, "Subnet              = %1$s\n", str(m.text(SPEC_MACHINE_SUBNET)));
    fl(32, "MasterMachPriority  = %1$f\n", 0.0);
    d(33, "CustomMetric        = %1$d\n", m.integer(SPEC_MACHINE_CUSTOM_METRIC));
    d(34, "StartdAvail         = %1$d\n", startdAvail);
    s(35, "State               = %1$s\n", startd);
    s(36, "EnteredCurrentState = %1$s\n", timeText(m.integer(SPEC_MACHINE_STARTD_ENTEREDSTATE)));
    std::vector<string> exprs = m.texts(ZVR_SPEC_POLICY_EXPRESSIONS);
    // Labels and expressions are paired by position, so the machine's answer must list them in
    // this order.
    const std::pair<int, const char*> policy[5] = {{37, "START               = %1$s\n"},
                                                   {38, "SUSPEND             = %1$s\n"},
                                                   {39, "CONTINUE            = %1$s\n"},
                                                   {40, "VACATE              = %1$s\n"},
                                                   {41, "KILL                = %1$s\n"}};
    // A machine whose answer carries no expressions prints none of these lines.
    for (size_t i = 0; i < 5 && i < exprs.size(); ++i)
        s(policy[i].first, policy[i].second,
          FormatExpression2(std::string(exprs[i].c_str(), exprs[i].length())).c_str());
    s(82, "Machine Mode        = %1$s\n", str(m.text(SPEC_MACHINE_MODE)));
    d(43, "ScheddAvail         = %1$d\n", sc == 7 ? 0 : 1);
    s(44, "ScheddState         = %1$s\n", ScheddStateText(sc));
    std::vector<long long> c = m.integers(ZVR_SPEC_SCHEDD_COUNTS);
    // Pads a short or empty answer with zeros so that every index below is valid; missing counts
    // print as 0.
    c.resize(ZVR_COUNTS, 0);
    d(45, "ScheddRunning       = %1$d\n", c[ZVR_COUNT_RUNNING]);
    d(46, "Pending             = %1$d\n", c[ZVR_COUNT_PENDING]);
    d(47, "Starting            = %1$d\n", c[ZVR_COUNT_STARTING]);
    d(48, "Idle                = %1$d\n", c[ZVR_COUNT_IDLE]);
    d(49, "Unexpanded          = %1$d\n", c[ZVR_COUNT_UNEXPANDED]);
    d(50, "Held                = %1$d\n", c[ZVR_COUNT_HELD]);
    d(51, "Removed             = %1$d\n", c[ZVR_COUNT_REMOVED]);
    d(52, "RemovedPending      = %1$d\n", c[ZVR_COUNT_REMOVE_PENDING]);
    d(53, "Completed           = %1$d\n", c[ZVR_COUNT_COMPLETED]);
    d(54, "TotalJobs           = %1$d\n", c[ZVR_COUNT_TOTAL]);
    s(132, "Running Steps       = %1$s\n", "");
    // A machine that reports no SMT state gets 2, which falls through to "Not Supported"; both 1
    // and 3 read as enabled.
    long long smt = m.integer(SPEC_MACHINE_SMT_STATE, 2);
    s(211, "SMT                 = %1$s\n",
      smt == 0                 ? "Disabled"
      : (smt == 1 || smt == 3) ? "Enabled"
                               : "Not Supported");
    std::string reg = str(m.text(SPEC_MACHINE_REGION));
    if (!reg.empty()) s(251, "Region              = %1$s\n", reg);
    s(55, "TimeStamp           = %1$s\n", timeText(m.integer(ZVR_SPEC_TIME_STAMP)));
    // An interval of 0 suppresses both heartbeat lines, including the retry count.
    if (region && region->interval != 0) {
        d(247, "AdapterHBInterval   = %1$d\n", region->interval);
        d(248, "AdapterHBRetries    = %1$d\n", region->retries);
    }
}

// Prints the machine name followed by its adapters, or a message if none remain. A null machine
// prints only the rule line.
void DisplayAdapterLongFormat(const ZvrMachine* m) {
    if (!m) {
        outPrintf(15, 74,
                  "===============================================================================\n");
        return;
    }
    std::vector<std::string> texts;
    for (const ZvAdapter& a : adaptersOf(*m)) {
        // Adapters without a name are skipped together with their members.
        if (a.name.length() == 0) continue;
        std::string t = str(a.format(1)) + "\n";
        // Members go on their own lines within the adapter's text, so the duplicate check compares
        // adapter and members together: two alike adapters with different members are both kept.
        for (const ZvAdapter& mem : a.members) t += str(mem.format(1)) + "\n";
        if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
    }
    std::string joined = VectorStringToChar3(texts, 0);
    outPrintf(0, 0, "%s\n", m->name.c_str());
    if (!joined.empty())
        outPrintf(0, 0, "%s\n", joined.c_str());
    else
        outPrintf(15, 250, "No adapters are available.\n\n");
}
