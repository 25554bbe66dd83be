/* Stand in for glibc's variables __timezone and tzname inside the module's
   static ICU.

   Debian's libicuuc.a is built position-independent for executables, not for
   shared objects: its only direct references to another library's variables,
   __timezone in uprv_timezone() and tzname in uprv_tzname() (both in
   putil.ao), cannot be linked into a shared object. The build renames those
   two references to these hidden variables. Nothing in libicuuc calls either
   function (only ICU's time-zone code in libicui18n does, which the module
   does not link), so these are never read. */
        .section .note.GNU-stack,"",%progbits
        .bss
        .balign 8

        .globl zelk_icu_timezone_standin
        .hidden zelk_icu_timezone_standin
        .type zelk_icu_timezone_standin,%object
        .size zelk_icu_timezone_standin,8
zelk_icu_timezone_standin:
        .zero 8

        .globl zelk_icu_tzname_standin
        .hidden zelk_icu_tzname_standin
        .type zelk_icu_tzname_standin,%object
        .size zelk_icu_tzname_standin,16
zelk_icu_tzname_standin:
        .zero 16
