# Consensus lock: embeds the text of the consensus modules into varnok_node_lib and builds
# varnok_lock_tool, which prints the lock id (scripts/update-consensus-lock.sh uses it).
#
# Each module contributes one entry named "node/src/<module>": its files under node/src
# (<module>.h, <module>.cpp and everything below a folder <module>/), headers first, then
# sources, each group sorted by path, concatenated byte for byte. A module without files
# contributes an empty text.
#
# Run with -P, the same file generates the C++ file from the manifest written at configure
# time (MANIFEST, OUT).

if(CMAKE_SCRIPT_MODE_FILE)
    file(STRINGS ${MANIFEST} entries)
    set(out "// Generated from the consensus modules by cmake/consensus_lock.cmake.\n")
    string(APPEND out "#include \"consensus_lock.h\"\n\nnamespace varnok {\n\n")
    string(APPEND out "const std::array<ConsensusSource, CONSENSUS_MODULE_COUNT> CONSENSUS_SOURCES = {{\n")
    foreach(entry ${entries})
        string(REPLACE "|" ";" fields "${entry}")
        list(POP_FRONT fields name)
        set(hex "")
        foreach(f ${fields})
            file(READ ${f} part HEX)
            string(APPEND hex "${part}")
        endforeach()
        string(LENGTH "${hex}" hex_len)
        math(EXPR size "${hex_len} / 2")
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
        # Break the literal every 32 bytes.
        string(REPEAT "\\\\x[0-9a-f][0-9a-f]" 32 line_pattern)
        string(REGEX REPLACE "(${line_pattern})" "\\1\"\n        \"" escaped "${escaped}")
        string(APPEND out "    ConsensusSource{\"${name}\", std::string_view(\"${escaped}\", ${size})},\n")
    endforeach()
    string(APPEND out "}};\n\n}  // namespace varnok\n")
    file(WRITE ${OUT}.tmp "${out}")
    file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
    file(REMOVE ${OUT}.tmp)
    return()
endif()

option(ignore_consensus_lock
    "Build without the consensus-lock comparisons (local development only)" OFF)
if(ignore_consensus_lock)
    target_compile_definitions(varnok_node_lib PUBLIC VARNOK_IGNORE_CONSENSUS_LOCK)
endif()

# `state` is the consensus state alone (accounts and channels); the pending pool lives in
# pool/, outside the lock, so that tuning it leaves the network identity as it is.
set(VARNOK_CONSENSUS_MODULES
    params emission pow chain timedata state block tx merkle sig canonical wire types)

set(_lock_src ${CMAKE_SOURCE_DIR}/node/src)
set(_lock_manifest "")
set(_lock_files "")
foreach(m ${VARNOK_CONSENSUS_MODULES})
    set(_module_files "")
    foreach(ext h cpp)
        # "[.]" keeps the pattern a glob, so a file that appears later triggers a reconfigure.
        file(GLOB _top CONFIGURE_DEPENDS RELATIVE ${_lock_src} ${_lock_src}/${m}[.]${ext})
        file(GLOB_RECURSE _nested CONFIGURE_DEPENDS RELATIVE ${_lock_src}
            ${_lock_src}/${m}/*.${ext})
        set(_group ${_top} ${_nested})
        list(SORT _group)
        foreach(f ${_group})
            list(APPEND _module_files ${_lock_src}/${f})
        endforeach()
    endforeach()
    list(APPEND _lock_files ${_module_files})
    list(JOIN _module_files "|" _joined)
    if(_joined)
        string(APPEND _lock_manifest "node/src/${m}|${_joined}\n")
    else()
        string(APPEND _lock_manifest "node/src/${m}\n")
    endif()
endforeach()

set(_lock_gen_dir ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${_lock_gen_dir}/consensus_sources.manifest CONTENT "${_lock_manifest}")
add_custom_command(
    OUTPUT ${_lock_gen_dir}/consensus_sources.cpp
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${_lock_gen_dir}/consensus_sources.manifest
            -DOUT=${_lock_gen_dir}/consensus_sources.cpp -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${_lock_files} ${_lock_gen_dir}/consensus_sources.manifest ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Embedding consensus module sources"
    VERBATIM)
target_sources(varnok_node_lib PRIVATE ${_lock_gen_dir}/consensus_sources.cpp)

add_executable(varnok_lock_tool ${CMAKE_SOURCE_DIR}/tools/varnok_lock_tool.cpp)
target_link_libraries(varnok_lock_tool PRIVATE varnok_node_lib)
