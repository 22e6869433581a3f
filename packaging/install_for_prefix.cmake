# Run by `cmake --install` and by CPack for the files whose content or place depends on the
# install prefix, which is known only now (`--prefix`, CPack's /usr), not when the build was
# configured. Set by the caller: QBR_SOURCE (packaging/), QBR_STAGE (a build folder), QBR_BINDIR
# and QBR_DATADIR (relative to the prefix).
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)

# The user unit, with ExecStart naming qbr-driver where this install puts it. Under lib/ whatever
# the distribution's libdir: systemd looks in /usr/lib/systemd/user and /usr/local/lib/systemd/user,
# never in a multiarch folder.
set(QBR_DRIVER_EXEC "${prefix}/${QBR_BINDIR}/qbr-driver")
set(QBR_UNIT_DOCUMENTATION "Documentation=man:qbr-driver(1)")
configure_file("${QBR_SOURCE}/com.qbr.driver.service.in" "${QBR_STAGE}/com.qbr.driver.service" @ONLY)
file(INSTALL "${QBR_STAGE}/com.qbr.driver.service" DESTINATION "${prefix}/lib/systemd/user")

# zsh completion: Debian's zsh reads the distribution's completions from vendor-completions and
# the local administrator's from /usr/local/share/zsh/site-functions.
if(prefix STREQUAL "/usr")
    set(zsh_dir "${prefix}/${QBR_DATADIR}/zsh/vendor-completions")
else()
    set(zsh_dir "${prefix}/${QBR_DATADIR}/zsh/site-functions")
endif()
file(INSTALL "${QBR_SOURCE}/completions/_qbr-driver" DESTINATION "${zsh_dir}")
