// A slim reader/writer lock with scoped holds. Shared holders do not wait for each other
// (and, uncontended, make no system call); an exclusive holder waits until every shared
// hold has ended, and holds asked for after it wait for it.
#pragma once

#include <windows.h>

namespace util {

class SrwLock {
  public:
    SrwLock() = default;
    SrwLock(const SrwLock&) = delete;
    SrwLock& operator=(const SrwLock&) = delete;

    class SharedHold {
      public:
        explicit SharedHold(SrwLock& lock) : lock_(lock.lock_) { ::AcquireSRWLockShared(&lock_); }
        ~SharedHold() { ::ReleaseSRWLockShared(&lock_); }
        SharedHold(const SharedHold&) = delete;
        SharedHold& operator=(const SharedHold&) = delete;

      private:
        SRWLOCK& lock_;
    };

    class ExclusiveHold {
      public:
        explicit ExclusiveHold(SrwLock& lock) : lock_(lock.lock_) {
            ::AcquireSRWLockExclusive(&lock_);
        }
        ~ExclusiveHold() { ::ReleaseSRWLockExclusive(&lock_); }
        ExclusiveHold(const ExclusiveHold&) = delete;
        ExclusiveHold& operator=(const ExclusiveHold&) = delete;

      private:
        SRWLOCK& lock_;
    };

  private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

}  // namespace util
