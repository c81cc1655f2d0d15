// Test helper: the calling thread's id as the kernel knows it (what strace -p takes).
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

namespace tesselin::platform::for_testing {

inline long current_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

}  // namespace tesselin::platform::for_testing
