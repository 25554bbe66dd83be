/* Stands in for glibc's <sys/single_threaded.h> (2.32) in wheel builds, whose
   target glibc is older: libstdc++'s headers read __libc_single_threaded
   when this header exists. The variable is the module's own, defined in
   glibc_floor.S beside this folder. */
#pragma GCC system_header
#ifdef __cplusplus
extern "C" {
#endif
__attribute__((visibility("hidden"))) extern char __libc_single_threaded;
#ifdef __cplusplus
}
#endif
