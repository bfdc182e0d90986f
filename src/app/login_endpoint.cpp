/*
 * Turns a posted login form into one attempt for the login policy and, on success, adds a device
 * cookie to the answer.
 */
#include "app/login_endpoint.hpp"

#include <chrono>

namespace qiro::app {

std::string remoteAddr(const http::Request &request) {
    std::string_view forwarded = request.header("X-Forwarded-For");
    // The header is kept whole, not split: "a, b" counts as one address, different from "a".
    if (!forwarded.empty())
        return std::string(forwarded);
    return request.peerAddress();
}

LoginAnswer LoginEndpoint::attemptLogin(http::Request &request) const {
    return attemptLogin(request, web::readForm(request));
}

LoginAnswer LoginEndpoint::attemptLogin(const http::Request &request,
                                        const web::Form &form) const {
    login::LoginAttempt attempt;
    attempt.Login = form.field("login");
    attempt.Password = form.field("password");
    attempt.Address = remoteAddr(request);
    attempt.At = std::chrono::system_clock::now();
    // With a zero limit the attempt carries no device, whatever cookie the request brings.
    if (devices_ && policy_.limits().TrustedDevices > 0)
        attempt.Device = devices_->read(request);
    LoginAnswer answer;
    // Fills only the LoginResult base, so DeviceCookie stays empty unless set below.
    static_cast<login::LoginResult &>(answer) = policy_.attemptLogin(attempt);
    if (answer.Account && devices_ && !answer.Device.empty())
        answer.DeviceCookie = devices_->setCookie(answer.Account->ID, answer.Device);
    return answer;
}

} // namespace qiro::app
