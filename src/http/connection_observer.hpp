#pragma once

namespace qiro::http {

/// Told when a connection of a Server begins and ends being served, on that connection's
/// thread. Must be cheap and must not throw: it runs once per connection.
class ConnectionObserver {
  public:
    virtual ~ConnectionObserver() = default;
    virtual void connectionOpened() = 0;
    virtual void connectionClosed() = 0;
};

} // namespace qiro::http
