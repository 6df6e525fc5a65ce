// Passing one open descriptor over a Unix-domain stream socket (SCM_RIGHTS). The
// receiver accepts exactly one well-formed message: level SOL_SOCKET, type
// SCM_RIGHTS, one descriptor, nothing truncated. Anything else is refused and every
// descriptor that arrived with it is closed, so a refused message leaks nothing.
#pragma once

#include <sys/types.h>

#include "base/zvstring.h"

namespace zv {

// Sends len bytes of data (at least one byte: a descriptor needs data to travel
// with) and the descriptor fd in one message. 0 on success, -1 with errno set.
int sendFd(int sock, int fd, const void* data, size_t len);

// Receives one message into data (cap bytes) with its descriptor. Answers the
// number of data bytes and stores the received descriptor (close-on-exec) in *fd;
// -1 when the message was refused or could not be read, with *fd -1 and the
// reason in *why (when given).
ssize_t recvFd(int sock, int* fd, void* data, size_t cap, string* why = nullptr);

}  // namespace zv
