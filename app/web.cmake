# The web interface, its embedded asset table and the web tests.
#
# Build (every build tree does it on its own; the source folder is shared):
#   app/web/node_modules  `npm ci`, only when missing or older than package-lock.json, so a build
#                         works offline after the first install (app/tools/web-build.sh)
#   <build>/web/dist      `npm run build` (the built page: index.html, _app/, fonts/, ...)
#   <build>/web/gen       varnok_asset_pack (app/tools/asset_pack.cpp) compresses every file of
#                         dist into blobs pulled in by .incbin and writes the table; both are
#                         compiled into varnok_app_lib (embedded_assets(), embedded_blob())
#
# Tests (CTest, labels "web"):
#   web_unit                 `node --test` on every folder app/web/test/unit-*/ (found at
#                            configure time; a new folder needs a re-run of cmake)
#   web_browser_<name>       one per app/web/test/browser/<name>.mjs, run as `node <name>.mjs`
#                            in app/web/test/browser; exit status 0 is a pass. Environment:
#       VARNOK_BUILD_DIR     the build folder (varnok_app_serve, fake_varnok_node, ...)
#       VARNOK_WEB_DIST      the built page folder
#       VARNOK_APP_SERVE     varnok_app_serve: `varnok_app_serve [--no-shell] [--port N]` prints
#                            "listening on http://127.0.0.1:PORT/" once ready; --no-shell serves
#                            the page without the bridge script (tests that inject a fake
#                            window.__varnokShell with page.addInitScript)
#       VARNOK_FAKE_NODE     the fake node program (for node_start's `exe`)
#       VARNOK_CHROMIUM      /usr/lib/chromium/chromium
#     app/web/test/browser/helpers/ holds shared helpers (not tests).

set(WEB_DIR ${CMAKE_SOURCE_DIR}/app/web)
set(WEB_OUT ${CMAKE_BINARY_DIR}/web)
set(WEB_DIST ${WEB_OUT}/dist)
set(WEB_GEN ${WEB_OUT}/gen)
string(MD5 WEB_TREE_ID ${CMAKE_BINARY_DIR})
string(SUBSTRING ${WEB_TREE_ID} 0 10 WEB_TREE_ID)
set(WEB_KIT_DIR .svelte-kit/tree-${WEB_TREE_ID})
set(WEB_SCRIPT ${CMAKE_SOURCE_DIR}/app/tools/web-build.sh)

find_program(NPM_PROGRAM npm REQUIRED)
find_program(NODE_PROGRAM node REQUIRED)

set(WEB_INSTALLED ${WEB_DIR}/node_modules/.varnok-installed)
add_custom_command(
    OUTPUT ${WEB_INSTALLED}
    COMMAND sh ${WEB_SCRIPT} install ${WEB_DIR}
    DEPENDS ${WEB_DIR}/package-lock.json
    COMMENT "Installing the web project's packages"
    VERBATIM)

file(GLOB_RECURSE WEB_SOURCES CONFIGURE_DEPENDS
    ${WEB_DIR}/src/* ${WEB_DIR}/static/*)
set(WEB_STAMP ${WEB_OUT}/dist.stamp)
add_custom_command(
    OUTPUT ${WEB_STAMP}
    COMMAND sh ${WEB_SCRIPT} build ${WEB_DIR} ${WEB_DIST} ${WEB_KIT_DIR} ${WEB_STAMP}
    DEPENDS ${WEB_INSTALLED} ${WEB_SOURCES} ${WEB_DIR}/svelte.config.js ${WEB_DIR}/vite.config.js
    COMMENT "Building the web interface"
    VERBATIM)

add_executable(varnok_asset_pack ${CMAKE_SOURCE_DIR}/app/tools/asset_pack.cpp)
target_link_libraries(varnok_asset_pack PRIVATE varnok_node_lib PkgConfig::BROTLI)

set(WEB_CONFIG ${WEB_DIR}/config/varnok.conf.json)
set(WEB_WINDOW_ICON ${WEB_DIR}/config/icons/icon-16.rgba)
add_custom_command(
    OUTPUT ${WEB_GEN}/assets_table.cpp ${WEB_GEN}/assets_blobs.S
    COMMAND varnok_asset_pack ${WEB_DIST} ${WEB_GEN}
        config=${WEB_CONFIG} window_icon=${WEB_WINDOW_ICON}
    DEPENDS ${WEB_STAMP} varnok_asset_pack ${WEB_CONFIG} ${WEB_WINDOW_ICON}
    COMMENT "Packing the web interface's assets"
    VERBATIM)

enable_language(ASM)
set_source_files_properties(${WEB_GEN}/assets_blobs.S PROPERTIES
    OBJECT_DEPENDS ${WEB_GEN}/assets_table.cpp)
target_sources(varnok_app_lib PRIVATE ${WEB_GEN}/assets_table.cpp ${WEB_GEN}/assets_blobs.S)

# --- web tests ---
file(GLOB WEB_UNIT_ENTRIES LIST_DIRECTORIES true CONFIGURE_DEPENDS ${WEB_DIR}/test/unit-*)
set(WEB_UNIT_DIRS)
foreach(entry ${WEB_UNIT_ENTRIES})
    if(IS_DIRECTORY ${entry})
        list(APPEND WEB_UNIT_DIRS ${entry})
    endif()
endforeach()
add_test(NAME web_unit COMMAND ${NODE_PROGRAM} --test ${WEB_UNIT_DIRS}
    WORKING_DIRECTORY ${WEB_DIR})
set_tests_properties(web_unit PROPERTIES LABELS web)
varnok_test_timeout(web_unit ${VARNOK_UNIT_TIMEOUT})

file(GLOB WEB_BROWSER_TESTS CONFIGURE_DEPENDS ${WEB_DIR}/test/browser/*.mjs)
foreach(script ${WEB_BROWSER_TESTS})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME web_browser_${name} COMMAND ${NODE_PROGRAM} ${script}
        WORKING_DIRECTORY ${WEB_DIR}/test/browser)
    set_tests_properties(web_browser_${name} PROPERTIES LABELS web TIMEOUT 600 ENVIRONMENT
        "VARNOK_BUILD_DIR=${CMAKE_BINARY_DIR};VARNOK_WEB_DIST=${WEB_DIST};VARNOK_APP_SERVE=${CMAKE_BINARY_DIR}/varnok_app_serve;VARNOK_FAKE_NODE=${CMAKE_BINARY_DIR}/fake_varnok_node;VARNOK_CHROMIUM=/usr/lib/chromium/chromium")
endforeach()
