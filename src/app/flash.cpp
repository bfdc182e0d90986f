/*
 * Hands out a session notice once, copying its value before the key is removed.
 */
#include "app/flash.hpp"

#include "session/request_session.hpp"

namespace qiro::app {

std::string getFlash(session::RequestSession &session, const std::string &key) {
    auto value = session.get(key);
    if (!value)
        return {};
    session.remove(key);
    return *value;
}

} // namespace qiro::app
