/* The stand-in checkpoint library a task links (libzvckpt.so, docs/ckpt.md).
 * A task hands the library one region of its state and marks its safe points;
 * a checkpoint program of the job's user asks for a checkpoint over
 * "<ZORV_CKPT_FILE>/ckpt.sock", and the library writes it at the next safe point.
 * Single-threaded: call both functions from the task's one thread. */
#ifndef ZVCKPT_H
#define ZVCKPT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the region. With CHECKPOINT=yes it first restores the region and the
 * descriptors 0 to 2 from the newest whole checkpoint under ZORV_CKPT_FILE (output
 * files are cut back to their saved offsets). With MP_CHECKPOINT=yes it then
 * listens for checkpoint requests. 1 restored, 0 fresh start, -1 a restart found
 * no usable checkpoint (said on standard error and in "<dir>/ckpt_err"). */
int zv_ckpt_init(void* region, size_t size);

/* A safe point: serves a pending request. 1 a checkpoint was written, 0 none was
 * asked for, -1 one failed. A "terminate" request ends the task after its answer. */
int zv_ckpt_point(void);

#ifdef __cplusplus
}
#endif

#endif
