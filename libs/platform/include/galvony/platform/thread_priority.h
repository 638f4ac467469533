#pragma once

namespace galvony {

// The calling thread's nice level.
int current_thread_priority();

// Moves the calling thread `steps` nice levels below where it stands (at most to 19) and returns where it
// stood. Without the right to change it the thread runs as it is.
int lower_current_thread_priority(int steps);

// Moves the calling thread `steps` nice levels above where it stands (at most to -20), or as far towards that
// as RLIMIT_NICE lets an unprivileged thread go. Threads it starts afterwards start where it stands. Without
// any right to rise the thread runs as it is.
void raise_current_thread_priority(int steps);

// Puts the calling thread back where lower_current_thread_priority found it. An unprivileged thread may
// not be allowed to rise again; it then stays lower, which only makes it slower.
void restore_current_thread_priority(int previous);

}  // namespace galvony
