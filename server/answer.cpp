#include "answer.hpp"

#include <mpd/client.h>
#include <mpd/parser.h>

#include <algorithm>
#include <array>
#include <cstring>

using namespace linkLimits;

void MpdParserFree::operator()(mpd_parser* parser) const { mpd_parser_free(parser); }
void MpdStatusFree::operator()(mpd_status* status) const { mpd_status_free(status); }
void MpdSongFree::operator()(mpd_song* song) const { mpd_song_free(song); }

AnswerParser newAnswerParser() { return AnswerParser(mpd_parser_new()); }

bool readLine(Line& line, std::string_view& bytes) {
    std::size_t end = bytes.find('\n');
    std::string_view piece = bytes.substr(0, end);
    if (!line.cut) {
        std::size_t room = longestLine - line.text.size();
        line.text.append(piece.substr(0, room));
        if (piece.size() > room) line.cut = true;
    }
    if (end == std::string_view::npos) {
        bytes = {};
        return false;
    }
    bytes.remove_prefix(end + 1);
    return true;
}

namespace {

// The song is given only what the mirror shows: its file, and the first
// Artist, Title and Name. libmpdclient walks a song's whole tag list for
// each tag it is given, so every tag more would cost the loop, and a song
// of tens of thousands of tags, seconds.
bool shownInSong(Reading& reading, const char* name) {
    constexpr std::array<mpd_tag_type, 3> shownTags = {MPD_TAG_ARTIST, MPD_TAG_TITLE, MPD_TAG_NAME};
    auto shown = std::find(shownTags.begin(), shownTags.end(), mpd_tag_name_parse(name));
    if (shown == shownTags.end()) return false;
    unsigned bit = 1u << (shown - shownTags.begin());
    if (reading.songTags & bit) return false;
    reading.songTags |= bit;
    return true;
}

void takePair(Reading& reading, AnswerTo to, const char* name, const char* value) {
    reading.fed += std::strlen(name) + std::strlen(value);
    if (reading.fed > mostFed) return;
    mpd_pair pair{name, value};
    if (to == AnswerTo::idle) {
        if (std::strcmp(name, "changed") == 0) reading.changed = true;
        return;
    }
    unsigned first = to == AnswerTo::command ? 1 : 0;  // the word's own part brings no pairs
    if (to == AnswerTo::password || reading.listPart < first) return;
    if (reading.listPart == first) {
        if (!reading.status) reading.status.reset(mpd_status_begin());
        if (reading.status) mpd_status_feed(reading.status.get(), &pair);
        if (std::strcmp(name, "elapsed") == 0) reading.times.elapsedMs = statusTimeMs(value);
        if (std::strcmp(name, "duration") == 0) reading.times.lengthMs = statusTimeMs(value);
    } else if (reading.listPart == first + 1) {
        if (!reading.song && std::strcmp(name, "file") == 0)
            reading.song.reset(mpd_song_begin(&pair));
        else if (reading.song && shownInSong(reading, name))
            mpd_song_feed(reading.song.get(), &pair);
    }
}

}  // namespace

AnswerLine readAnswerLine(mpd_parser* parser, Reading& reading, AnswerTo to, char* line) {
    switch (mpd_parser_feed(parser, line)) {
    case MPD_PARSER_PAIR:
        takePair(reading, to, mpd_parser_get_name(parser), mpd_parser_get_value(parser));
        return {AnswerLine::Kind::more};
    case MPD_PARSER_SUCCESS:
        if (!mpd_parser_is_discrete(parser)) return {AnswerLine::Kind::done};
        ++reading.listPart;
        reading.fed = 0;
        return {AnswerLine::Kind::more};
    case MPD_PARSER_ERROR: {
        const char* message = mpd_parser_get_message(parser);
        return {AnswerLine::Kind::refused, message ? message : "unknown error"};
    }
    case MPD_PARSER_MALFORMED: break;
    }
    return {AnswerLine::Kind::malformed};
}

bool stateWhole(const Reading& reading, AnswerTo to) {
    unsigned parts = to == AnswerTo::command ? 3 : 2;
    return reading.status && reading.listPart == parts;
}
