// A handle that goes away stops its child first.
#include "driver/handle.h"

#include "driver/driver.h"

namespace varnok::app {

NodeHandle::NodeHandle(std::shared_ptr<NodeState> s, std::shared_ptr<ChildSlot> c)
    : shared(std::move(s)), child(std::move(c)) {}

NodeHandle::~NodeHandle() {
    stop_node_child(*this);
}

}  // namespace varnok::app
