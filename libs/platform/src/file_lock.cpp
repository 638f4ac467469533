/*
 * Locks a whole file without waiting, or tests for such a lock, through open file description
 * locks.
 */
#include "galvony/platform/file_lock.h"

#include <fcntl.h>

namespace galvony {

namespace {

struct flock whole_file(short type) {
    // Zero l_start and l_len cover the file to its end, however far it grows.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

}  // namespace

bool lock_whole_file(int fd) {
    struct flock lock = whole_file(F_WRLCK);
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool whole_file_locked(int fd) {
    struct flock lock = whole_file(F_WRLCK);
    // F_OFD_GETLK sets l_type to F_UNLCK when nothing conflicts.
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace galvony
