# Installation: the programs in a folder of their own, PREFIX/lib/varnok, where the window finds
# the node next to itself; links to them in PREFIX/bin; the menu entry and the icons. The window
# keeps its saved state (gui_save) and the node it starts keeps its data beside the programs
# when the user may write there, else in ~/.local/share/varnok. Every file and link is listed
# in install_manifest.txt and every folder the installation made in install_dirs.txt, both in
# the build folder, which `make uninstall` reads. The programs are installed stripped.
include(GNUInstallDirs)

set(VARNOK_PROGRAM_DIR ${CMAKE_INSTALL_LIBDIR}/varnok)
# Each icon file and the hicolor size it is installed as.
set(VARNOK_ICON_FILES 32x32.png:32x32 128x128.png:128x128 128x128@2x.png:256x256)
set(VARNOK_INSTALL_DIRS ${VARNOK_PROGRAM_DIR} ${CMAKE_INSTALL_BINDIR}
    ${CMAKE_INSTALL_DATADIR}/applications)
foreach(pair IN LISTS VARNOK_ICON_FILES)
    string(REGEX REPLACE "^.*:" "" size ${pair})
    list(APPEND VARNOK_INSTALL_DIRS ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
endforeach()

# Before anything is put: the folders missing on the way to each destination, added to those
# an earlier installation from this tree recorded that are still there. The build tree's programs keep their
# symbols for backtraces; the installed ones need none (the node is about a ninth of its size).
set(VARNOK_MADE_DIRS ${CMAKE_BINARY_DIR}/install_dirs.txt)
install(CODE "
    set(CMAKE_INSTALL_DO_STRIP TRUE)
    set(made)
    if(EXISTS \"${VARNOK_MADE_DIRS}\")
        file(STRINGS \"${VARNOK_MADE_DIRS}\" earlier)
        foreach(d IN LISTS earlier)
            if(IS_DIRECTORY \"\${d}\")
                list(APPEND made \"\${d}\")
            endif()
        endforeach()
    endif()
    foreach(dir IN ITEMS ${VARNOK_INSTALL_DIRS})
        cmake_path(SET d NORMALIZE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dir}\")
        cmake_path(ABSOLUTE_PATH d NORMALIZE)
        while(NOT EXISTS \"\${d}\")
            list(APPEND made \"\${d}\")
            cmake_path(GET d PARENT_PATH d)
        endwhile()
    endforeach()
    list(REMOVE_DUPLICATES made)
    list(JOIN made \"\\n\" text)
    file(WRITE \"${VARNOK_MADE_DIRS}\" \"\${text}\\n\")
")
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
foreach(pair IN LISTS VARNOK_ICON_FILES)
    string(REPLACE ":" ";" parts ${pair})
    list(GET parts 0 file)
    list(GET parts 1 size)
    install(FILES ${VARNOK_ICONS}/${file}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME varnok.png)
endforeach()
