// The thin layer through which every platform call for files and threads passes, so tests
// can make them fail.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace segdrms::platform {

// The calls in force. Each has the POSIX meaning and reports errors through errno;
// a test may replace any entry (a partial write, EINTR, ENOSPC, EIO) and restore it.
struct calls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*isatty)(int fd);
  int (*dup)(int fd);
  int (*close)(int fd);
  // Threads: 0 or an error number, as pthread_create and pthread_join give.
  int (*thread_create)(pthread_t* thread, void* (*body)(void*), void* arg);
  int (*thread_join)(pthread_t thread);
  // The positioned read of the scan in pieces, which leaves the file offset alone.
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
};

calls& sys() noexcept;

// The real platform calls, for restoring an entry after a test.
const calls& real() noexcept;

}  // namespace segdrms::platform
