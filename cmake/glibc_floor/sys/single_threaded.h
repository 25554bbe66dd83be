/* Stands in for glibc's <sys/single_threaded.h> (2.32) in wheel builds, whose
   target glibc is older. libstdc++ reads __libc_single_threaded to skip
   atomic reference counts while a process has one thread; libstdc++.a,
   built against glibc 2.36, refers to it too. Here it is the module's own,
   hidden, and always 0 ("maybe several threads"): the counts stay atomic,
   which is right in every process, only not the fastest in a single-threaded
   one. */
#pragma GCC system_header
#ifdef __cplusplus
extern "C" {
#endif
__attribute__((visibility("hidden"), weak)) char __libc_single_threaded = 0;
#ifdef __cplusplus
}
#endif
