// The MPICH task spawn call: a process of a running step asks the node daemon of a
// machine of the step (SpawnMpichParallelTaskCmd, 167) to start a command as a task
// of that step. The node daemon hands the connection to the step's starter, which
// says whether it runs the master task, takes the command and the I/O flag, starts
// the task and answers.
#pragma once

// Result above 0: a descriptor on which the task's output arrives until end of file
// (with stdio set the task's standard input, output and error are that connection).
// -8 the node daemon does not know the step, -7 no task of the step is ready, -9 the
// step has ended, -2 the node daemon or the starter could not be reached or the
// exchange broke off; -1 bad arguments.
int zv_spawn_mpich_task(const char* host, const char* step_id, const char* command, int stdio);

// Reports a spawn failure text (logged on the default printer).
void zv_spawn_mpich_error(const char* text);
