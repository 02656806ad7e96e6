# Runs at install time: the units get the service's path under the prefix being installed to.
# ondavel@NAME.service is the same service inside the network namespace /run/netns/NAME.
set(ONDAVEL_SBIN "${CMAKE_INSTALL_PREFIX}/${ONDAVEL_SBINDIR}")
set(units)
foreach(unit ondavel.service ondavel@.service)
  if(unit STREQUAL "ondavel.service")
    set(ONDAVEL_DESCRIPTION "ondavel: every port of the QEMU guest through port 49199")
    set(ONDAVEL_NETNS "")
    set(ONDAVEL_ENVIRONMENT "EnvironmentFile=-/etc/default/ondavel")
  else()
    set(ONDAVEL_DESCRIPTION "ondavel in network namespace %i")
    set(ONDAVEL_NETNS "NetworkNamespacePath=/run/netns/%i\n")
    set(ONDAVEL_ENVIRONMENT "EnvironmentFile=-/etc/default/ondavel\nEnvironmentFile=-/etc/default/ondavel-%i")
  endif()
  configure_file("${ONDAVEL_UNIT_SOURCES}/ondavel.service.in" "${ONDAVEL_UNIT_STAGING}/${unit}" @ONLY)
  list(APPEND units "${ONDAVEL_UNIT_STAGING}/${unit}")
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES ${units})

# The environment file the units read, every setting commented out: /etc/default for the /usr
# prefix (the package, where it is a conffile), else under the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ONDAVEL_DEFAULT_DIR "/etc/default")
else()
  set(ONDAVEL_DEFAULT_DIR "${CMAKE_INSTALL_PREFIX}/etc/default")
endif()
file(INSTALL DESTINATION "${ONDAVEL_DEFAULT_DIR}" TYPE FILE RENAME ondavel FILES "${ONDAVEL_UNIT_SOURCES}/ondavel.default")
