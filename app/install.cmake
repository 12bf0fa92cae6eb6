# Installation: the programs in a folder of their own, PREFIX/lib/varnok, where the window finds
# the node next to itself; links to them in PREFIX/bin; the menu entry and the icons. The window
# keeps its saved state (gui_save) and the node it starts keeps its data beside the programs
# when the user may write there, else in ~/.local/share/varnok. Every file and link is listed
# in install_manifest.txt, which `make uninstall` reads.
include(GNUInstallDirs)

set(VARNOK_PROGRAM_DIR ${CMAKE_INSTALL_LIBDIR}/varnok)
set(VARNOK_INSTALLED)
foreach(prog IN ITEMS varnok_app varnok varnok_app_headless)
    if(TARGET ${prog})
        list(APPEND VARNOK_INSTALLED ${prog})
    endif()
endforeach()
install(TARGETS ${VARNOK_INSTALLED} RUNTIME DESTINATION ${VARNOK_PROGRAM_DIR})

# Links made at install time, so that a prefix given to `cmake --install --prefix` counts.
foreach(prog IN LISTS VARNOK_INSTALLED)
    install(CODE "
        set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        file(MAKE_DIRECTORY \"\${bin}\")
        file(RELATIVE_PATH target \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\"
             \"\${CMAKE_INSTALL_PREFIX}/${VARNOK_PROGRAM_DIR}/${prog}\")
        message(STATUS \"Installing: \${bin}/${prog} -> \${target}\")
        file(REMOVE \"\${bin}/${prog}\")
        file(CREATE_LINK \"\${target}\" \"\${bin}/${prog}\" SYMBOLIC)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${bin}/${prog}\")
    ")
endforeach()

set(VARNOK_DESKTOP_IN ${CMAKE_SOURCE_DIR}/app/packaging/varnok.desktop.in)
set(VARNOK_DESKTOP_OUT ${CMAKE_BINARY_DIR}/packaging/varnok.desktop)
install(CODE "
    set(VARNOK_APP_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/varnok_app\")
    configure_file(\"${VARNOK_DESKTOP_IN}\" \"${VARNOK_DESKTOP_OUT}\" @ONLY)
    file(INSTALL \"${VARNOK_DESKTOP_OUT}\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
")

set(VARNOK_ICONS ${CMAKE_SOURCE_DIR}/app/web/config/icons)
foreach(pair IN ITEMS 32x32.png:32x32 128x128.png:128x128 128x128@2x.png:256x256)
    string(REPLACE ":" ";" parts ${pair})
    list(GET parts 0 file)
    list(GET parts 1 size)
    install(FILES ${VARNOK_ICONS}/${file}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME varnok.png)
endforeach()
