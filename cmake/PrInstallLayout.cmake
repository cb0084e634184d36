# Where the deliverables are installed, and the generated header that tells the programs.
#
# The client and plugin directories are fixed below the prefix ("lib", not the multiarch
# CMAKE_INSTALL_LIBDIR: the host looks in <prefix>/lib/kelvora/...); mardovex goes to the
# binary directory, which is on every user's command search path under /usr; the system
# config files are <prefix>/lib/kelvora/config and <sysconfdir>/kelvora/config (with the
# prefix /usr, GNUInstallDirs makes the latter /etc/kelvora/config).

set(PR_INSTALL_CLIENT_DIR "lib/kelvora/trevune/quorilanePrinting" CACHE STRING
  "Directory of trevune-print-redir-client, relative to the install prefix")
set(PR_INSTALL_PLUGIN_DIR "lib/kelvora/trevune/krtService" CACHE STRING
  "Directory of libprkrtplugin.so, relative to the install prefix")
set(PR_INSTALL_LIB_CONFIG_DIR "lib/kelvora")
# Absolute: under the prefix /usr, GNUInstallDirs puts the configuration in /etc.
set(PR_INSTALL_SYSCONF_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kelvora")
# Debian's name for the package and its documentation directory.
set(PR_PACKAGE_NAME "trevune-print-redirection")
set(PR_INSTALL_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${PR_PACKAGE_NAME}")

# pr_full_install_path(OUT DIR): DIR as an absolute path under the install prefix.
function(pr_full_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

pr_full_install_path(PR_FULL_CLIENT_DIR "${PR_INSTALL_CLIENT_DIR}")
pr_full_install_path(PR_FULL_PLUGIN_DIR "${PR_INSTALL_PLUGIN_DIR}")
pr_full_install_path(PR_FULL_LIB_CONFIG_DIR "${PR_INSTALL_LIB_CONFIG_DIR}")
set(PR_FULL_LIB_CONFIG_FILE "${PR_FULL_LIB_CONFIG_DIR}/config")
set(PR_FULL_SYSCONF_CONFIG_FILE "${PR_INSTALL_SYSCONF_CONFIG_DIR}/config")
set(PR_FULL_HELPER_PROGRAM "${CMAKE_INSTALL_FULL_BINDIR}/mardovex")

configure_file(${CMAKE_CURRENT_LIST_DIR}/install_layout.h.in
  ${CMAKE_BINARY_DIR}/generated/install_layout.h @ONLY)
