#pragma once
// Marks the functions the audio thread enters. Under clang's RealtimeSanitizer (a build with
// -fsanitize=realtime) everything such a function reaches is checked while it runs: a heap
// call, a lock, a system call that may block or a throw is reported. Other compilers ignore it.

#if defined(__clang__) && defined(__has_cpp_attribute)
 #if __has_cpp_attribute(clang::nonblocking)
  #define VANTOREL_NONBLOCKING [[clang::nonblocking]]
 #endif
#endif

#ifndef VANTOREL_NONBLOCKING
 #define VANTOREL_NONBLOCKING
#endif
