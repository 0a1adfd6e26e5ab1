#pragma once

#include <string>

namespace corvane::http {

inline constexpr unsigned short kPreferredAppPort = 48123;

// The preferred port when the server could bind it on host (a stable port keeps the page origin,
// and with it the web view's local storage), else a port the operating system reports free. A
// port that another program listens on is taken; one held only by the closed connections of a
// run that just ended is not.
unsigned short pick_app_port(const std::string& host = "127.0.0.1", unsigned short preferred = kPreferredAppPort);
// Binds port 0 on host and answers the port the system assigned.
unsigned short find_free_port(const std::string& host = "127.0.0.1");

}  // namespace corvane::http
