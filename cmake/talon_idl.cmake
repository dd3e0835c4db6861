# talon_idl_generate(TARGET <target> FILES <file.idl>... [INCLUDE_DIRS <dir>...] [OUT_DIR <dir>])
#
# Runs talon-idl on each IDL file at build time, adds the headers
# (<file>.idl.hpp, in OUT_DIR, default ${CMAKE_CURRENT_BINARY_DIR}/talon_idl)
# to <target>'s sources and OUT_DIR to its include directories, and links
# talon::cxx. A header is made again when its IDL file or any other file of
# the same call changes, so list the files that include each other together.
#
# The compiler is the installed talon::idl, or the project's own in its
# build tree. When cross-compiling, set TALON_IDL_EXECUTABLE to a talon-idl
# that runs on the build machine (otherwise the target's one is run through
# CMAKE_CROSSCOMPILING_EMULATOR when there is one).
function(talon_idl_generate)
  cmake_parse_arguments(arg "" "TARGET;OUT_DIR" "FILES;INCLUDE_DIRS" ${ARGN})
  if(NOT arg_TARGET OR NOT arg_FILES)
    message(FATAL_ERROR "talon_idl_generate: TARGET and FILES are required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "talon_idl_generate: unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_OUT_DIR)
    set(arg_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/talon_idl)
  endif()

  if(TALON_IDL_EXECUTABLE)
    set(command ${TALON_IDL_EXECUTABLE})
    set(depends)
  elseif(TARGET talon_idl_host)
    # The project's own build, cross-compiling: a compiler built for this machine.
    set(command $<TARGET_PROPERTY:talon_idl_host,TALON_IDL_PATH>)
    set(depends talon_idl_host $<TARGET_PROPERTY:talon_idl_host,TALON_IDL_PATH>)
  else()
    if(TARGET talon_idl)
      set(compiler talon_idl)
    elseif(TARGET talon::idl)
      set(compiler talon::idl)
    else()
      message(FATAL_ERROR "talon_idl_generate: no talon-idl (talon::idl) is known")
    endif()
    set(command $<TARGET_FILE:${compiler}>)
    if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
      set(command ${CMAKE_CROSSCOMPILING_EMULATOR} ${command})
    endif()
    set(depends ${compiler})
  endif()

  set(include_args)
  foreach(dir IN LISTS arg_INCLUDE_DIRS)
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND include_args -I ${dir})
  endforeach()
  set(sources)
  foreach(file IN LISTS arg_FILES)
    get_filename_component(file ${file} ABSOLUTE)
    list(APPEND sources ${file})
  endforeach()

  file(MAKE_DIRECTORY ${arg_OUT_DIR})
  set(headers)
  foreach(file IN LISTS sources)
    get_filename_component(name ${file} NAME)
    set(header ${arg_OUT_DIR}/${name}.hpp)
    add_custom_command(OUTPUT ${header}
      COMMAND ${command} ${include_args} -o ${header} ${file}
      DEPENDS ${sources} ${depends}
      COMMENT "talon-idl ${name}"
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  target_sources(${arg_TARGET} PRIVATE ${headers})
  target_include_directories(${arg_TARGET} PUBLIC $<BUILD_INTERFACE:${arg_OUT_DIR}>)
  if(TARGET talon::cxx)
    target_link_libraries(${arg_TARGET} PUBLIC talon::cxx)
  endif()
endfunction()
