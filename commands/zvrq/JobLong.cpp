// The long listing (-l): one block of label lines per step.
#include <cstdio>
#include <cstring>

#include "JobRecords.h"
#include "base/dprintf.h"
#include "command/Formats.h"
#include "net/SwitchTable.h"

int query_main = 0;

namespace {
// The text reaches outPrintf as a C string, so v must be a std::string or convert to one, and a
// null pointer must not be passed in. An empty string still prints the label with a blank value.
void line(int number, const char* fmt, const std::string& v) { outPrintf(14, number, fmt, v.c_str()); }
void lineInt(int number, const char* fmt, int v) { outPrintf(14, number, fmt, v); }

// Zero and negative times mean "not set" here and come back empty, so the caller's label row is
// printed without a value. The local buffer is copied into the returned string before it goes out
// of scope.
std::string timeText(long long t) {
    if (t <= 0) return std::string();
    char b[256];
    NLS_Time_r(b, static_cast<long>(t));
    return b;
}

const char* yesNo(int v) { return v ? "yes" : "no"; }

// Prints a hard and soft row pair from the same slot of the two limit arrays, using one formatter
// for both. Kind 0 formats as time, 1 as bytes and the rest as plain units. A null l keeps both
// rows but leaves their values blank.
void limitPair(int hn, const char* hf, int sn, const char* sf, const ZVQ_LIMITS* l, int which, int kind) {
    auto fmt = [kind](long long v) {
        return kind == 0 ? FormatTimeLimit(v) : kind == 1 ? FormatByteLimit(v) : FormatUnitLimit(v);
    };
    line(hn, hf, l ? fmt(l->hard[which]) : std::string());
    line(sn, sf, l ? fmt(l->soft[which]) : std::string());
}
}  // namespace

// Builds "machine:number:" from the short machine name. Machine "node7.cluster" with number 3
// gives "node7:3:", and an unnamed machine gives "null:3:". A null instance gives an empty string.
// The trailing colon lets the long listing append more text directly.
std::string FormatTaskInstance(const ZVQ_TASK_INST* inst) {
    if (!inst) return std::string();
    std::string part = "null";
    if (!inst->machine.empty()) {
        // Without a dot, find returns npos and substr keeps the whole name.
        part = inst->machine.substr(0, inst->machine.find('.'));
        // The dash is part of the 48 characters: a 48-character name stays whole, while one of 49
        // becomes its first 47 plus "-".
        if (part.size() > 48) part = part.substr(0, 47) + "-";
    }
    return part + ":" + std::to_string(inst->number) + ":";
}

// Writes one line per parsed usage. Network 5 with 2 instances, protocol "x", ip_mode set, index 0
// and kind 1 becomes "5(2,x,IP,0,1)," and a line break. Empty input or a nonzero parser result
// yields an empty string, without partial output.
std::string FormatNetworkUsage(const string& statements) {
    std::vector<ZvNetworkUsage> usages;
    string error;
    if (statements.length() == 0 || zv::parseNetworkUsages(statements, usages, error) != 0)
        return std::string();
    std::string out;
    char b[160];
    for (size_t i = 0; i < usages.size(); ++i) {
        const ZvNetworkUsage& u = usages[i];
        // The label "     Network Usages: " is 21 characters wide, so this indent puts later
        // usages under the first one. The first needs none because the label precedes it. Changing
        // the label's width means changing this number.
        if (i) out.append(21, ' ');
        std::snprintf(b, sizeof b, "%llu(%u,", static_cast<unsigned long long>(u.network_id),
                      static_cast<unsigned>(u.instances));
        out += b;
        // The protocol is appended directly because its length is not bounded by b, which then has
        // to hold just the numbers and fixed text.
        out.append(u.protocol.c_str(), u.protocol.length());
        std::snprintf(b, sizeof b, ",%s,%u,%u),\n", u.ip_mode ? "IP" : "US",
                      static_cast<unsigned>(u.usage_index), static_cast<unsigned>(u.interface_kind));
        out += b;
    }
    return out;
}

