# The shared library as hosts use it: its public headers, its exported symbols, and the
# install rules with the CMake package and the pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# veritalk_public_interface(<target>)
# Stages VERITALK_PUBLIC_HEADERS in <build>/include/veritalk (the layout they are installed
# in, so a host building this project in its own tree sees exactly what an installed one
# sees), gives <target> that include directory, and links it with a version script that
# exports VERITALK_EXPORTED_SYMBOLS only.
function(veritalk_public_interface target)
  set(_stage ${VERITALK_BINARY_ROOT}/include/veritalk)
  foreach(header IN LISTS VERITALK_PUBLIC_HEADERS)
    configure_file(${VERITALK_ROOT}/${header} ${_stage}/${header} COPYONLY)
  endforeach()
  # The version, generated from the project's.
  configure_file(${VERITALK_ROOT}/cmake/veritalk_version.h.in ${_stage}/veritalk_version.h @ONLY)
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${_stage}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/veritalk>)
  # The dialog class's request records and messages carry jsoncpp values.
  target_link_libraries(${target} INTERFACE Threads::Threads PkgConfig::JSONCPP)

  set(VERITALK_VERSION_SCRIPT_PATTERNS "")
  foreach(pattern IN LISTS VERITALK_EXPORTED_SYMBOLS)
    string(APPEND VERITALK_VERSION_SCRIPT_PATTERNS "      ${pattern};\n")
  endforeach()
  set(_map ${VERITALK_BINARY_ROOT}/veritalk.map)
  configure_file(${VERITALK_ROOT}/cmake/veritalk.map.in ${_map} @ONLY)
  # Calls between the library's own exported functions stay inside it too.
  target_link_options(${target} PRIVATE
    "LINKER:--version-script=${_map}" "LINKER:-Bsymbolic-functions")
  if(NOT VERITALK_SANITIZE AND NOT VERITALK_FUZZ)
    # Every symbol resolved at link time: a host never meets a missing dependency at load.
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_map})
endfunction()

# veritalk_install(<target>)
# lib/libveritalk.so.1 (and its links, stripped; lib/.debug/ its debug information),
# share/veritalk/OlResources/ (the generated model files),
# include/veritalk/<public headers> and include/veritalk/veritalk_version.h,
# lib/cmake/Veritalk/ (find_package(Veritalk) -> Veritalk::veritalk) and
# lib/pkgconfig/veritalk.pc.
function(veritalk_install target)
  install(TARGETS ${target} EXPORT VeritalkTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The engine's workspace in the data folder, where an installed library looks for it by
  # default (lib/../share/veritalk/OlResources). The mask's float export stays behind: only
  # the tests and benchmarks read it.
  install(DIRECTORY ${VERITALK_RESOURCE_DIR}/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/veritalk/OlResources
    PATTERN "mindaes_f32.bin" EXCLUDE)
  # The library stripped; its debug information apart in lib/.debug/<name>.debug (taken from
  # the built library, so a repeated install finds it too), where gdb looks for the file the
  # library's debug link names.
  install(CODE "
    set(_lib \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${target}>\")
    set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/.debug\")
    set(_dbg \"\${_dir}/$<TARGET_FILE_NAME:${target}>.debug\")
    file(MAKE_DIRECTORY \"\${_dir}\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"$<TARGET_FILE:${target}>\" \"\${_dbg}\"
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --strip-unneeded
      --remove-section=.gnu_debuglink \"\${_lib}\" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" \"--add-gnu-debuglink=\${_dbg}\" \"\${_lib}\"
      COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS \"Stripped: \${_lib} (debug information: \${_dbg})\")")
  install(FILES ${VERITALK_BINARY_ROOT}/include/veritalk/veritalk_version.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veritalk)
  foreach(header IN LISTS VERITALK_PUBLIC_HEADERS)
    get_filename_component(_dir ${header} DIRECTORY)
    install(FILES ${VERITALK_ROOT}/${header}
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veritalk/${_dir})
  endforeach()

  set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Veritalk)
  install(EXPORT VeritalkTargets NAMESPACE Veritalk:: DESTINATION ${_cmake_dir})
  configure_package_config_file(${VERITALK_ROOT}/cmake/VeritalkConfig.cmake.in
    ${VERITALK_BINARY_ROOT}/VeritalkConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
  write_basic_package_version_file(${VERITALK_BINARY_ROOT}/VeritalkConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${VERITALK_BINARY_ROOT}/VeritalkConfig.cmake
    ${VERITALK_BINARY_ROOT}/VeritalkConfigVersion.cmake DESTINATION ${_cmake_dir})

  # The path from lib/pkgconfig back to the prefix, whatever the library folder is called.
  file(RELATIVE_PATH VERITALK_PC_RELATIVE_PREFIX
    /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" VERITALK_PC_RELATIVE_PREFIX "${VERITALK_PC_RELATIVE_PREFIX}")
  configure_file(${VERITALK_ROOT}/cmake/veritalk.pc.in ${VERITALK_BINARY_ROOT}/veritalk.pc @ONLY)
  install(FILES ${VERITALK_BINARY_ROOT}/veritalk.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
