# Install rules: the headers, libtalon.so and libkeel.so with their SONAME
# links, the talon tool, the documentation, a pkg-config file and a CMake
# package, so that
#   find_package(talon)  gives the imported targets talon::talon (the C
#                        library) and talon::cxx (the C++20 wrapper over it)
#   pkg-config talon     gives the compiler and linker flags
include(CMakePackageConfigHelpers)

set(TALON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/talon)

# Installed, libtalon finds libkeel beside itself wherever the prefix is.
set_target_properties(talon PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS talon talon_cxx keel EXPORT talonTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/talon.h ${PROJECT_SOURCE_DIR}/include/talon.hpp
  ${TALON_GENERATED_INCLUDE_DIR}/talon_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET talon_tool)
  install(TARGETS talon_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT talonTargets NAMESPACE talon:: FILE talonTargets.cmake DESTINATION ${TALON_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/talonConfig.cmake.in
  ${PROJECT_BINARY_DIR}/talonConfig.cmake INSTALL_DESTINATION ${TALON_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/talonConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/talonConfig.cmake ${PROJECT_BINARY_DIR}/talonConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/talon_idl.cmake DESTINATION ${TALON_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so that an install
# moved with `cmake --install --prefix` still points at itself.
file(RELATIVE_PATH TALON_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TALON_PC_TO_PREFIX "${TALON_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/talon.pc.in ${PROJECT_BINARY_DIR}/talon.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/talon.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The README and the reference topics, laid out as in the sources (README.md
# beside docs/) so that their links to each other hold where they are
# installed. docs/mainpage.md is the API reference's front page, not a topic.
file(GLOB TALON_DOC_TOPICS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
list(REMOVE_ITEM TALON_DOC_TOPICS ${PROJECT_SOURCE_DIR}/docs/mainpage.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/CONTRIBUTING.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${TALON_DOC_TOPICS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
