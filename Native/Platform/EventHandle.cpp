#include "EventHandle.h"

namespace plat {

namespace {

class EventHandleObject final : public HandleObject {
public:
    explicit EventHandleObject(std::shared_ptr<NamedEvent> e) : event(std::move(e)) {}
    std::shared_ptr<NamedEvent> event;
};

}  // namespace

HANDLE NewEventHandle(std::shared_ptr<NamedEvent> event) {
    if (!event) return nullptr;
    return NewHandle(std::make_shared<EventHandleObject>(std::move(event)));
}

std::shared_ptr<NamedEvent> EventOfHandle(HANDLE handle) {
    const auto object = LookupHandleAs<EventHandleObject>(handle);
    return object ? object->event : nullptr;
}

}  // namespace plat
