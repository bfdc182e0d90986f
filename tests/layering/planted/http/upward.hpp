#pragma once
// A lower layer reaching up: scripts/check-layers must report both lines below.

#include "web/pipeline.hpp"

namespace qiro::session {
class RequestSession;
}
