// What the server takes from systemd and what it tells it: the listening
// sockets of telvo-server.socket, and readiness and status on the
// notification socket. Without systemd both are simply absent.
#pragma once

#include "address.hpp"
#include "fd.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The sockets systemd passed (LISTEN_FDS for this process), none when it
// passed none, or why those passed cannot be served.
struct Activation {
    std::vector<Fd> sockets;
    std::string error;
};
Activation takeActivatedSockets();

// Messages for the service manager, as sd_notify(3) sends them, but never
// waiting: what cannot go at once waits here for the next try.
struct Notifier {
    Fd socket;
    Endpoint address;
    std::string waiting;  // newline-separated assignments not sent yet
    std::string failure;  // why notifying stopped for good, until logged
    std::string statusSent;  // empty before READY
};

// From NOTIFY_SOCKET; with none, notify() does nothing.
Notifier openNotifier();

// Sends the assignments (READY=1, STATUS=..., STOPPING=1) after those still waiting.
void notify(Notifier& notifier, std::string_view assignments);

// Tries again what is waiting; true while something still waits.
bool retryNotify(Notifier& notifier);

// A message systemd's queue could not take is tried again after this long.
constexpr auto notifyPause = std::chrono::milliseconds(100);

// Tells systemd, once how mpd is can be told (`status` not empty), that
// the server serves, and after that each change of it; logs why notifying
// stopped, once.
void tellSystemd(Notifier& notifier, std::string_view status);
