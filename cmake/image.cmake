# How the applier image is compiled and linked: for size (it heads every
# patch program), static and stripped. The benchmark of its size builds a
# trivial C program with the same options to measure it against.
# (Sanitizer runtimes cannot link statically.)
function(velmora_image_options target)
  # Link-time optimization sees the whole image; the code options are given
  # to the link step too, where it generates the code. A static program is
  # not position-independent: no PIE code either.
  set(code -Os -flto=auto -fno-pie -ffunction-sections -fno-asynchronous-unwind-tables -fno-unwind-tables)
  # Data in sections of its own too, but not on Windows: there MinGW's GCC
  # moves zero-initialized data out of .bss into the file with it.
  if(NOT WIN32)
    list(APPEND code -fdata-sections)
  endif()
  target_compile_options(${target} PRIVATE ${code}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  target_link_options(${target} PRIVATE ${code} -no-pie -Wl,--gc-sections)
  if(NOT VELMORA_SANITIZE)
    target_link_options(${target} PRIVATE -static -s)
  endif()
  if(WIN32)
    target_link_options(${target} PRIVATE -mconsole)
  endif()
endfunction()
