// Where mpd is: the places to look for it, settled before the loop starts,
// so that nothing is looked up later.
#pragma once

#include "options.hpp"

#include <sys/socket.h>

#include <string>
#include <vector>

struct MpdPlace {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string shown;     // how logs and answers name it: never with the password
    std::string password;  // empty: none
};

// Why no place could be settled: settings that can never work (the
// server's exit status 2), or a host name that cannot be resolved now (1).
enum class PlaceError { none, settings, lookup };

// Where to look for mpd, in order, or why the server cannot start.
struct Located {
    std::vector<MpdPlace> places;
    std::string error;
    PlaceError why = PlaceError::none;
};

// --mpd if given, else MPD_HOST and MPD_PORT (with a password as clave@host
// in MPD_HOST); with none of them, as every mpd client does, libmpdclient's
// socket and then localhost:6600.
Located locateMpd(const Options& options);
