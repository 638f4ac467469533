#pragma once

namespace galvony {

// Takes a write lock on the whole open file without waiting. An open-file-description lock: it
// belongs to the descriptor, not the process, so another descriptor of the same process sees it
// too, and the kernel drops it with the last descriptor, also on SIGKILL. False with errno set;
// EAGAIN or EACCES when it is held elsewhere.
bool lock_whole_file(int fd);

// Whether another descriptor holds such a lock on the file.
bool whole_file_locked(int fd);

}  // namespace galvony
