// The server's command line.
#pragma once

#include "address.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Options {
    enum class Action { serve, help, version } action = Action::serve;
    Endpoint listen;
    std::string listenText;
    bool listenGiven = false;  // --listen was on the command line
    // From --mpd; without it libmpdclient's MPD_HOST / MPD_PORT rules apply.
    std::optional<std::string> mpdHost;
    unsigned mpdPort = 0;
    std::vector<Network> allow;
    bool logRequests = false;  // a log line for every request, each info answered too
};

// Either the options or, for a command line that cannot be served, the
// message that says why.
struct ParsedOptions {
    Options options;
    std::string error;
};

ParsedOptions parseOptions(int argc, const char* const* argv);

extern const std::string_view helpText;
