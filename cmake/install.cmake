# Installation to FHS paths, the man pages and their check, and the Debian
# packages (cpack -G DEB): every file belongs to the component "runtime"
# (package ovekagent) or "dev" (package libovekmanager-dev, the manager
# library for other programs).
#
# A program is one line: ovek_program(TARGET DESTINATION SECTION) installs
# TARGET into DESTINATION (bin or sbin) and man/TARGET.SECTION as its man
# page, and registers that page's check with CTest. A page
# man/TARGET.SECTION.in is built instead: its line @COMMANDS@ becomes what
# "TARGET __man-commands" prints. A program whose target does not exist in
# this tree is skipped.
include(GNUInstallDirs)

# ovek_gzip(IN OUT TARGET): OUT is IN compressed the way Debian wants it
# (best compression, no name or time stamp), built by TARGET with ALL.
function(ovek_gzip in out target)
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${in} ${out}
    DEPENDS ${in}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()

function(ovek_program target destination section)
  if(NOT TARGET ${target})
    return()
  endif()
  if(destination STREQUAL "sbin")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)
  else()
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
  set(page ${CMAKE_SOURCE_DIR}/man/${target}.${section})
  if(EXISTS ${page}.in AND NOT CMAKE_CROSSCOMPILING)
    # The page's command list comes from the program's own table.
    set(out ${CMAKE_BINARY_DIR}/man/${target}.${section})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DIN=${page}.in -DOUT=${out}
              -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
      DEPENDS ${target} ${page}.in ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
      VERBATIM)
    add_custom_target(man_${target} ALL DEPENDS ${out})
    set(page ${out})
  endif()
  if(EXISTS ${page} OR TARGET man_${target})
    # Installed compressed, as Debian keeps man pages.
    set(gz ${CMAKE_BINARY_DIR}/man/${target}.${section}.gz)
    ovek_gzip(${page} ${gz} man_gz_${target})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT runtime)
    # man prints its formatter's warnings on stderr: any is a failure.
    add_test(NAME man.${target}.${section}
             COMMAND sh -c "w=$(MANWIDTH=80 man --warnings -E UTF-8 -l \"$1\" 2>&1 >/dev/null) && [ -z \"$w\" ] || { echo \"$w\"; exit 1; }"
                     sh ${page})
  else()
    message(WARNING "no man page man/${target}.${section}")
  endif()
endfunction()

ovek_program(ovekagent sbin 8)
ovek_program(ovekctl bin 1)
ovek_program(ovekfw bin 1)
ovek_program(ovekweb bin 1)
if(TARGET ovekweb)
  # Beside the program, where it looks for them first.
  install(DIRECTORY web/pages/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ovekagent/web COMPONENT runtime)
endif()

# The manager library for other programs: one archive of the client and its
# record layer, its headers under include/ovekagent, and a pkg-config file.
if(TARGET ovek_manager)
  add_library(ovekmanager STATIC $<TARGET_OBJECTS:ovek_manager> $<TARGET_OBJECTS:ovek_record>)
  set_target_properties(ovekmanager PROPERTIES LINKER_LANGUAGE CXX)
  install(TARGETS ovekmanager ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  # The installed archive carries no debug information (the build tree's does).
  # Without debug information, and without the link-time optimiser's copy of
  # the code (the lean build's objects carry both): a user's ordinary link
  # takes the plain code.
  install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --strip-debug --remove-section=.gnu.lto_*
                --remove-section=.gnu.debuglto_*
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libovekmanager.a\")"
          COMPONENT dev)
  install(FILES manager/address.h manager/files.h manager/network.h manager/responder.h manager/result.h
                manager/session.h manager/transfer.h manager/wire.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovekagent/manager COMPONENT dev)
  # The prefix is found from where the file lies, so the package and any
  # staged copy (DESTDIR, dpkg -x) point at themselves.
  file(RELATIVE_PATH OVEK_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" OVEK_PC_PREFIX "${OVEK_PC_PREFIX}")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/ovekmanager.pc.in ${CMAKE_BINARY_DIR}/ovekmanager.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/ovekmanager.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endif()

install(FILES packaging/ovekctl.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME ovekctl COMPONENT runtime)
install(FILES packaging/ovekagent.service DESTINATION lib/systemd/system COMPONENT runtime)

# The docs keep the checkout's layout, so that every link of the README leads
# to a file beside it; README.Debian lies where Debian looks for it, and the
# README's packaging/README.Debian is a link to it.
install(FILES README.md packaging/README.Debian DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES docs/configuration-store.md docs/device.md docs/firmware.md docs/ovekweb.md docs/rollout.md docs/simulated-device.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT runtime)
install(FILES bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench COMPONENT runtime)
foreach(bench files firmware gateway login rollout soak)
  install(FILES bench/${bench}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench/${bench} COMPONENT runtime)
endforeach()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ../README.Debian ${CMAKE_BINARY_DIR}/packaging/README.Debian SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/README.Debian DESTINATION ${CMAKE_INSTALL_DOCDIR}/packaging
        COMPONENT runtime)
# Each package's copyright (machine-readable) and changelog.
ovek_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz changelog_gz)
foreach(package_doc ovekagent:runtime libovekmanager-dev:dev)
  string(REPLACE ":" ";" package_doc ${package_doc})
  list(GET package_doc 0 package)
  list(GET package_doc 1 component)
  install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The Debian packages. The service runs the agent on a device root of its
# own (its state directory), so a gateway host is never reconfigured.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_PACKAGE_NAME ovekagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(OVEK_PACKAGE_CONTACT "OvekAgent developers <ovekagent@example.org>" CACHE STRING
    "Maintainer of the Debian packages (name <address>)")
set(CPACK_PACKAGE_CONTACT "${OVEK_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ovekagent)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "management agent for serial-device servers, and its manager ovekctl
ovekagent is the management agent of embedded Linux serial-device servers;
on a gateway host it relays managers to devices. ovekctl manages an agent
from the command line, ovekweb a gateway's devices from a browser, and ovekfw
packs and inspects firmware images.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.36), libssl3 (>= 3.0), libcrypt1, libiniparser1, libstdc++6 (>= 12), libsqlite3-0")
if(TARGET ovekweb)
  # ovekweb's HTTP server (it brings zlib and brotli).
  string(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ", libcpp-httplib0.11")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libovekmanager-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library of OvekAgent (static library and headers)
The manager library speaks the whole protocol of the OvekAgent management
agent (key agreement, record layer, login and every command) for programs
that manage serial-device servers: a static library, its headers and a
pkg-config file (ovekmanager).")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev (>= 3.0), libsqlite3-dev")
include(CPack)

# Builds the packages, checks them with lintian and unpacked in a scratch root.
if(NOT CMAKE_CROSSCOMPILING AND NOT OVEK_SANITIZE)
  add_test(NAME packaging.deb COMMAND sh ${CMAKE_SOURCE_DIR}/tests/packaging/deb_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging.deb PROPERTIES TIMEOUT 300 LABELS packaging)
endif()
