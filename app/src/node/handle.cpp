// A handle that goes away stops its child first.
#include "node/handle.h"

#include "node/driver.h"

namespace varnok::app {

NodeHandle::NodeHandle(std::shared_ptr<NodeState> s, std::shared_ptr<ChildSlot> c)
    : shared(std::move(s)), child(std::move(c)) {}

NodeHandle::~NodeHandle() {
    stop_node_child(*this);
}

}  // namespace varnok::app
