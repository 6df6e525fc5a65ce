// The task process id report of a parallel launcher's node agent: the ids of the
// tasks it started go to the step's starter, on its child socket
// "<communication directory>/.<step id>_child_sun", as TaskInstancePidsUpdateCmd 122
// (the count, then each id; the starter answers 1). The step is ZORV_STEP_ID, the
// directory ZORV_COMM_DIR or, when that is not set, the configuration's COMM.
#pragma once

// 0 when the starter took the report; -1 for a count below 1, no step id or no
// directory; -2 when the starter could not be reached or did not answer.
int zv_task_inst_pid_update(int* pids, int count);
