/* Added to the linker's own script for the program without a C library
   (src/platform/linux.cpp). Nothing runs there before main or after it:
   nothing would call a constructor, a destructor or an atexit handler, or
   set up a thread pointer for thread-local data. One that appeared would be
   left out without a word, or crash, so it fails the link instead. (A call
   of atexit, or a static object with a destructor, which registers it
   through __cxa_atexit, fails the link already: nothing here defines
   either.) */
ASSERT(SIZEOF(.preinit_array) + SIZEOF(.init_array) + SIZEOF(.fini_array) == 0,
       "a constructor or destructor, which the program without a C library would never run")
ASSERT(SIZEOF(.tdata) + SIZEOF(.tbss) == 0,
       "thread-local data, for which the program without a C library sets up no thread pointer")
