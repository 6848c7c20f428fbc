// mpd's answers as they arrive: its bytes cut into lines, and each line of
// an answer read, the status and current song fed to libmpdclient as they come.
#pragma once

#include "mirror.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace linkLimits {

// Lines up to this length are taken whole; longer ones are cut to it.
constexpr std::size_t longestLine = 64 * 1024;
// Of each part of an answer (the status, the song), no more than this is
// fed: the rest of a part without end is read and dropped until its time
// runs out, and a long status leaves the song its own share.
constexpr std::size_t mostFed = 1024 * 1024;

}  // namespace linkLimits

// The line being read: its first longestLine bytes, and whether the rest of
// a longer one is being skipped.
struct Line {
    std::string text;
    bool cut = false;
};

// Takes bytes up to the end of the line into it, cut to longestLine, and
// drops them from `bytes`: whether the line is whole (its newline came).
bool readLine(Line& line, std::string_view& bytes);

struct mpd_parser;
struct MpdParserFree {
    void operator()(mpd_parser* parser) const;
};
struct MpdStatusFree {
    void operator()(mpd_status* status) const;
};
struct MpdSongFree {
    void operator()(mpd_song* song) const;
};
using AnswerParser = std::unique_ptr<mpd_parser, MpdParserFree>;
AnswerParser newAnswerParser();

// What an answer is to: the password, the state asked for alone or after a
// command of words, or idle.
enum class AnswerTo { password, refresh, command, idle };

// The answer being read: status and current song as they come in.
struct Reading {
    std::unique_ptr<mpd_status, MpdStatusFree> status;
    std::unique_ptr<mpd_song, MpdSongFree> song;
    unsigned listPart = 0;  // list_OK lines seen
    std::size_t fed = 0;    // bytes of the part being read given to status or song
    unsigned songTags = 0;  // of the tags the mirror shows, those the song has been given: a bit each
    StatusTimes times;      // as mpd wrote them
    bool changed = false;   // idle: something the mirror shows changed
};

// What a whole line of an answer was: more of it (a pair, or the list_OK
// that ends one of its parts), its end (OK), mpd's refusal (ACK, with its
// message), or no line of an answer at all.
// The parser reads the line in place, so it may change it.
struct AnswerLine {
    enum class Kind { more, done, refused, malformed } kind;
    const char* message = nullptr;  // refused: mpd's
};
AnswerLine readAnswerLine(mpd_parser* parser, Reading& reading, AnswerTo to, char* line);

// Whether a finished answer brought a status and every part it owes.
bool stateWhole(const Reading& reading, AnswerTo to);
