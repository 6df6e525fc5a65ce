// What every listing command carries: the value list parsers (plain words, host
// names, job step identifiers, categories), the column descriptors of the tabular
// listings with their width rules, the return code, the two fatal messages and the
// option parser of the commands. Single-threaded: the globals are written by a main
// while it parses its arguments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/zvstring.h"

// The program name that begins every message; each main sets it first.
extern const char* MyName;
// Set by -W: columns grow to the widest value.
extern int W_option;
// Set by -D: the commands' debug warnings.
extern int Cmd_Debug;

// A parsed job step identifier. job_number 0 ends an array; step_number -1 names a
// whole job. host is owned by the array (freed with freeProcs).
struct PROC_ID {
    int job_number;
    int step_number;
    char* host;
};

// One column of a tabular listing. width > 0: padded and cut to it; < 0: padded
// to its magnitude, never cut; 0: printed as it is.
struct DISPLAY_RECORD {
    const char* title = "";
    int set = 0;
    int number = 0;
    int width = 0;
};

// Result arrays: 129 zeroed entries first, growing by 32 (zeroed) whenever the next
// value would land at the capacity, so an array stays null-terminated.
constexpr int kResultFirst = 128;
constexpr int kResultGrowth = 32;

// Plain words at the cursor up to the end or a word beginning with '-' (left under
// the cursor). Null (count 0) for a null word; an empty array for a '-' word.
char** GetStrings2(char*** cursor, int* count);
// The same with every word in the system's host form (formFullHostname).
char** GetHosts2(char*** cursor, int* count);
// Job step identifiers (each cut at its first '@'): 1 with the array and count, 0
// after 2512-232 for a word that is not an identifier (array null).
int GetProcs2(char*** cursor, PROC_ID** procs, int* count);
int GetProcs(char*** cursor, PROC_ID** procs);
void freeProcs(PROC_ID* procs);
// Steps "host.job.step" and jobs "host.job" of a PROC_ID array; 1 with both owned
// arrays, 0 for an absent or empty array.
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* procs, int* nsteps, int* njobs);
// Parses "host.job" or "host.job.step" (a host may hold dots: the last one or two
// fields are the numbers). 1 with the parts (host malloc'ed), 0 when not valid.
int ConvertToProcId(const char* text, int* job, int* step, char** host);
// Grows an array of pointers to hold index (zeroing the new part); false on failure.
bool growResultArray(char**& array, int& capacity, int index);

// Cluster names at the cursor up to the end or a word beginning with '-', each
// stripped of surrounding blanks and appended once (first-seen order). "all" adds the
// local cluster and the remote clusters whose usage record lists both inbound and
// outbound scheduler hosts (nothing without a multicluster description in cluster);
// "any" is refused: the message, then exit 1.
class ZvCluster;
void GetClusters(char*** cursor, ZvCluster* cluster, std::vector<string>& names);

// The '%' words at the cursor as category flags, in order (one flag per word,
// valid or not; flags is resized to the list). check(name, flags so far, count,
// out flag) answers 0, -1 unknown, -2 repeated. 0, or -1 for an empty list or a
// bad category (2512-296 / 2512-293 printed for each).
using CheckUserFormatFn = int (*)(const char* name, const int* flags, int count, int* flag);
int GetUserFormatList(char*** cursor, std::vector<int>& flags, int* count, CheckUserFormatFn check);

void set_disp_rec(DISPLAY_RECORD& r, const char* title, int set, int number, int width);
void resize_disp_rec(DISPLAY_RECORD& r, const char* text);
void resize_disp_rec(DISPLAY_RECORD& r, int n);
// Replaces out with value formatted by the column's width; right != 0 right-justifies.
void print_with_width(std::string& out, const DISPLAY_RECORD& r, const char* value, int right);
// The piece repeated to the column's width (one piece for widths 0, 1, -1).
void print_separator(std::string& out, const DISPLAY_RECORD& r, const char* piece);
// The header cell: the title from the catalogue, the column widened to it, left-justified.
void header_cell(std::string& out, DISPLAY_RECORD& r);
int z_imax(int a, int b);

// Whether a command frees its answers before it exits: only in builds whose checkers
// look for leaks (the sanitizers); elsewhere the exit returns the memory at once.
bool freeBeforeExit();

void set_rc(int rc);
int get_rc();
[[noreturn]] void OutOfMemory();
[[noreturn]] void InternalErrors();

// The central manager record in the manager-record directory (the file
// zv::managerRecordName names, as the masters write it): opened with the fopen mode
// under the file creation mask 022, null for a null directory or a failed open.
FILE* OpenCmFile(const char* directory, const char* mode);
// Its host name: at most 256 bytes read, cut at the first NUL or newline; an owned
// copy (free), null when the record cannot be opened.
char* ReadCmRec(const char* directory);

// The host name without its domain part.
string trim_domain(const char* host);

// Option parser of the commands. Template letters; a letter followed by "^" takes a
// blank-separated value list, one followed by "!%" takes the '%' words after it;
// words no option takes come back as '@' with their list.
class ZvGetOpt {
public:
    ZvGetOpt(int argc, char** argv, const char* templ);
    ~ZvGetOpt();
    ZvGetOpt(const ZvGetOpt&) = delete;
    ZvGetOpt& operator=(const ZvGetOpt&) = delete;

    // 0 when every option letter is in the template, else -1.
    int check_valid_optlist();
    // The next option letter, '@' for bare words, kUnknownOption for a letter the
    // template lacks (the first such in bad()), -1 at the end.
    static constexpr int kUnknownOption = 1;
    int next();
    // The value list of the option just returned (null-terminated, null when it
    // took none); the caller releases it with freelist.
    char** list();
    static void freelist(char** l);
    const std::string& bad() const { return bad_; }

private:
    struct Item {
        int letter;
        std::vector<std::string> values;
        bool takesValues;
    };
    std::vector<Item> items_;
    size_t pos_ = 0;
    bool invalid_ = false;
    std::string bad_;
};

// Catalogue text lookups for the listings: each (set, number) looked up once.
const char* catalogText(int set, int number, const char* deflt);
// Tests: 0 makes catalogText give the default texts (as without a catalogue).
void setCatalogUse(int on);

// The listing output: one buffer written to standard output in one write at the end
// (outFlush) or when it grows large.
void outAppend(const char* text, size_t n);
inline void outAppend(const std::string& s) { outAppend(s.data(), s.size()); }
void outPrintf(int set, int number, const char* deflt, ...);
void outLine(const std::string& s);  // the text and a newline
void outFlush();
// While held, the buffer is written only by outFlush (an answer still arriving can
// then be dropped whole with outDiscard).
void outHold(int on);
void outDiscard();
// Tests: the listing output goes into text instead of standard output (null: back).
void outCapture(std::string* text);
// Messages on standard error, through the catalogue.
void errPrintf(int set, int number, const char* deflt, ...);
// Tests: error messages go into text instead of standard error (null: back).
void errCapture(std::string* text);
