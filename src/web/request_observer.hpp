#pragma once

#include "http/request.hpp"

#include <chrono>

namespace qiro::web {

/// Told of every request that passed the request log, when its chain has returned, on the
/// request's thread: \p status is the answer's status and \p elapsed the time the chain
/// took. Must be cheap and must not throw.
class RequestObserver {
  public:
    virtual ~RequestObserver() = default;
    virtual void requestEnded(const http::Request &request, int status,
                              std::chrono::nanoseconds elapsed) = 0;
};

} // namespace qiro::web
