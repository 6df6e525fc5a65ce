// The CPU data a checkpoint image carries, as the starter reads and rewrites it when
// a checkpointed step restarts on other CPUs: the task map the checkpoint product
// writes beside the checkpoint, the CPU file its tool extracts from an image, and
// the mask text of a CPU set. Plain functions over files and text; the caller runs
// them as the job's owner. Formats (docs/starter.md):
//   task map  line 1 the image number; line 2 task ids; line 3 image ids (entry k
//             belongs to task id k); blank separated; the third line may end at EOF.
//   CPU file  per line: id, count of 64-bit mask words, mask (groups of 16 lower-case
//             hex digits, each after one blank).
#pragma once

#include <vector>

#include "base/zvstring.h"

// The outcome of a read beyond opening: a short line (a task map whose image ids do
// not pair with its task ids, a CPU line without three columns) or a mask whose
// groups are not 16 hex digits or fewer than its word count.
enum { CPUFILE_OK = 0, CPUFILE_MALFORMED = 2 };

// 0 read; 1 cannot open (logged); -1 fewer than two newlines (logged); 2 malformed
// (logged: the line).
int Read_TaskMapFile(const char* path, int& image, std::vector<int>& taskIds, std::vector<int>& imageIds,
                     const char* who);
// 0 read; -1 cannot open (logged); 2 malformed (logged: the line).
int Read_CpuFile(const char* path, std::vector<int>& ids, std::vector<int>& words, std::vector<string>& masks,
                 const char* who);
// Writes the file from its start, truncated; never creates it or follows a link.
// 0 written, 1 cannot open (logged) or the write failed.
int Write_CpuFile(const char* path, const std::vector<int>& ids, const std::vector<int>& words,
                  const std::vector<string>& masks, const char* who);
// The mask text of a set of CPUs (cpus[c]: CPU c in the set) at a word count.
string CpuBit_to_MetaCpuBit(const std::vector<bool>& cpus, int words);
// The new mask of one task: its image id (through the task map) names the CPU-file
// entry, whose mask becomes the task's CPUs at that entry's word count. -1 when the
// task id or its image id is not found (the entry is left as read), else the index.
int TwistCpuForSingleTask(int taskId, const std::vector<bool>& cpus, const std::vector<int>& taskIds,
                          const std::vector<int>& imageIds, const std::vector<int>& ids,
                          const std::vector<int>& words, std::vector<string>& masks);
