# The Objective-C++ toolchain of the binding: clang with the GNU runtime, GNUstep's Foundation
# and the blocks runtime. Included by every directory that compiles Objective-C(++) sources; the
# flags are attached to the interface target tavrix_objc_toolchain for OBJC and OBJCXX sources
# only, so they never reach the kit's C++ targets.

if(NOT CMAKE_OBJCXX_COMPILER)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(CMAKE_OBJCXX_COMPILER ${CMAKE_CXX_COMPILER})
  else()
    find_program(TAVRIX_OBJCXX_CLANG NAMES clang++-14 clang++)
    if(NOT TAVRIX_OBJCXX_CLANG)
      message(FATAL_ERROR "TAVRIX_BUILD_OBJC needs clang (Debian package clang-14) to compile "
                          "Objective-C++; none was found. Install it or set TAVRIX_BUILD_OBJC=OFF.")
    endif()
    set(CMAKE_OBJCXX_COMPILER ${TAVRIX_OBJCXX_CLANG})
  endif()
endif()
enable_language(OBJCXX)
# Plain Objective-C hosts (and the binding's test of one) compile with the same clang.
if(NOT CMAKE_OBJC_COMPILER)
  string(REGEX REPLACE "clang\\+\\+" "clang" TAVRIX_OBJC_CLANG "${CMAKE_OBJCXX_COMPILER}")
  set(CMAKE_OBJC_COMPILER ${TAVRIX_OBJC_CLANG})
endif()
enable_language(OBJC)
if(NOT CMAKE_OBJCXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TAVRIX_BUILD_OBJC needs clang for Objective-C++ "
                      "(CMAKE_OBJCXX_COMPILER is ${CMAKE_OBJCXX_COMPILER_ID}).")
endif()
if(TAVRIX_SANITIZE AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TAVRIX_BUILD_OBJC with TAVRIX_SANITIZE needs clang for C++ as well: the "
                      "Objective-C++ programs link with clang's sanitizer runtime.")
endif()

if(NOT TARGET tavrix_objc_toolchain)
  find_program(TAVRIX_GNUSTEP_CONFIG gnustep-config)
  if(NOT TAVRIX_GNUSTEP_CONFIG)
    message(FATAL_ERROR "TAVRIX_BUILD_OBJC needs GNUstep (Debian packages libgnustep-base-dev, "
                        "gobjc): gnustep-config was not found. Install them or set "
                        "TAVRIX_BUILD_OBJC=OFF.")
  endif()
  find_path(TAVRIX_BLOCK_INCLUDE_DIR Block.h)
  find_library(TAVRIX_BLOCKS_RUNTIME BlocksRuntime)
  if(NOT TAVRIX_BLOCK_INCLUDE_DIR OR NOT TAVRIX_BLOCKS_RUNTIME)
    message(FATAL_ERROR "TAVRIX_BUILD_OBJC needs the blocks runtime (Debian package "
                        "libblocksruntime-dev): Block.h or libBlocksRuntime was not found.")
  endif()
  # The GNU runtime's own headers (objc/objc.h) live in GCC's include directory.
  find_program(TAVRIX_GCC NAMES gcc gcc-12)
  if(TAVRIX_GCC)
    execute_process(COMMAND ${TAVRIX_GCC} -print-file-name=include
                    OUTPUT_VARIABLE TAVRIX_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT TAVRIX_GCC OR NOT EXISTS "${TAVRIX_GCC_INCLUDE}/objc/objc.h")
    message(FATAL_ERROR "TAVRIX_BUILD_OBJC needs the GNU Objective-C runtime (Debian package "
                        "gobjc): objc/objc.h was not found in GCC's include directory.")
  endif()

  execute_process(COMMAND ${TAVRIX_GNUSTEP_CONFIG} --objc-flags
                  OUTPUT_VARIABLE gnustep_flags OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE gnustep_rc)
  execute_process(COMMAND ${TAVRIX_GNUSTEP_CONFIG} --base-libs
                  OUTPUT_VARIABLE gnustep_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT gnustep_rc EQUAL 0)
    message(FATAL_ERROR "gnustep-config --objc-flags failed")
  endif()
  separate_arguments(gnustep_flags UNIX_COMMAND "${gnustep_flags}")
  separate_arguments(gnustep_libs UNIX_COMMAND "${gnustep_libs}")

  # Keep GNUstep's definitions and code-generation flags; its include directories become system
  # directories (its headers are not warning-clean), and its warning, optimisation and
  # dependency flags are the build's business.
  set(objc_defs "")
  set(objc_opts "")
  set(objc_dirs "")
  foreach(flag IN LISTS gnustep_flags)
    if(flag MATCHES "^-D(.*)$")
      list(APPEND objc_defs ${CMAKE_MATCH_1})
    elseif(flag MATCHES "^-I(.+)$")
      if(NOT CMAKE_MATCH_1 STREQUAL "." AND EXISTS "${CMAKE_MATCH_1}")
        list(APPEND objc_dirs ${CMAKE_MATCH_1})
      endif()
    elseif(flag MATCHES "^-f" OR flag STREQUAL "-pthread")
      list(APPEND objc_opts ${flag})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES objc_defs)

  add_library(tavrix_objc_toolchain INTERFACE)
  target_compile_options(tavrix_objc_toolchain INTERFACE
    "$<$<COMPILE_LANGUAGE:OBJC,OBJCXX>:-fobjc-runtime=gcc;-fblocks;${objc_opts}>")
  target_compile_definitions(tavrix_objc_toolchain INTERFACE
    "$<$<COMPILE_LANGUAGE:OBJC,OBJCXX>:${objc_defs}>")
  # objc/blocks_runtime.h of the binding comes first: GNUstep's headers include it with blocks
  # on, and Debian ships no such header.
  target_include_directories(tavrix_objc_toolchain SYSTEM INTERFACE
    "$<$<COMPILE_LANGUAGE:OBJC,OBJCXX>:${CMAKE_CURRENT_LIST_DIR};${objc_dirs};${TAVRIX_GCC_INCLUDE}>")
  # The blocks runtime must come before GNUstep: GNUstep's library carries its own _Block_copy,
  # which does not copy the blocks clang makes for the GNU runtime (a kept completion block would
  # then still point into a finished stack frame).
  target_link_libraries(tavrix_objc_toolchain INTERFACE ${TAVRIX_BLOCKS_RUNTIME} ${gnustep_libs})
endif()
