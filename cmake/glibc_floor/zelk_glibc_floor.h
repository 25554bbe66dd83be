/* Read first by every C++ file of a wheel build (cmake/wheel_toolchain.cmake).

   GCC 12's libstdc++ headers were configured against glibc 2.36: they call
   pthread_cond_clockwait and the other clock-selecting waits (glibc 2.30)
   where they exist. Without them the same headers convert a steady_clock
   deadline to a timed wait on the system clock, as on any older glibc. */
#pragma GCC system_header
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
