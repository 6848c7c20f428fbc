// The server's one conversation with mpd, through libmpdclient.
#pragma once

#include "options.hpp"
#include "words.hpp"

#include <chrono>
#include <memory>
#include <string>

struct mpd_connection;

struct MpdConnectionFree {
    void operator()(mpd_connection* connection) const;
};

struct Mpd {
    std::string host;  // host name, address or socket path, as libmpdclient takes it
    unsigned port = 0;
    std::string shown;     // how logs and answers name it: never with the password
    std::string password;  // empty: none
    std::unique_ptr<mpd_connection, MpdConnectionFree> connection;
    // After mpd failed to answer in time, requests are told so at once
    // until this moment instead of each waiting out the time-out again.
    std::chrono::steady_clock::time_point quietUntil{};
    std::string lastFailure;
};

// Where mpd is: --mpd if given, else MPD_HOST and MPD_PORT (with a password
// as clave@host in MPD_HOST), else libmpdclient's default.
Mpd locateMpd(const Options& options);

// The answer to a known word, and whether mpd did what it asked.
struct MpdAnswer {
    std::string text;
    bool failed = false;
};

// Runs the word on mpd over the kept connection. A connection mpd has
// dropped in the meantime (a restart, its idle time-out) is opened anew and
// the word tried once more: play and pause ask for a state, so a repeat is
// harmless.
MpdAnswer ask(Mpd& mpd, Word word);
