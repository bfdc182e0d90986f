#pragma once

#include "store/store.hpp"

#include <chrono>

namespace qiro::store {

/// The operations of Db, as an observer sees them.
enum class Operation { Exec, QueryRow, ModifyRow, Query, Pinned, Transaction };

/// Told of every operation of a Db when it ends, on the calling thread: its kind, its
/// outcome (Errc::NoRows included) and how long it took, the wait for a connection
/// included. A Query ends when its result is opened. Must be cheap and must not throw.
class Observer {
  public:
    virtual ~Observer() = default;
    virtual void operationEnded(Operation op, const Error &outcome,
                                std::chrono::nanoseconds elapsed) = 0;
};

} // namespace qiro::store
