/*
 * Defines the shared flag, which starts cleared: no template is outdated yet.
 */
#include "p2p/sync/template_stale.h"

namespace varnok {

std::atomic<bool> template_stale_flag{false};

}  // namespace varnok
