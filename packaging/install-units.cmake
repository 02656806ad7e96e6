# Runs at install time: the units get the service's path under the prefix being installed to.
# ondavel@NAME.service is the same service inside the network namespace /run/netns/NAME;
# ondavel-libvirt@DOMAIN.service the one beside the libvirt domain DOMAIN.
set(ONDAVEL_SBIN "${CMAKE_INSTALL_PREFIX}/${ONDAVEL_SBINDIR}")
set(units)
foreach(unit ondavel.service ondavel@.service ondavel-libvirt@.service)
  set(ONDAVEL_AFTER "")
  set(ONDAVEL_NETNS "")
  set(ONDAVEL_USERS "PrivateUsers=yes\n")
  if(unit STREQUAL "ondavel.service")
    set(ONDAVEL_DESCRIPTION "ondavel: every port of the QEMU guest through port 49199")
    set(ONDAVEL_ENVIRONMENT "EnvironmentFile=-/etc/default/ondavel")
  elseif(unit STREQUAL "ondavel@.service")
    set(ONDAVEL_DESCRIPTION "ondavel in network namespace %i")
    set(ONDAVEL_NETNS "NetworkNamespacePath=/run/netns/%i\n")
    set(ONDAVEL_ENVIRONMENT "EnvironmentFile=-/etc/default/ondavel\nEnvironmentFile=-/etc/default/ondavel-%i")
  else()
    # After libvirt's daemons when both start, never pulling them in: the service asks its monitor
    # only when a client comes.
    set(ONDAVEL_DESCRIPTION "ondavel beside the libvirt domain %I")
    set(ONDAVEL_AFTER " libvirtd.service virtqemud.service")
    # The dynamic user is not root, for whom libvirt's default would be qemu:///session. %I: the
    # domain's own name when the instance was written with systemd-escape.
    set(ONDAVEL_ENVIRONMENT "Environment=LIBVIRT_DEFAULT_URI=qemu:///system\nEnvironment=ONDAVEL_LIBVIRT_DOMAIN=%I\n\
EnvironmentFile=-/etc/default/ondavel-libvirt\nEnvironmentFile=-/etc/default/ondavel-libvirt-%i")
    set(ONDAVEL_USERS "# libvirt's socket is for the group libvirt (mode 0770 on Debian): the service joins the group,\n\
# which a user namespace would undo (the group would map to nobody there).\n\
SupplementaryGroups=libvirt\nPrivateUsers=no\n")
  endif()
  configure_file("${ONDAVEL_UNIT_SOURCES}/ondavel.service.in" "${ONDAVEL_UNIT_STAGING}/${unit}" @ONLY)
  list(APPEND units "${ONDAVEL_UNIT_STAGING}/${unit}")
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES ${units})

# The environment files the units read, every setting commented out: /etc/default for the /usr
# prefix (the package, where it is a conffile), else under the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ONDAVEL_DEFAULT_DIR "/etc/default")
else()
  set(ONDAVEL_DEFAULT_DIR "${CMAKE_INSTALL_PREFIX}/etc/default")
endif()
file(INSTALL DESTINATION "${ONDAVEL_DEFAULT_DIR}" TYPE FILE RENAME ondavel FILES "${ONDAVEL_UNIT_SOURCES}/ondavel.default")
file(INSTALL DESTINATION "${ONDAVEL_DEFAULT_DIR}" TYPE FILE RENAME ondavel-libvirt
     FILES "${ONDAVEL_UNIT_SOURCES}/ondavel-libvirt.default")
