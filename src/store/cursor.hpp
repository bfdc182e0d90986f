#pragma once

// A statement that has been sent and answered on one connection, and its rows.

#include "store/connection.hpp"

#include <memory>

namespace qiro::store {

/// Runs one statement on a connection and reads its rows, if any. Statements with
/// arguments go as server-side prepared statements, the others as text queries.
class Cursor {
  public:
    virtual ~Cursor() = default;

    /// Sends \p sql with \p args on \p conn and reads the reply. \p executeSent becomes
    /// true once the statement's execution may have reached the server. Failures are
    /// those of clientError, or Errc::Argument for a wrong argument count.
    static Error open(Connection &conn, std::string_view sql, std::initializer_list<Arg> args,
                      bool &executeSent, std::unique_ptr<Cursor> &out);

    /// Moves to the next row: 1 when there is one, 0 at the end, -1 on a failure in \p err.
    virtual int fetch(Error &err) = 0;
    virtual std::size_t columns() const = 0;
    /// Stores column \p i of the current row into \p dest; Errc::Conversion when it
    /// does not fit.
    virtual Error read(std::size_t i, const Dest &dest) = 0;
    /// Reads and discards the rows left and releases the statement; the failure met
    /// while doing so, if any.
    virtual Error finish() = 0;
};

} // namespace qiro::store
