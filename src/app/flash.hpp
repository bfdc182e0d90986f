#pragma once

// Notices kept in the session for exactly one later page.

#include <string>

namespace qiro::session {
class RequestSession;
}

namespace qiro::app {

/// Reads a notice once: the value stored under \p key in \p session, which is removed
/// from it, or the empty text when the key is absent (the session is then not modified).
std::string getFlash(session::RequestSession &session, const std::string &key);

} // namespace qiro::app
