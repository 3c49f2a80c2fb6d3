# What `cmake --install` puts in place: the headers, the static C++ libraries (tavrix::tavrix,
# the simulated lock and reader as tavrix::sim and tavrix::simreader, the libnfc reader as
# tavrix::libnfc), the shared C library libtavrix.so (tavrix::c), the CMake package for
# find_package(tavrix) and the pkg-config file; the tool installs itself (tools/tavrix).
# Two install components make the two Debian packages CPack builds: `tool` (the tavrix program
# and libtavrix.so.N) and `dev` (everything a program built against the kit needs).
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
set(TAVRIX_PACKAGE_HAS_LIBNFC OFF)
if(TARGET tavrix_libnfc)
  # The static libnfc reader needs the readers' shared thread and scan at link time.
  set_target_properties(tavrix_libnfc PROPERTIES EXPORT_NAME libnfc)
  set_target_properties(tavrix_readercore PROPERTIES EXPORT_NAME readercore)
  list(APPEND tavrix_install_targets tavrix_libnfc tavrix_readercore)
  set(TAVRIX_PACKAGE_HAS_LIBNFC ON)
endif()
if(TARGET tavrix_c)
  list(APPEND tavrix_install_targets tavrix_c)
endif()

install(TARGETS ${tavrix_install_targets} EXPORT tavrixTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tool NAMELINK_COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tavrix/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavrix
        COMPONENT dev FILES_MATCHING PATTERN "*.h")
if(TARGET tavrix_c)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/c/tavrix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT dev)
endif()

set(tavrix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tavrix)
install(EXPORT tavrixTargets NAMESPACE tavrix:: DESTINATION ${tavrix_cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavrixConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/tavrixConfig.cmake
                              INSTALL_DESTINATION ${tavrix_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tavrixConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/tavrixConfig.cmake
              ${PROJECT_BINARY_DIR}/package/tavrixConfigVersion.cmake
        DESTINATION ${tavrix_cmake_dir} COMPONENT dev)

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
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endif()

# Debian packages: `cpack` in the build folder (or `cmake --build build --target package`)
# writes tavrix_VERSION_ARCH.deb and tavrix-dev_VERSION_ARCH.deb from what is built. Packing
# and installing build nothing themselves (not the whole tree with its tests): build first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "TAVRIX developers <tavrix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Open and manage battery-less NFC locks")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The program and the shared library without their debugging sections.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tavrix)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "The tavrix command-line tool, on a libnfc reader or a simulated lock, and libtavrix.so, the kit's C interface.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME tavrix-dev)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Headers, static libraries, the CMake package and the pkg-config file, to build programs against the kit in C++ or C.")
set(tavrix_dev_depends "tavrix (= ${PROJECT_VERSION}), libasio-dev, nlohmann-json3-dev")
if(TARGET tavrix_libnfc)
  string(APPEND tavrix_dev_depends ", libnfc-dev, pkg-config")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ${tavrix_dev_depends})
include(CPack)
