# What `cmake --install` puts in place: the headers, the static C++ libraries (tavrix::tavrix,
# and the simulated lock and reader as tavrix::sim and tavrix::simreader), the shared C library
# libtavrix.so (tavrix::c), the CMake package for find_package(tavrix) and the pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The build gets these from tavrix_options, which stays inside the build (warnings, sanitizers);
# the installed kit still needs C++20 and Asio's coroutine switches.
target_compile_features(tavrix INTERFACE cxx_std_20)
target_compile_definitions(tavrix INTERFACE "$<INSTALL_INTERFACE:ASIO_HAS_CO_AWAIT=1>"
                                            "$<INSTALL_INTERFACE:ASIO_HAS_STD_COROUTINE=1>"
                                            "$<INSTALL_INTERFACE:ASIO_NO_DEPRECATED=1>")
# libtavrix.so and the static kit would otherwise share the name libtavrix in one directory, and
# -ltavrix -static would pick a library without the C binding.
set_target_properties(tavrix PROPERTIES OUTPUT_NAME tavrix_kit EXPORT_NAME tavrix)

set(tavrix_install_targets tavrix)
set(TAVRIX_PACKAGE_HAS_SIM OFF)
if(TARGET tavrix_sim)
  set_target_properties(tavrix_sim PROPERTIES EXPORT_NAME sim)
  list(APPEND tavrix_install_targets tavrix_sim)
  set(TAVRIX_PACKAGE_HAS_SIM ON)
endif()
if(TARGET tavrix_simreader)
  set_target_properties(tavrix_simreader PROPERTIES EXPORT_NAME simreader)
  list(APPEND tavrix_install_targets tavrix_simreader)
endif()
if(TARGET tavrix_c)
  list(APPEND tavrix_install_targets tavrix_c)
endif()

install(TARGETS ${tavrix_install_targets} EXPORT tavrixTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tavrix/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavrix
        FILES_MATCHING PATTERN "*.h")
if(TARGET tavrix_c)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/c/tavrix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

set(tavrix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tavrix)
install(EXPORT tavrixTargets NAMESPACE tavrix:: DESTINATION ${tavrix_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavrixConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/tavrixConfig.cmake
                              INSTALL_DESTINATION ${tavrix_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tavrixConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/tavrixConfig.cmake
              ${PROJECT_BINARY_DIR}/package/tavrixConfigVersion.cmake
        DESTINATION ${tavrix_cmake_dir})

if(TARGET tavrix_c)
  set(TAVRIX_PC_CFLAGS "")
  if(TARGET tavrix_libnfc)
    set(TAVRIX_PC_CFLAGS "-DTAVRIX_HAS_LIBNFC=1")
  endif()
  if(TARGET tavrix_pcsc)
    string(APPEND TAVRIX_PC_CFLAGS " -DTAVRIX_HAS_PCSC=1")
    string(STRIP "${TAVRIX_PC_CFLAGS}" TAVRIX_PC_CFLAGS)
  endif()
  # The file finds the prefix from its own place, so the tree can be installed anywhere.
  file(RELATIVE_PATH TAVRIX_PC_UP /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tavrix.pc.in ${PROJECT_BINARY_DIR}/package/tavrix.pc
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/tavrix.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
