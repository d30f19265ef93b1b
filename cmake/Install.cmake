# The installed tree (`cmake --install`, `make install PREFIX=...`) and the Debian package
# (`make deb`). Programs go to bin/, the provider module to lib/<multiarch>/vaquor/, the files
# that ship with the program to share/vaquor/, and the desktop's own files where the desktop
# looks for them. The programs find the module and the shared files from their own place
# (platform/InstallLayout.h), so the tree can move to any prefix.
include(GNUInstallDirs)

if(CMAKE_LIBRARY_ARCHITECTURE)
    set(VAQUOR_MODULE_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/vaquor)
else()
    set(VAQUOR_MODULE_DIR lib/vaquor)
endif()
set(VAQUOR_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/vaquor)
target_compile_definitions(vq_base_options INTERFACE
    VAQUOR_MODULE_DIR="${VAQUOR_MODULE_DIR}" VAQUOR_SHARE_DIR="${VAQUOR_SHARE_DIR}")

set(vq_programs vaquor vqrun vqreg vaquor-reporter)
install(TARGETS ${vq_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The kernel path's root service: only its system unit starts it.
install(TARGETS vaquor-kpathd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The module is loaded by every process that starts while it is being replaced, so a new
# one is written under a temporary name beside the old and renamed over it: a process sees
# the old file or the new one, never half of one. Read-only for everyone but its owner.
install(CODE "
    set(vq_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VAQUOR_MODULE_DIR}\")
    message(STATUS \"Installing: \${vq_dir}/libvqsp32.so\")
    file(MAKE_DIRECTORY \"\${vq_dir}\")
    file(CHMOD \"\${vq_dir}\" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(REMOVE \"\${vq_dir}/.libvqsp32.so.new\")
    file(COPY_FILE \"$<TARGET_FILE:vqsp32>\" \"\${vq_dir}/.libvqsp32.so.new\")
    file(CHMOD \"\${vq_dir}/.libvqsp32.so.new\" FILE_PERMISSIONS OWNER_READ OWNER_WRITE
         GROUP_READ WORLD_READ)
    file(RENAME \"\${vq_dir}/.libvqsp32.so.new\" \"\${vq_dir}/libvqsp32.so\")
")

set(vq_images ${PROJECT_SOURCE_DIR}/src/ui/images)
set(vq_pack ${PROJECT_SOURCE_DIR}/packaging)
# The program's icon at the sizes the desktop asks for; the shared folder keeps them too.
foreach(size 16 24 32 48 64 128 256)
    if(size EQUAL 16)
        set(file vaquor.png)
    elseif(size EQUAL 32)
        set(file vaquor@2x.png)
    else()
        set(file vaquor-${size}.png)
    endif()
    install(FILES ${vq_images}/${file}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME vaquor.png)
    install(FILES ${vq_images}/${file} DESTINATION ${VAQUOR_SHARE_DIR}/icons
            RENAME vaquor-${size}.png)
endforeach()

if(VAQUOR_WITH_WINDOWS)
    install(FILES ${vq_pack}/vaquor.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${vq_pack}/org.vaquor.Vaquor.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vaquor
        RENAME copyright)
install(FILES ${vq_pack}/man/vaquor.1 ${vq_pack}/man/vqrun.1 ${vq_pack}/man/vqreg.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${vq_pack}/completion/vqrun ${vq_pack}/completion/vqreg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The controller without windows as a service of the user's systemd (machines without a
# desktop): `systemctl --user enable --now vaquor-headless`.
# Written at install time: the unit names the program by the prefix it is installed to.
install(CODE "
    set(vq_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/vaquor-headless.service\")
    message(STATUS \"Installing: \${vq_unit}\")
    file(READ \"${vq_pack}/systemd/vaquor-headless.service.in\" vq_text)
    string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" vq_text \"\${vq_text}\")
    file(WRITE \"\${vq_unit}\" \"\${vq_text}\")
")

# The kernel path's root service as a system unit, written the same way. The package's
# postinst enables it.
set(VAQUOR_KPATH_UNIT vaquor-kpathd.service)
install(CODE "
    set(vq_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${VAQUOR_KPATH_UNIT}\")
    message(STATUS \"Installing: \${vq_unit}\")
    file(READ \"${vq_pack}/systemd/vaquor-kpathd.service.in\" vq_text)
    string(REPLACE \"@SBINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\" vq_text \"\${vq_text}\")
    file(WRITE \"\${vq_unit}\" \"\${vq_text}\")
")

# The Debian package. Its dependencies come from the libraries the programs link
# (dpkg-shlibdeps); its maintainer scripts enable and start the kernel path's service, stop
# it and take our line out of the machine's preload list before the programs go, and take
# the machine's catalog away with the package.
set(VAQUOR_PACKAGE_MODULE /usr/${VAQUOR_MODULE_DIR}/libvqsp32.so)
# The one way the scripts take our line out of the preload list, in each script that does.
file(READ ${vq_pack}/debian/remove-preload.sh VAQUOR_REMOVE_PRELOAD)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vq_pack}/debian/remove-preload.sh)
foreach(script postinst prerm postrm)
    configure_file(${vq_pack}/debian/${script}.in ${PROJECT_BINARY_DIR}/packaging/debian/${script}
                   @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                   GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vaquor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vaquor")
set(CPACK_PACKAGE_CONTACT "Vaquor developers <dev@vaquor.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "watch, limit, prioritise and permit the network traffic of every application")
set(CPACK_PACKAGE_DESCRIPTION
    "Vaquor sits in the system tray and shows, live, which programs use the network and how
fast. It caps the upload or download rate of single programs, lets important programs go
first when the line is full, and decides which programs may reach the local network, this
computer or the Internet. A small provider module, loaded into the programs, asks the tray
program before each TCP connection and each transfer.")
# Installed into a staging root below DESTDIR with the prefix /usr, so the paths written at
# install time are those of the machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://vaquor.org)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/debian/postinst ${PROJECT_BINARY_DIR}/packaging/debian/prerm
    ${PROJECT_BINARY_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/package)
include(CPack)
