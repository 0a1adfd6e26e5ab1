#pragma once

// Descriptors handed to another process over a local socket: one byte with up to
// kMaxPassedDescriptors attached. Both sides of a fork server's requests.

#include <cstddef>
#include <vector>

namespace corvane::workers {

inline constexpr std::size_t kMaxPassedDescriptors = 4;

// Sends one byte with `fds` attached (at most kMaxPassedDescriptors, none negative). False when
// the socket is closed or fails; the descriptors stay the caller's either way.
bool send_descriptors(int socket, const std::vector<int>& fds);

enum class DescriptorsReceived { message, none_waiting, closed };

// One message: its descriptors in `fds` (close-on-exec, the receiver's to close), at most `max`
// kept and the rest closed. With `wait` false, none_waiting at once when no message is there.
DescriptorsReceived receive_descriptors(int socket, bool wait, std::size_t max, std::vector<int>& fds);

}  // namespace corvane::workers
