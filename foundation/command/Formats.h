// Texts the listings share: byte amounts in abbreviated units, limits, joined
// string vectors, expressions, and consumable resources and requests (the names of
// the resource set and SMT types are in base/EnumNames.h).
#pragma once

#include <string>
#include <vector>

#include "base/EnumNames.h"
#include "base/zvstring.h"

// Bytes in the largest unit that keeps the value at 1 or more: "512 b", "1 kb",
// "1.500 mb" (three decimals unless whole). Negative amounts print as 0.
std::string AbbreviatedByteFormat2(long long bytes);
// Kilobytes the same way (the amount is taken times 1024).
std::string AbbreviatedByteFormat3(long long kilobytes);
// Limits (-1 or below: "undefined"): seconds as "hh:mm:ss (n seconds)"; bytes as
// "n bytes" with the abbreviated form; plain units as "n".
std::string FormatTimeLimit(long long seconds);
std::string FormatByteLimit(long long bytes);
std::string FormatUnitLimit(long long n);
// A soft limit consistent with its hard limit (-1: none): never above the hard one.
long long AdjustSoftLimit64(long long hard, long long soft);
int AdjustSoftLimit32(int hard, int soft);

// The texts joined by single blanks; with limit > 0 a text that would take the
// result past limit bytes ends the joining. Empty for no text.
std::string VectorStringToChar4(const std::vector<std::string>& v, size_t limit);
// Joined as 12.113's adapter texts: with separate, each later text on a new line
// indented by 22 blanks; the result never passes 8190 bytes (the rest is dropped,
// with a warning under -D).
std::string VectorStringToChar3(const std::vector<std::string>& v, int separate);

// An expression as the listings show it: runs of white space as one blank, none at
// either end.
std::string FormatExpression2(const std::string& expression);

// A consumable resource as the resource manager reports it: "name(initial,available,flags)".
struct ZvResource {
    std::string name;
    long long initial = 0;
    long long available = 0;
    int flags = 0;
    // Parses the report text; false when it is not of that form.
    bool parse(const std::string& text);
    // The listing text "name(available,initial)" with "+" appended to the name when
    // the total came from the node daemon (flag 0x2) and "<" when it was made
    // automatically (0x4); answers those flags for the caller's notes.
    int display(std::string& out) const;
};

// A consumable request of a node or a task as the model keeps it: "name(amount)".
// Memory consumables are in megabytes.
struct ZvResourceReq {
    std::string name;
    unsigned long long amount = 0;
    // Parses "name(amount)"; false when it is not of that form.
    bool parse(const std::string& text);
    // The memory consumables (case-insensitive names), whose amounts print in
    // abbreviated byte units.
    static bool isMemory(const std::string& name);
    // Appends " name(amount)" (memory as "name(1 gb)") to out and returns it.
    std::string& format(std::string& out) const;
};
// The requests formatted one after another, each text once, without surrounding
// blanks; texts that are not requests are left out.
std::string FormatResourceReqs(const std::vector<string>& reqs);
