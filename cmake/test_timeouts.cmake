# Time bounds of the C++ test programs and the multi-process tests, so that a hang ends its
# suite with a failure instead of holding the whole run.
#
#   varnok_test_timeout(<test> <default>)   sets the TIMEOUT of <test>: its entry in
#                                           VARNOK_TEST_TIMEOUTS, else <default> seconds
#
# A bound is twenty times the suite's run in a release tree on a busy machine or more: room
# for ThreadSanitizer's slowdown (up to fifteen times) or AddressSanitizer's on a loaded
# two-core machine, so only a hang meets it. The defaults cover every suite whose run there is
# under 30 s (a multi-process test: under 60 s); the longer ones have an entry, with that run.

set(VARNOK_UNIT_TIMEOUT 600)
set(VARNOK_FUNCTIONAL_TIMEOUT 1200)
set(VARNOK_TEST_TIMEOUTS
    pool_batch_test=1800             # 65 s
    pool_copy_test=1200              # 58 s
    p2p_session_test=1200            # 50 s
    pool_admission_test=1200         # 43 s
    p2p_outbound_test=900            # 37 s
    p2p_sync_test=900                # 32 s
    functional_console_mining_test=1800   # 65 s
    # 15 s; 400 s with VARNOK_CRASH_EVERY_STEP=1, which only the release tree's run sets.
    functional_chain_crash_test=3600
)

function(varnok_test_timeout test default)
    set(seconds ${default})
    foreach(entry IN LISTS VARNOK_TEST_TIMEOUTS)
        if(entry MATCHES "^${test}=([0-9]+)$")
            set(seconds ${CMAKE_MATCH_1})
        endif()
    endforeach()
    set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds})
endfunction()
