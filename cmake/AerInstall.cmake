# Installation (`make install`: PREFIX and DESTDIR) and the Debian package (`make package`).
#
# Layout under the prefix:
#   bin/                     the programs a user runs (AER_USER_PROGRAMS)
#   lib/aerlo/               every other program (the service, the setup tools), the shared
#                            libraries and the driver images; `aersys install` copies from here
#                            (platform/sysroot: kInstalledLibSubdir)
#   lib/systemd/system/      aersys.service
#   lib/aerlo/help/          the manager's help pages
#   share/man/man1, man8/    the manual pages of man/
#   share/applications/, share/icons/hicolor/scalable/apps/   the manager's desktop entry, icon
#
# Nothing holds the prefix: run paths are relative ($ORIGIN), so the same files work under any
# prefix and under DESTDIR. The copies `aersys install` makes in a root find the libraries through
# the root's link `lib` -> lib/aerlo, which is why the images and the private programs also carry
# the run path from their place in a root ($ORIGIN/../../../lib from Windows/System32/drivers,
# $ORIGIN/../lib from Program).
#
# Targets are found by walking the units of the tree (tests, benchmarks and fuzz targets
# excluded): a new shared library, driver image, service or setup tool is installed without a line
# here; a new program for users adds its name to AER_USER_PROGRAMS, and its manual page is a file
# in man/.

set(AER_USER_PROGRAMS aersys aerreg aersc aermode aerlosim aerloid aerdrvmgr)
set(AER_PKGLIBDIR lib/aerlo)
set(AER_UNITDIR lib/systemd/system)

function(aer_unit_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    aer_unit_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

set(aer_installed_units ${AER_UNITS})
list(REMOVE_ITEM aer_installed_units tests bench fuzz)
foreach(unit IN LISTS aer_installed_units)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${unit}/CMakeLists.txt)
    continue()
  endif()
  aer_unit_targets(${PROJECT_SOURCE_DIR}/${unit} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN")
      install(TARGETS ${target} LIBRARY DESTINATION ${AER_PKGLIBDIR})
    elseif(type STREQUAL "MODULE_LIBRARY")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN;\$ORIGIN/../../../lib")
      install(TARGETS ${target} LIBRARY DESTINATION ${AER_PKGLIBDIR})
    elseif(type STREQUAL "EXECUTABLE" AND target IN_LIST AER_USER_PROGRAMS)
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/../${AER_PKGLIBDIR}")
      install(TARGETS ${target} RUNTIME DESTINATION bin)
    elseif(type STREQUAL "EXECUTABLE")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN;\$ORIGIN/../lib")
      install(TARGETS ${target} RUNTIME DESTINATION ${AER_PKGLIBDIR})
    endif()
  endforeach()
endforeach()

# The unit names the installed aersys; the prefix is known only when installing (cpack installs
# into /usr whatever the build was configured with).
install(CODE "
  set(AER_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/aersys.service.in\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${AER_UNITDIR}/aersys.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${AER_UNITDIR}/aersys.service\")
")

# The manager's help pages go with the private programs (`aersys install` copies them into a
# root's Program/help); its desktop entry and icon go where desktops look for them.
file(GLOB aer_help_pages ${PROJECT_SOURCE_DIR}/help/*.htm)
install(FILES ${aer_help_pages} DESTINATION ${AER_PKGLIBDIR}/help)
install(FILES ${PROJECT_SOURCE_DIR}/manager/aerdrvmgr.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/manager/icons/aerdrvmgr.svg DESTINATION share/icons/hicolor/scalable/apps)

file(GLOB aer_man_pages ${PROJECT_SOURCE_DIR}/man/*.[18])
foreach(page IN LISTS aer_man_pages)
  get_filename_component(section ${page} LAST_EXT)
  string(SUBSTRING ${section} 1 1 section)
  install(FILES ${page} DESTINATION share/man/man${section})
endforeach()

include(cmake/AerPackage.cmake)
