# What an installation holds beside the programs, and the Debian package made of it.
#
# `cmake --install` puts, under the install prefix (default /usr):
#   lib/kelvora/trevune/quorilanePrinting/trevune-print-redir-client    (client/)
#   lib/kelvora/trevune/krtService/libprkrtplugin.so                   (plugin/)
#   bin/mardovex                                                        (tools/mardovex/)
#   share/man/man1/trevune-print-redir-client.1.gz, mardovex.1.gz      (docs/*.1.in)
#   share/doc/trevune-print-redirection/copyright                       (packaging/)
# and <sysconfdir>/kelvora/config (/etc/kelvora/config under /usr), the sample settings
# file with every line commented out. The package marks it as a conffile, so a user's
# edits survive upgrades.
#
# The package: `cpack -G DEB` in a configured and built tree (scripts/package.sh does all
# of it). Depends are computed from the linked libraries by dpkg-shlibdeps (libcups2,
# libprotobuf, zlib1g, libuuid1, the C and C++ runtimes) plus cups-bsd for lpr; cups-filters
# is recommended for PDF jobs.

# Man pages: the version and the install locations filled in, compressed as Debian wants
# them (gzip -9n: no name or time stamp inside).
find_program(PR_GZIP gzip REQUIRED)
set(pr_man_outputs "")
foreach(page trevune-print-redir-client.1 mardovex.1)
  configure_file(${CMAKE_SOURCE_DIR}/docs/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${PR_GZIP} -9nkf ${CMAKE_BINARY_DIR}/man/${page}
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page}
    COMMENT "Compressing the man page ${page}"
    VERBATIM)
  list(APPEND pr_man_outputs ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${pr_man_outputs})
install(FILES ${pr_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/config DESTINATION ${PR_INSTALL_SYSCONF_CONFIG_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${PR_INSTALL_DOC_DIR})

# dpkg marks these as configuration files: kept on upgrade when the user changed them.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${PR_FULL_SYSCONF_CONFIG_FILE}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PR_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Trevune")
set(CPACK_PACKAGE_CONTACT "Trevune print redirection team <print-redirection@trevune.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "local CUPS printers inside a remote desktop session (client side)")
# The first line of the control file's description is the summary; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"The channel plugin libprkrtplugin.so, loaded by the remote desktop client, starts
trevune-print-redir-client, which describes the user's local CUPS printers to the
remote session and prints the jobs it receives on them through lpr. mardovex prints
the PPD of a local queue for the client.")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups-bsd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-filters")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package installs where this tree was configured to install, so the paths the
# programs were built with are the paths the package puts them at.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
