# What `cmake --install` puts in place: the exported headers, the versioned
# shared library, CamStoreConfig (and the examples when asked for), a CMake
# package giving zelkit::zelkit, and zelkit.pc. The CMake package finds the
# prefix from where it lies; zelkit.pc is written for the prefix of the
# install, so `cmake --install --prefix DIR` works for both.
include(CMakePackageConfigHelpers)

set(ZELKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelkit)

install(DIRECTORY include/zelkit DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS ${ZELKIT_LIBRARY} EXPORT zelkitTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(program CamStoreConfig ${ZELKIT_EXAMPLE_PROGRAMS})
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${ZELKIT_PROGRAM_RPATH}")
  endif()
endforeach()
if(TARGET CamStoreConfig)
  install(TARGETS CamStoreConfig RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(ZELKIT_INSTALL_EXAMPLES)
  install(TARGETS ${ZELKIT_EXAMPLE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT zelkitTargets NAMESPACE zelkit:: FILE zelkit-targets.cmake DESTINATION ${ZELKIT_CMAKE_DIR})
configure_package_config_file(cmake/zelkit-config.cmake.in ${PROJECT_BINARY_DIR}/zelkit-config.cmake
  INSTALL_DESTINATION ${ZELKIT_CMAKE_DIR})
# The version file also turns away an installation of the other word size,
# so that with a 32-bit and a 64-bit prefix both searched, find_package
# takes the one of the program's.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelkit-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelkit-config.cmake ${PROJECT_BINARY_DIR}/zelkit-config-version.cmake
  DESTINATION ${ZELKIT_CMAKE_DIR})

# zelkit.pc names the prefix given at install time (cmake --install
# --prefix DIR), so that its directories come out as plain absolute paths.
# The directories stay placeholders until then.
foreach(directory PREFIX LIBDIR INCLUDEDIR)
  set(ZELKIT_PC_${directory} "@ZELKIT_PC_${directory}@")
endforeach()
configure_file(cmake/zelkit.pc.in ${PROJECT_BINARY_DIR}/zelkit.pc.in @ONLY)
install(CODE "
  set(zelkit_pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(zelkit_pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(zelkit_pc_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  cmake_path(ABSOLUTE_PATH zelkit_pc_prefix NORMALIZE)
  cmake_path(ABSOLUTE_PATH zelkit_pc_libdir BASE_DIRECTORY \"\${zelkit_pc_prefix}\" NORMALIZE)
  cmake_path(ABSOLUTE_PATH zelkit_pc_includedir BASE_DIRECTORY \"\${zelkit_pc_prefix}\" NORMALIZE)
  file(READ \"${PROJECT_BINARY_DIR}/zelkit.pc.in\" zelkit_pc)
  string(REPLACE \"@ZELKIT_PC_PREFIX@\" \"\${zelkit_pc_prefix}\" zelkit_pc \"\${zelkit_pc}\")
  string(REPLACE \"@ZELKIT_PC_LIBDIR@\" \"\${zelkit_pc_libdir}\" zelkit_pc \"\${zelkit_pc}\")
  string(REPLACE \"@ZELKIT_PC_INCLUDEDIR@\" \"\${zelkit_pc_includedir}\" zelkit_pc \"\${zelkit_pc}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/zelkit.pc\" \"\${zelkit_pc}\")
  file(INSTALL \"${PROJECT_BINARY_DIR}/zelkit.pc\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")