// Walks a tree that exists only as positions in the vector: child i sits at index + i * stride,
// and the stride grows by fanOut at each level. From index 0, stride 1 and fanOut 2, the root has
// children 1 and 2, machine 1 has 3 and 5, and machine 2 has 4 and 6, so seven machines print as
// 0, 1, 3, 5, 2, 4, 6. The starting stride must be above 0, or a child would be its own parent and
// the recursion would not end.
void DisplayStepHTreePreorder(const std::vector<ZVQ_MACH>& machines, int fanOut, size_t index, int depth,
                              size_t stride, const char* cluster) {
    // This bound ends the recursion at the leaves. It also makes an empty vector print nothing,
    // not even the heading.
    if (index >= machines.size()) return;
    // With a positive stride no child has index 0, so the heading appears once, ahead of the
    // root's own row.
    if (index == 0) {
        if (cluster) {
            outPrintf(14, 819, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n", cluster);
        } else {
            outPrintf(14, 774, "Job Step Status on Allocated Hosts \n");
            outPrintf(14, 775, "----------------------------------\n\n");
        }
    }
    const ZVQ_MACH& m = machines[index];
    outPrintf(14, 776, "    %1$s:%2$s\n", m.name.c_str(),
              m.status == "SOME_RUNNING" ? "RUNNING" : m.status.c_str());
    // A fanOut below 1 skips the loop, leaving just the machine the call started with.
    for (int i = 1; i <= fanOut; ++i)
        DisplayStepHTreePreorder(machines, fanOut, index + static_cast<size_t>(i) * stride, depth + 1,
                                 stride * static_cast<size_t>(fanOut), cluster);
}

// Prints one step from its record. A null step, or one without a job, prints nothing, because the
// job supplies part of the identifier. Most rows appear even when their value is empty, which
// keeps the block's layout steady; rows inside an if are the exceptions.
void DisplayStepLong(const ZVQ_STEP* s) {
    if (!s || !s->job) return;
    const ZVQ_JOB& j = *s->job;
    int active = 0, idle = 0;
    // Form 1 asks for the long wording. The call also sets active for states 1 to 3, and that
    // decides further down whether the allocated host and the node section are shown.
    std::string status = GetStepStatus(s->state, s->flags, 1, &active, &idle, s->preemption_reason);
    outPrintf(0, 0, "=============== Job Step %1$s.%2$d.%3$d@%4$s ===============\n", s->host.c_str(),
              s->job_number, s->step_number, j.schedd_host.c_str());
    outPrintf(0, 0, "        Job Step Id: %1$s.%2$d.%3$d@%4$s\n", s->host.c_str(), s->job_number,
              s->step_number, j.schedd_host.c_str());
    line(11, "           Job Name: %1$s\n", j.job_name);
    line(12, "          Step Name: %1$s\n", s->step_name);
    lineInt(13, "  Structure Version: %1$d\n", j.version);
    line(14, "              Owner: %1$s\n", j.owner);
    line(15, "         Queue Date: %1$s\n", timeText(j.queue_date));
    line(16, "             Status: %1$s\n", status);
    line(830, "   Eligibility Time: %1$s\n", timeText(s->eligibility_time));
    line(17, "      Dispatch Time: %1$s\n", timeText(s->dispatch_time));
    // The two staging bits come from Create_ZVQ_STEP. The emptiness tests must come before the
    // front() calls, which are undefined on an empty vector.
    if ((s->flags & (ZVQ_DSTG_1 | ZVQ_DSTG_2)) && !s->nodes.empty() && !s->nodes.front().tasks.empty())
        line(807, "Data Staging Script: %1$s\n", s->nodes.front().tasks.front().executable);
    // These numbers index the state table in JobRecords.cpp: Completed, Rejected, Removed,
    // Canceled, Not Run and Terminated. Vacated (11) is not among them, so its completion date
    // stays blank.
    bool done = s->state == 8 || s->state == 9 || s->state == 10 || s->state == 12 || s->state == 13 ||
                s->state == 14;
    // Rejected (9) and Not Run (13) count as done but are left out here, so they show a date
    // without a completion code.
    bool coded = s->state == 8 || s->state == 10 || s->state == 12 || s->state == 14;
    line(19, "    Completion Date: %1$s\n", done ? timeText(s->completion_date) : std::string());
    line(20, "    Completion Code: %1$s\n", coded ? std::to_string(s->completion_code) : std::string());
    static const char* const notes[5] = {"Always", "Error", "Start", "Never", "Complete"};
    // The range test guards the array index; a value outside 0 to 4 prints a blank.
    line(26, "      Notifications: %1$s\n",
         s->notification >= 0 && s->notification <= 4 ? notes[s->notification] : "");
    line(28, " Virtual Image Size: %1$s\n", AbbreviatedByteFormat2(s->image_size * 1024));
    line(602, "         Large Page: %1$s\n", s->large_page == 1 ? "Y" : s->large_page == 2 ? "M" : "N");
    line(750, "         Coschedule: %1$s\n", yesNo(s->coschedule));
    line(753, "       SMT required: %1$s\n", s->smt == 0 ? "no" : s->smt == 1 ? "yes" : "as_is");
    line(755, "         KavRel Job: %1$s\n", yesNo(s->kavrel));
    if (s->kavrel) lineInt(756, "       KavRel JobID: %1$d\n", s->kavrel_id);
    // A checkpoint value of 2 gets its own flag in the step record, yet reads "no" in this row.
    line(432, "     Checkpointable: %1$s\n",
         s->checkpoint == 3   ? "yes"
         : s->checkpoint == 5 ? "interval"
                              : "no");
    std::string dir;
    // The directory is put before a relative file name but not before an absolute one: "/ck" and
    // "a.ckpt" give "/ck/a.ckpt", while "/tmp/a.ckpt" stands alone. With no file name the
    // directory is shown by itself. The back() test avoids a double slash when the directory is
    // "/".
    if (!s->ckpt_dir.empty() && (s->ckpt_file.empty() || s->ckpt_file[0] != '/')) {
        dir = s->ckpt_dir;
        if (dir.back() != '/') dir += '/';
    }
    if (s->kavrel)
        outPrintf(14, 754, "  Checkpoint SubDir: %1$s%2$s\n", dir.c_str(), s->ckpt_file.c_str());
    else
        outPrintf(14, 426, "    Checkpoint File: %1$s%2$s\n", dir.c_str(), s->ckpt_file.c_str());
    line(682, "   Ckpt Execute Dir: %1$s\n", s->ckpt_exec_dir);
    line(517, "  Restart From Ckpt: %1$s\n", yesNo(s->restart_from_ckpt));
    line(427, " Restart Same Nodes: %1$s\n", yesNo(s->restart_same_nodes));
    line(30, "            Restart: %1$s\n", yesNo(s->restart));
    line(627, "        Preemptable: %1$s\n", yesNo(s->preemptable));
    lineInt(628, " Preempt Wait Count: %1$d\n", s->preempt_wait_count);
    line(31, "     Hold Job Until: %1$s\n", timeText(s->hold_until));
    line(711, "               RSet: %1$s\n", s->rset);
    line(712, "Mcm Affinity Option: %1$s\n", s->mcm_affinity);
    line(789, "      Task Affinity: %1$s\n", s->task_affinity);
    lineInt(790, "      Cpus Per Core:  %1$d\n", s->cpus_per_core);
    lineInt(797, "   Parallel Threads:  %1$d\n", s->parallel_threads);
    bool serial = s->step_type == 0;
    // Points into the step's own vectors, so it is valid while they are unchanged. It is null when
    // there is no node or the first node has no task, and the serial rows then print blanks.
    const ZVQ_TASK* first =
        !s->nodes.empty() && !s->nodes.front().tasks.empty() ? &s->nodes.front().tasks.front() : nullptr;
    if (serial) {
        line(32, "                Cmd: %1$s\n", first ? first->executable : std::string());
        line(33, "               Args: %1$s\n", first ? first->arguments : std::string());
    }
    line(34, "                Env: %1$s\n", "");
    line(35, "                 In: %1$s\n", s->in);
    line(36, "                Out: %1$s\n", s->out);
    line(37, "                Err: %1$s\n", s->err);
    line(38, "Initial Working Dir: %1$s\n", s->iwd);
    line(39, "         Dependency: %1$s\n", s->dependency);
    line(40, "Data Stg Dependency: %1$s\n", s->dstg_dependency);
    if (!s->task_geometry.empty()) line(361, "      Task_geometry: %1$s\n", s->task_geometry);
    line(362, "          Resources: %1$s\n", s->task_requests);
    line(777, "     Node Resources: %1$s\n", s->node_requests);
    if (serial) {
        line(41, "       Requirements: %1$s\n",
             !s->nodes.empty() ? s->nodes.front().requirements : std::string());
        line(42, "        Preferences: %1$s\n",
             !s->nodes.empty() ? s->nodes.front().preferences : std::string());
    }
    // An unknown step type gives an empty text, to which the interactive suffix can still be
    // added.
    std::string type = s->step_type == 0   ? "Serial"
                       : s->step_type == 1 ? (s->mpich ? "MPICH Parallel" : "General Parallel")
                       : s->step_type == 2 ? "PVM3"
                                           : "";
    if (s->flags & ZVQ_INTERACTIVE) type += " (Interactive)";
    line(43, "          Step Type: %1$s\n", type);
    if (serial) {
        line(44, "     Min Processors: %1$s\n", "");
        line(45, "     Max Processors: %1$s\n", "");
        // The host is tied to active, so a finished step shows a blank here even if its machine
        // list is filled.
        line(46, "     Allocated Host: %1$s\n",
             active && !s->machines.empty() ? s->machines.front().name : std::string());
    }
    // The slice bit is tested first and wins if both are set. The other node usages have no
    // wording of their own and read "shared".
    line(342, "         Node Usage: %1$s\n",
         (s->flags & ZVQ_NU_SLICE)        ? "slice_not_shared"
         : (s->flags & ZVQ_NU_NOT_SHARED) ? "not_shared"
                                          : "shared");
    line(47, "    Submitting Host: %1$s\n", j.submit_host);
    line(656, "        Schedd Host: %1$s\n", j.schedd_host);
    line(670, "      Job Queue Key: %1$s\n", "");
    line(48, "        Notify User: %1$s\n", s->notify_user);
    line(49, "              Shell: %1$s\n", s->shell);
    line(50, "      Zorvane Group: %1$s\n", s->group);
    line(51, "              Class: %1$s\n", s->class_name);
    // Null when the step had no StepVars; limitPair then prints its labels with blank values.
    const ZVQ_LIMITS* l = s->limits.get();
    limitPair(429, "    Ckpt Hard Limit: %1$s\n", 431, "    Ckpt Soft Limit: %1$s\n", l, ZVQ_LIM_CKPT, 0);
    limitPair(53, "     Cpu Hard Limit: %1$s\n", 55, "     Cpu Soft Limit: %1$s\n", l, ZVQ_LIM_CPU, 0);
    limitPair(57, "    Data Hard Limit: %1$s\n", 59, "    Data Soft Limit: %1$s\n", l, ZVQ_LIM_DATA, 1);
    limitPair(779, "      As Hard Limit: %1$s\n", 780, "      As Soft Limit: %1$s\n", l, ZVQ_LIM_AS, 1);
    limitPair(781, "   Nproc Hard Limit: %1$s\n", 782, "   Nproc Soft Limit: %1$s\n", l, ZVQ_LIM_NPROC, 2);
    limitPair(783, " Memlock Hard Limit: %1$s\n", 784, " Memlock Soft Limit: %1$s\n", l, ZVQ_LIM_MEMLOCK, 1);
    limitPair(785, "   Locks Hard Limit: %1$s\n", 786, "   Locks Soft Limit: %1$s\n", l, ZVQ_LIM_LOCKS, 2);
    limitPair(787, "  Nofile Hard Limit: %1$s\n", 788, "  Nofile Soft Limit: %1$s\n", l, ZVQ_LIM_NOFILE, 2);
    limitPair(61, "    Core Hard Limit: %1$s\n", 63, "    Core Soft Limit: %1$s\n", l, ZVQ_LIM_CORE, 1);
    limitPair(65, "    File Hard Limit: %1$s\n", 67, "    File Soft Limit: %1$s\n", l, ZVQ_LIM_FILE, 1);
    limitPair(69, "   Stack Hard Limit: %1$s\n", 71, "   Stack Soft Limit: %1$s\n", l, ZVQ_LIM_STACK, 1);
    limitPair(73, "     Rss Hard Limit: %1$s\n", 75, "     Rss Soft Limit: %1$s\n", l, ZVQ_LIM_RSS, 1);
    limitPair(77, "Step Cpu Hard Limit: %1$s\n", 79, "Step Cpu Soft Limit: %1$s\n", l, ZVQ_LIM_STEP_CPU, 0);
    limitPair(81, "Wall Clk Hard Limit: %1$s\n", 83, "Wall Clk Soft Limit: %1$s\n", l, ZVQ_LIM_WALL, 0);
    line(84, "            Comment: %1$s\n", s->comment);
    line(85, "            Account: %1$s\n", s->account);
    line(86, "         Unix Group: %1$s\n", j.unix_group);
    line(621, "      Bulk Transfer: %1$s\n", s->bulk_transfer ? "Yes" : "No");
    line(209, "Adapter Requirement: %1$s\n", "");
    // Caps before multiplying so the product cannot overflow. 2^40 * 1024 is exactly 2^50, so
    // larger amounts show the same value as the highest uncapped one.
    auto mb = [](long long v) { return AbbreviatedByteFormat3(v > (1LL << 40) ? (1LL << 50) : v * 1024); };
    // The total is a 64-bit sum while lineInt takes an int, so it is clamped to the largest int
    // before the cast.
    lineInt(417, "          Step Cpus: %1$d\n",
            static_cast<int>(s->step_cpus > 2147483647LL ? 2147483647LL : s->step_cpus));
    line(500, "Step Virtual Memory: %1$s\n", mb(s->step_virtual_memory));
    line(501, "   Step Real Memory: %1$s\n", mb(s->step_real_memory));
    line(804, "Step Large Page Mem: %1$s\n", mb(s->step_large_page_memory));
    // A non-empty value already ends in a line break from FormatNetworkUsage, so the one in this
    // format leaves a blank line after it.
    line(828, "     Network Usages: %1$s\n", s->network_usages);
    outPrintf(0, 0, "       Scheduler ID: %s\n", j.scheduler_id.c_str());
    // Types 1 (parallel) and 2 (PVM3) get a section per node, and just while the step is active.
    if ((s->step_type == 1 || s->step_type == 2) && active && !s->nodes.empty()) {
        outPrintf(14, 366,
                  "--------------------------------------------------------------------------------\n");
        for (const ZVQ_NODE& n : s->nodes) {
            outPrintf(14, 129, "Node\n");
            outPrintf(14, 130, "----\n");
            outPrintf(15, 6, "%1$s\n", "");
            line(131, "   Name            : %1$s\n", n.name);
            line(132, "   Requirements    : %1$s\n", n.requirements);
            line(133, "   Preferences     : %1$s\n", n.preferences);
            // Create_ZVQ_STEP writes this exact word when no blocking was given. Otherwise the
            // node's maximum is presented as the total of tasks, and no minimum is printed.
            if (s->blocking != "UNSPECIFIED") {
                line(363, "   Blocking        : %1$s\n", s->blocking);
                lineInt(364, "   Total Tasks     : %1$d\n", n.maximum);
            } else {
                lineInt(134, "   Node minimum    : %1$d\n", n.minimum);
                lineInt(135, "   Node maximum    : %1$d\n", n.maximum);
            }
            lineInt(136, "   Node actual     : %1$d\n", static_cast<int>(n.machines.size()));
            if (n.machines.empty()) outPrintf(14, 139, "   Allocated Hosts :\n");
            // The first host shares the row with the label and the following ones go on "+" rows.
            // An empty list has had its bare label printed just above.
            for (size_t i = 0; i < n.machines.size(); ++i) {
                const char* cpus = s->step_type == 2 ? "-1" : "";
                if (i == 0)
                    outPrintf(14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n", n.machines[i].name.c_str(),
                              "", cpus);
                else
                    outPrintf(14, 138, "                   + %1$s:%2$s:%3$s\n", n.machines[i].name.c_str(),
                              "", cpus);
            }
            // Tasks are listed for parallel steps; a PVM3 node ends with its hosts.
            if (s->step_type == 1) {
                for (const ZVQ_TASK& t : n.tasks) {
                    outPrintf(15, 6, "%1$s\n", "");
                    // Type 1 is the master task, the one kind whose executable and arguments are
                    // printed.
                    if (t.type == 1) {
                        outPrintf(14, 308, "   Master Task\n");
                        outPrintf(14, 309, "   -----------\n");
                        outPrintf(15, 6, "%1$s\n", "");
                        line(143, "      Executable   : %1$s\n", t.executable);
                        line(144, "      Exec Args    : %1$s\n", t.arguments);
                    } else {
                        outPrintf(14, 140, "   Task\n");
                        outPrintf(14, 141, "   ----\n");
                        outPrintf(15, 6, "%1$s\n", "");
                    }
                    // This count comes from the size of the source list, including null entries
                    // that are skipped when instance_list is filled, so it can exceed the number
                    // of rows below.
                    line(145, "      Num Task Inst: %1$s\n", std::to_string(t.instances));
                    if (t.instance_list.empty()) line(146, "      Task Instance: %1$s\n", "");
                    for (const ZVQ_TASK_INST& ti : t.instance_list) {
                        std::string v = FormatTaskInstance(&ti);
                        // For a KavRel step the master's instance text gains a suffix: "node7:0:"
                        // becomes "node7:0:," without a vip, or "node7:0:VIP=a," when vip is "a".
                        if (t.type == 1 && s->kavrel) v += s->vip.empty() ? "," : "VIP=" + s->vip + ",";
                        line(146, "      Task Instance: %1$s\n", v);
                    }
                }
            }
        }
        if (s->step_type == 1)
            outPrintf(14, 366,
                      "--------------------------------------------------------------------------------\n");
    }
}
