// A 32-bit value that other threads change with interlocked operations, read the same way: whole, and
// ordered with those changes (a plain read of it races with them).
#pragma once

#include <ntkernel.h>

// A compare-exchange of 0 for 0 changes nothing and answers the value.
inline LONG ReadInterlocked(const volatile LONG *value)
{
    return InterlockedCompareExchange(const_cast<volatile LONG *>(value), 0, 0);
}
