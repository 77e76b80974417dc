# The LZMA coder from Debian's lzma-dev, which installs the SDK's C sources in
# /usr/include/lzma/. They are compiled here as two static libraries, for
# whichever system the build targets (the MinGW build compiles the same
# files): the decoder, which the applier links, and the encoder, which only
# the stream writer's compact encoding links, so that the applier image never
# carries it. Their warnings are not ours: they build without our warning set.
set(VELMORA_LZMA_SDK_DIR /usr/include/lzma CACHE PATH "Where lzma-dev installs the LZMA SDK's C sources")
if(NOT EXISTS ${VELMORA_LZMA_SDK_DIR}/LzmaDec.c)
  message(FATAL_ERROR "LZMA SDK sources not found in ${VELMORA_LZMA_SDK_DIR}: install lzma-dev (scripts/install-deps)")
endif()

add_library(velmora_lzma_decoder STATIC ${VELMORA_LZMA_SDK_DIR}/LzmaDec.c)
add_library(velmora_lzma_encoder STATIC ${VELMORA_LZMA_SDK_DIR}/LzmaEnc.c ${VELMORA_LZMA_SDK_DIR}/LzFind.c)
foreach(lib velmora_lzma_decoder velmora_lzma_encoder)
  target_include_directories(${lib} SYSTEM PUBLIC ${VELMORA_LZMA_SDK_DIR})
  target_compile_options(${lib} PRIVATE -w)
  # Single-threaded: the SDK's match-finder thread sources are not installed.
  target_compile_definitions(${lib} PUBLIC _7ZIP_ST)
  set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endforeach()

# The decoder as the applier image compiles it (image.cmake), but for speed:
# it decodes every byte of a compact stream twice (the survey and the run),
# and compiled for size (-Oz, the SDK's _LZMA_SIZE_OPT) it took a tenth more
# time for 2 KB less.
if(NOT VELMORA_FUZZ)
  add_library(velmora_lzma_decoder_image OBJECT ${VELMORA_LZMA_SDK_DIR}/LzmaDec.c)
  target_include_directories(velmora_lzma_decoder_image SYSTEM PUBLIC ${VELMORA_LZMA_SDK_DIR})
  target_compile_options(velmora_lzma_decoder_image PRIVATE -w)
  target_compile_definitions(velmora_lzma_decoder_image PUBLIC _7ZIP_ST)
  velmora_image_options(velmora_lzma_decoder_image)
  target_compile_options(velmora_lzma_decoder_image PRIVATE -O2 -fno-lto)
endif()
