# How the applier image is compiled and linked: for size (it heads every
# patch program), static and stripped. The benchmark of its size builds a
# trivial C program with the same options to measure it against.
# (Sanitizer runtimes cannot link statically.)
function(velmora_image_options target)
  # Link-time optimization sees the whole image; the code options are given
  # to the link step too, where it generates the code. A static program is
  # not position-independent: no PIE code either.
  set(code -Oz -flto=auto -fno-pie -ffunction-sections -fno-asynchronous-unwind-tables -fno-unwind-tables)
  # Data in sections of its own too, but not on Windows: there MinGW's GCC
  # moves zero-initialized data out of .bss into the file with it. On Linux
  # a function called once stays a function: inlined, it takes more room
  # than its call (and the image's time goes to reading and writing, not to
  # calls). MinGW's GCC 12 fails inside its link-time optimizer with that
  # option.
  if(NOT WIN32)
    list(APPEND code -fdata-sections -fno-inline-functions-called-once)
  endif()
  target_compile_options(${target} PRIVATE ${code}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  target_link_options(${target} PRIVATE ${code} -no-pie -Wl,--gc-sections)
  if(NOT VELMORA_SANITIZE)
    target_link_options(${target} PRIVATE -static -s)
  endif()
  # MinGW's GCC 12 fails inside its link-time optimizer on the image split
  # into its usual partitions (an internal error in binds_to_current_def_p);
  # the image is small enough to be optimized as one.
  if(WIN32)
    target_link_options(${target} PRIVATE -mconsole -flto-partition=one)
  endif()
endfunction()

# A unit of code that the applier image carries as well as the tools: the
# library `name` of `SOURCES`, which the tools, tests and fuzzer link, and
# `name`_image, the same sources compiled as the image is (above), with the
# image's definitions: VELMORA_ELF_IMAGE or VELMORA_PE_IMAGE (the image
# reads only its own system's kind of program file) and IMAGE_DEFINITIONS.
# LINK and IMAGE_LINK name what each builds on. The image links only such
# object libraries, each by name, so that what it carries is named by
# target and compiled from one list of files.
function(velmora_image_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;LINK;IMAGE_LINK;IMAGE_DEFINITIONS" ${ARGN})
  add_library(${name} STATIC ${U_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${U_LINK})
  velmora_warnings(${name})
  if(VELMORA_FUZZ)
    return()
  endif()
  add_library(${name}_image OBJECT ${U_SOURCES})
  target_include_directories(${name}_image PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_image PUBLIC ${U_IMAGE_LINK})
  target_compile_definitions(${name}_image PRIVATE ${U_IMAGE_DEFINITIONS}
                             $<IF:$<BOOL:${WIN32}>,VELMORA_PE_IMAGE,VELMORA_ELF_IMAGE>)
  velmora_image_options(${name}_image)
  velmora_warnings(${name}_image)
endfunction()
