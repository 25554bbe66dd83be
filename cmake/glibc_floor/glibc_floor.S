/* Linked into a wheel's module (cmake/wheel_toolchain.cmake targets glibc
   2.17): what GCC 12's static libstdc++, built against glibc 2.36, looks for
   in glibc and glibc 2.17 does not have.

   __libc_single_threaded (glibc 2.32): read to skip atomic reference counts
   while a process has one thread. Here the module's own and always 0 ("maybe
   several threads"), which is right in every process.

   __cxa_thread_atexit_impl (glibc 2.18) is in thread_atexit.cpp beside this. */
        .section .note.GNU-stack,"",%progbits

        .bss
        .globl __libc_single_threaded
        .hidden __libc_single_threaded
        .type __libc_single_threaded,%object
        .size __libc_single_threaded,1
__libc_single_threaded:
        .zero 1
