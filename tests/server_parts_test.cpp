// The server's parts that need no network: the word table, the answer
// texts, the command line, the allow-list arithmetic and what it tells
// systemd.

#include "address.hpp"
#include "answer_checks.hpp"
#include "descriptors_and_children.hpp"
#include "fd.hpp"
#include "log.hpp"
#include "mirror.hpp"
#include "options.hpp"
#include "place.hpp"
#include "systemd.hpp"
#include "words.hpp"

#include <gtest/gtest.h>
#include <mpd/client.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- Recognising the word ----

struct Heard {
    // Printed on failure and also used as the suffix of the generated test's name, so GoogleTest
    // needs it to be unique within the suite and made only of letters, digits and underscores.
    const char* name;
    // A std::string, not a C string, so that a row can carry a zero byte: std::string("info\0", 5)
    // keeps all five bytes.
    std::string received;
    // True when no more bytes will come, which turns an undecided prefix into Word::unknown
    // instead of a wait.
    bool finished;
    std::optional<Word> word;  // nothing: wait for more
};

// GoogleTest finds this overload by argument-dependent lookup; without it, a failing row would be
// printed as the raw bytes of the struct.
void PrintTo(const Heard& heard, std::ostream* out) { *out << heard.name; }

class Recognise : public ::testing::TestWithParam<Heard> {};

// The optional result carries three outcomes: a known word, Word::unknown for bytes that can no
// longer become one, and nothing while more bytes could still decide it.
TEST_P(Recognise, TakesAWordAsSoonAsItIsDecided) {
    EXPECT_EQ(recognise(GetParam().received, GetParam().finished), GetParam().word);
}

// The same bytes can appear twice with different values of finished. "pa" waits while more may
// come and is unknown once finished; "play\r" likewise waits for its line feed, and is unknown if
// that never arrives. "play" needs no line end at all. At most one line end is accepted, so
// "info\n\n" is unknown even though "info\n" is a word.
INSTANTIATE_TEST_SUITE_P(
    Words, Recognise,
    ::testing::Values(
        Heard{"play", "play", false, Word::play},
        Heard{"pause", "pause", false, Word::pause},
        Heard{"info", "info", false, Word::info},
        Heard{"line_feed_after_word", "info\n", false, Word::info},
        Heard{"cr_lf_after_word", "pause\r\n", false, Word::pause},
        Heard{"cr_waits_for_its_lf", "play\r", false, std::nullopt},
        Heard{"cr_alone_at_the_end", "play\r", true, Word::unknown},
        Heard{"nothing_yet", "", false, std::nullopt},
        Heard{"start_of_a_word_waits", "pa", false, std::nullopt},
        Heard{"start_of_a_word_at_the_deadline", "pa", true, Word::unknown},
        Heard{"cannot_become_a_word", "stop", false, Word::unknown},
        Heard{"case_matters", "Info", false, Word::unknown},
        Heard{"word_then_more", "infos", false, Word::unknown},
        Heard{"two_line_feeds", "info\n\n", false, Word::unknown},
        Heard{"blank_before_word", " info", false, Word::unknown},
        Heard{"zero_byte_after_word", std::string("info\0", 5), false, Word::unknown}),
    [](const auto& info) { return std::string(info.param.name); });

// A recognised word is logged without its line end and without quotes, while unrecognised bytes
// are quoted so that their start and end are visible in the log.
TEST(LoggedWord, ShowsWordsBareAndOtherBytesEscaped) {
    EXPECT_EQ(loggedWord("info\n", Word::info), "info");
    // With no bytes received the log shows a bare dash, which cannot be confused with a received
    // "-", since that would be quoted.
    EXPECT_EQ(loggedWord("", Word::unknown), "-");
    EXPECT_EQ(loggedWord("stop", Word::unknown), "\"stop\"");
    // The length 7 is given because the literal holds a zero byte, where a plain C string would
    // stop. Quote and backslash get a backslash before them, and the other four bytes outside
    // printable ASCII become \x and two hex digits, so the line feed cannot split the log line.
    EXPECT_EQ(loggedWord(std::string("a\"\\\x1b\n\0\xff", 7), Word::unknown), "\"a\\\"\\\\\\x1b\\x0a\\x00\\xff\"");
}

// ---- Answers ----

Player playing() {
    // The baseline that the answer tests start from and then change. Repeat, random, single and
    // consume keep their defaults, which the answers show as "no".
    Player player;
    player.state = Player::State::playing;
    player.hasSong = true;
    player.artist = "Artista";
    player.title = "Titulo";
    player.uri = "discos/silencio.flac";
    // 65 seconds are shown as 1:05 and the total of 600 as 10:00: minutes are not padded, seconds
    // are.
    player.elapsedSeconds = 65;
    player.totalSeconds = 600;
    player.volume = 80;
    // Positions count from zero while the answer counts from one, so position 1 in a queue of 3
    // reads "2 de 3".
    player.songPosition = 1;
    player.queueLength = 3;
    return player;
}

// mpd writes a status's duration with three decimals after a point,
// whatever the locale; anything else is no length.
TEST(StatusDuration, IsReadAsMpdWritesIt) {
    const std::vector<std::pair<const char*, std::optional<unsigned>>> cases = {
        {"600.000", 600000u}, {"0.300", 300u}, {"0.000", 0u}, {"2147483.000", 2147483000u},
        {"", std::nullopt}, {"10,000", std::nullopt}, {"-1.000", std::nullopt}, {"nan", std::nullopt},
        {"2147484.000", std::nullopt}, {"10.000 ", std::nullopt},
    };
    for (const auto& [text, ms] : cases) EXPECT_EQ(statusTimeMs(text), ms) << '"' << text << '"';
}

// A status as mpd sends it, parsed by libmpdclient, as the link's reader does.
std::unique_ptr<mpd_status, decltype(&mpd_status_free)> statusOf(std::string_view text) {
    std::unique_ptr<mpd_status, decltype(&mpd_status_free)> status(nullptr, &mpd_status_free);
    for (std::string_view rest = text; !rest.empty();) {
        std::string line(rest.substr(0, rest.find('\n')));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        std::size_t colon = line.find(": ");
        mpd_pair pair{line.substr(0, colon).c_str(), line.c_str() + colon + 2};
        std::string name(line.substr(0, colon));
        pair.name = name.c_str();
        if (!status) status.reset(mpd_status_begin());
        mpd_status_feed(status.get(), &pair);
    }
    return status;
}

// Playing from 12 s, the clock had shown 12.8 s (0:13) when a status shows
// mpd's time at 12.4 s: a stream stalled since. mpd's status and mpc say
// 0:12, and so does info.
TEST(Mirror, StatusBehindWhatTheClockShowedIsTold) {
    const std::string head = "state: play\nsong: 0\nsongid: 1\naudio: 44100:16:2\nduration: 100.000\nelapsed: ";
    auto start = Clock::time_point{} + std::chrono::hours(1000);
    std::unique_ptr<mpd_song, decltype(&mpd_song_free)> song(nullptr, &mpd_song_free);
    mpd_pair file{"file", "x.flac"};
    song.reset(mpd_song_begin(&file));
    auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    Mirror mirror = mirrorOf(statusOf(head + "12.000\n").get(), song.get(), at(0), {12000u, 100000u});
    EXPECT_EQ(playerNow(mirror, at(800)).elapsedSeconds, 13u);
    mirror = mirrorAfter(mirror, mirrorOf(statusOf(head + "12.400\n").get(), song.get(), at(850), {12400u, 100000u}));
    EXPECT_EQ(playerNow(mirror, at(850)).elapsedSeconds, 12u);
}

// Compares the whole text, so it fixes the order of the lines as well as their content; the
// InfoLine rows below look only for the lines they change.
TEST(InfoAnswer, GivesEveryLineWhilePlaying) {
    EXPECT_EQ(infoAnswer(playing()),
              "Estado: reproduciendo\n"
              "Cancion: Artista - Titulo\n"
              "Tiempo: 1:05 / 10:00\n"
              "Volumen: 80%\n"
              "Cola: 2 de 3\n"
              "Repetir: no\n"
              "Aleatorio: no\n"
              "Solo una: no\n"
              "Consumir: no\n");
}

TEST(InfoAnswer, LeavesOutTheTimeWhenStopped) {
    // A default Player has no song and an empty queue; the "ninguna" and "vacia" lines below rest
    // on those defaults.
    Player player;
    player.state = Player::State::stopped;
    // -1 is the one negative volume with a meaning, no mixer. Other negative values, such as the
    // -7 among the InfoLine rows, are shown as unknown.
    player.volume = -1;
    player.repeat = player.random = player.consume = true;
    player.single = Player::Single::on;
    EXPECT_EQ(infoAnswer(player),
              "Estado: detenido\n"
              "Cancion: ninguna\n"
              "Volumen: sin mezclador\n"
              "Cola: vacia\n"
              "Repetir: si\n"
              "Aleatorio: si\n"
              "Solo una: si\n"
              "Consumir: si\n");
}

struct Shown {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(Player&);
    // Given without its last line feed. It may hold inner line feeds when a change shows in
    // neighbouring lines, as in "Repetir: si\nAleatorio: si".
    std::string line;  // the one line the change shows in
};

void PrintTo(const Shown& shown, std::ostream* out) { *out << shown.name; }

class InfoLine : public ::testing::TestWithParam<Shown> {};

TEST_P(InfoLine, ShowsThePlayersState) {
    Player player = playing();
    // Each row starts from a fresh playing() and changes only what it names, so the rows do not
    // depend on each other.
    GetParam().change(player);
    std::string answer = infoAnswer(player);
    // The line feeds on both sides make this a match of whole lines. Without the one after it,
    // "Tiempo: 1:05" would also be found in "Tiempo: 1:05 / 10:00"; without the one put before the
    // answer, its first line could never match.
    EXPECT_NE(("\n" + answer).find("\n" + GetParam().line + "\n"), std::string::npos) << answer;
}

INSTANTIATE_TEST_SUITE_P(
    Player, InfoLine,
    ::testing::Values(
        Shown{"paused", [](Player& p) { p.state = Player::State::paused; }, "Estado: en pausa"},
        Shown{"title_alone", [](Player& p) { p.artist.clear(); }, "Cancion: Titulo"},
        Shown{"untagged_shows_the_file", [](Player& p) { p.artist.clear(), p.title.clear(); },
              "Cancion: discos/silencio.flac"},
        Shown{"artist_without_title_shows_the_file", [](Player& p) { p.title.clear(); },
              "Cancion: discos/silencio.flac"},
        Shown{"an_hour_or_more", [](Player& p) { p.elapsedSeconds = 3601, p.totalSeconds = 36000; },
              "Tiempo: 1:00:01 / 10:00:00"},
        Shown{"no_total_for_a_stream", [](Player& p) { p.totalSeconds.reset(); }, "Tiempo: 1:05"},
        // mpd's duration 0.300, its time field 0:0: mpc shows 0:00/0:00.
        Shown{"a_length_under_half_a_second", [](Player& p) { p.elapsedSeconds = 0, p.totalSeconds = 0; },
              "Tiempo: 0:00 / 0:00"},
        Shown{"no_current_song", [](Player& p) { p.songPosition = -1; }, "Cola: 3 canciones"},
        Shown{"one_song_not_current", [](Player& p) { p.songPosition = -1, p.queueLength = 1; },
              "Cola: 1 cancion"},
        Shown{"repeat_and_random", [](Player& p) { p.repeat = p.random = true; }, "Repetir: si\nAleatorio: si"},
        // Numbers mpd can mean are shown, up to its own limits; past them, unknown.
        Shown{"full_volume", [](Player& p) { p.volume = 100; }, "Volumen: 100%"},
        Shown{"no_volume", [](Player& p) { p.volume = 0; }, "Volumen: 0%"},
        Shown{"volume_past_100", [](Player& p) { p.volume = 1215752191; }, "Volumen: desconocido"},
        Shown{"volume_below_none", [](Player& p) { p.volume = -7; }, "Volumen: desconocido"},
        Shown{"last_song_of_the_queue", [](Player& p) { p.songPosition = 2; }, "Cola: 3 de 3"},
        Shown{"song_past_the_queues_end", [](Player& p) { p.songPosition = 3; }, "Cola: desconocida"},
        Shown{"song_far_past_the_queues_end", [](Player& p) { p.songPosition = 99; }, "Cola: desconocida"},
        Shown{"song_in_an_empty_queue", [](Player& p) { p.songPosition = 0, p.queueLength = 0; }, "Cola: desconocida"},
        Shown{"song_before_the_queue", [](Player& p) { p.songPosition = -4; }, "Cola: desconocida"},
        Shown{"longest_times_mpd_counts", [](Player& p) { p.elapsedSeconds = 2147483, p.totalSeconds = 2147483; },
              "Tiempo: 596:31:23 / 596:31:23"},
        Shown{"total_past_what_mpd_counts", [](Player& p) { p.totalSeconds = 2147484; },
              "Tiempo: 1:05 / desconocido"},
        Shown{"elapsed_past_what_mpd_counts", [](Player& p) { p.elapsedSeconds = 4294962; },
              "Tiempo: desconocido / 10:00"},
        Shown{"single_once", [](Player& p) { p.single = Player::Single::once; }, "Solo una: una vez"},
        Shown{"stream_without_title_shows_its_name",
              [](Player& p) { p.artist.clear(), p.title.clear(), p.name = "Radio Uno"; }, "Cancion: Radio Uno"},
        Shown{"a_title_comes_before_the_name", [](Player& p) { p.name = "Radio Uno"; }, "Cancion: Artista - Titulo"},
        Shown{"mpds_error_after_the_state",
              [](Player& p) { p.state = Player::State::stopped, p.error = "Failed to decode x.flac"; },
              "Estado: detenido\nError: Failed to decode x.flac\nCancion: Artista - Titulo"}),
    [](const auto& info) { return std::string(info.param.name); });

// The short answer keeps only state and song while the queue has songs; time, volume and the modes
// are left out.
TEST(StateAnswer, GivesStateAndSong) {
    Player player = playing();
    player.state = Player::State::paused;
    EXPECT_EQ(stateAnswer(player), "Estado: en pausa\nCancion: Artista - Titulo\n");
}

// The queue line joins the short answer here because the default Player has a queue of length
// zero.
TEST(StateAnswer, SaysWhyNothingPlaysOnAnEmptyQueue) {
    Player player;
    player.state = Player::State::stopped;
    EXPECT_EQ(stateAnswer(player), "Estado: detenido\nCancion: ninguna\nCola: vacia\n");
}

// The error stands between state and song, the same place it has in infoAnswer().
TEST(StateAnswer, ShowsMpdsError) {
    Player player = playing();
    player.state = Player::State::stopped;
    player.error = "Failed to open \"x\"";
    EXPECT_EQ(stateAnswer(player), "Estado: detenido\nError: Failed to open \"x\"\nCancion: Artista - Titulo\n");
}

// A long error and a long title share the answer: each is cut, neither inside a character.
TEST(InfoAnswer, CutsALongErrorAndTitleToFit) {
    // The playing state is kept although there is an error, so the answer has all its usual lines
    // and both long texts compete for the space they leave.
    Player player = playing();
    // Adds 1800 bytes in three-byte characters, so a cut made by counting bytes alone could land
    // inside one.
    for (int i = 0; i < 600; ++i) player.error += "\xe2\x82\xac";
    player.title = std::string(3000, 't');
    std::string answer = infoAnswer(player);
    EXPECT_LE(answer.size(), answerLimit);
    EXPECT_TRUE(validUtf8(answer));
    EXPECT_TRUE(answer.starts_with("Estado: reproduciendo\nError: \xe2\x82\xac")) << answer.substr(0, 40);
    // \xac is the last byte of the three-byte character, so finding it right before the dots shows
    // that the error was cut after a whole character. The song line still follows, with the start
    // of its title.
    EXPECT_NE(answer.find("\xac...\nCancion: Artista - ttt"), std::string::npos);
    // The title is cut as well, and the lines after it remain: the shortening is taken from the
    // long texts, not from the end of the answer.
    EXPECT_NE(answer.find("ttt...\nTiempo: 1:05 / 10:00\n"), std::string::npos);
}

// The word has already run when the state cannot be had, so the answer confirms the word first and
// gives the reason on a second line.
TEST(DoneAnswer, SaysTheWordRanAndWhyNoStateFollows) {
    EXPECT_EQ(doneAnswer(Word::play, "Error de mpd: you don't have permission for \"status\""),
              "Hecho: play\nEstado desconocido: Error de mpd: you don't have permission for \"status\"\n");
    std::string answer = doneAnswer(Word::pause, std::string(3000, 'x'));
    // The text is made of single-byte characters, so the cut can use the whole limit. The size
    // counts the dots and the closing line feed too.
    EXPECT_EQ(answer.size(), answerLimit);
    EXPECT_TRUE(answer.starts_with("Hecho: pause\nEstado desconocido: xxx"));
    EXPECT_TRUE(answer.ends_with("xxx...\n"));
}

// Characters of one to four bytes, and every offset a cut can fall on.
class LongTitle : public ::testing::TestWithParam<std::string> {};

// Each parameter is one character, repeated until the title is far too long. The test covers both
// answers that show a title, since each has a different amount of room for it.
TEST_P(LongTitle, IsCutBetweenCharactersToFitTheAnswer) {
    // Zero to three single bytes in front shift the characters that follow, so for a four-byte
    // character the limit meets each of its four possible offsets.
    for (std::size_t lead = 0; lead < 4; ++lead) {
        Player player = playing();
        player.title = std::string(lead, 'x');
        while (player.title.size() < 3000) player.title += GetParam();
        for (std::string answer : {infoAnswer(player), stateAnswer(player)}) {
            EXPECT_LE(answer.size(), answerLimit);
            // Dropping a character that does not fit wastes at most three bytes, as the longest
            // has four. A shorter answer would mean that more was cut than needed.
            EXPECT_GT(answer.size(), answerLimit - 4);
            EXPECT_TRUE(validUtf8(answer)) << "lead " << lead;
            // The dots tell the reader that the title goes on, and they must end its line.
            EXPECT_NE(answer.find("...\n"), std::string::npos);
            EXPECT_TRUE(answer.starts_with("Estado: reproduciendo\nCancion: Artista - " + std::string(lead, 'x')));
        }
        // Only infoAnswer() has lines after the song. Their room has to be set aside before the
        // title is cut, or they would be lost from the end.
        EXPECT_TRUE(infoAnswer(player).ends_with("...\nTiempo: 1:05 / 10:00\nVolumen: 80%\nCola: 2 de 3\n"
                                                 "Repetir: no\nAleatorio: no\nSolo una: no\nConsumir: no\n"));
    }
}

// The tests are named after the character's length, bytes_1 to bytes_4. A second character of the
// same length would give a duplicate name, which GoogleTest rejects.
INSTANTIATE_TEST_SUITE_P(Characters, LongTitle, ::testing::Values("a", "\xc3\xb1", "\xe2\x82\xac", "\xf0\x9f\x8e\xb5"),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param.size()); });

// Finds the exact boundary: a title that fills the answer to its last byte stays whole, and one
// more byte brings the dots.
TEST(InfoAnswer, KeepsATitleThatJustFits) {
    Player player = playing();
    // What the answer takes without its title, labels and line feeds included. It stays the same
    // for any uncut title, so the limit minus this is the longest title that fits.
    std::size_t others = infoAnswer(player).size() - player.title.size();
    player.title = std::string(answerLimit - others, 'x');
    EXPECT_EQ(infoAnswer(player).size(), answerLimit);
    EXPECT_EQ(infoAnswer(player).find("..."), std::string::npos);
    // One byte over the limit. The cut then has to remove more than that byte, because the three
    // dots need room as well.
    player.title += 'x';
    EXPECT_NE(infoAnswer(player).find("xxx...\n"), std::string::npos);
}

TEST(FailureAnswer, IsOneLineThatFits) {
    EXPECT_EQ(failureAnswer("No se pudo conectar con mpd en /run/mpd/socket: connection refused"),
              "No se pudo conectar con mpd en /run/mpd/socket: connection refused\n");
    // Places a two-byte character across the boundary. With one byte kept for the line feed, the
    // text may fill positions 0 to answerLimit - 2, and the last of those holds only the first
    // half of the character.
    std::string longLine(2000, 'x');
    longLine[answerLimit - 2] = '\xc3';
    longLine[answerLimit - 1] = '\xb1';
    std::string answer = failureAnswer(longLine);
    // Both bytes of the split character go, which leaves the answer one byte under the limit.
    // Unlike a cut title, a cut failure line gets no dots.
    EXPECT_EQ(answer, std::string(answerLimit - 2, 'x') + "\n");
}

// ---- Text from mpd ----

struct TextCase {
    // Becomes part of the test's name, so it is limited to letters, digits and underscores and
    // must not repeat.
    const char* name;
    std::string bytes;  // as mpd sent them
    std::string shown;  // in the answer; "?" stands for U+FFFD, one for each byte it replaces
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class AsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(AsText, ReplacesControlsAndBrokenUtf8) {
    std::string expected;
    // Turns each "?" of the row into the three bytes of U+FFFD. A row therefore cannot expect a
    // literal question mark.
    for (char c : GetParam().shown) expected += c == '?' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
    EXPECT_EQ(asText(GetParam().bytes), expected);
}

// Broken sequences get one mark for each byte: "\xe2\x82" gives two and "\xf0\x9f\x8e" three, with
// the space between them kept. Printable bytes of a terminal sequence stay, as in "?[2J": without
// the escape byte before it, that is plain text. Tab and line feed are replaced too, so text from
// mpd cannot add a line to an answer.
INSTANTIATE_TEST_SUITE_P(
    Bytes, AsText,
    ::testing::Values(
        TextCase{"plain_text_and_utf8_kept", "Solo t\xc3\xadtulo \xe2\x82\xac \xf0\x9f\x8e\xb5", "Solo t\xc3\xadtulo \xe2\x82\xac \xf0\x9f\x8e\xb5"},
        TextCase{"terminal_title_and_clear_screen", "\x1b]0;x\x07\x1b[2J", "?]0;x??[2J"},
        TextCase{"line_ends_tab_and_nul", std::string("a\nb\r\tc\0d", 8), "a?b??c?d"},
        TextCase{"del", "a\x7f", "a?"},
        TextCase{"c1_controls", "\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "???\xc2\xa0"},
        TextCase{"lone_continuation_and_bad_leads", "\x80\xbf\xc0\xaf\xff\xfe", "??????"},
        TextCase{"truncated_sequences", "\xe2\x82 \xf0\x9f\x8e", "?? ???"},
        TextCase{"overlong_and_surrogate", "\xe0\x80\xaf\xed\xa0\x80", "??????"},
        TextCase{"past_u10ffff", "\xf4\x90\x80\x80", "????"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stricter than asText(): even valid UTF-8 is written as hex, so the two bytes of \xc3\xb1 become
// eight ASCII characters. No quotes are added here, unlike in loggedWord().
TEST(EscapedForLog, WritesEveryByteOutsidePrintableAscii) {
    EXPECT_EQ(escapedForLog("Error de mpd: no such song"), "Error de mpd: no such song");
    // The length 9 counts the zero byte inside the literal and the three bytes after it, which
    // would be lost without it.
    EXPECT_EQ(escapedForLog(std::string("\x1b[2J\n\0\x7f\xc3\xb1", 9)), "\\x1b[2J\\x0a\\x00\\x7f\\xc3\\xb1");
}

// ---- The tests' own UTF-8 check ----

// Bytes, and whether the check at hand takes them.
struct BytesCase {
    const char* name;
    std::string bytes;
    // The meaning depends on the suite: valid UTF-8 for ValidUtf8, and text free of controls for
    // UnsafeForTerminal.
    bool taken;
};

void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.name; }

// Every "valid UTF-8" assertion of the suite is only as strong as this.
class ValidUtf8 : public ::testing::TestWithParam<BytesCase> {};

TEST_P(ValidUtf8, TakesWhatRfc3629TakesAndNothingElse) {
    EXPECT_EQ(validUtf8(GetParam().bytes), GetParam().taken);
    // The same inside text: neither what comes before nor after changes the verdict.
    EXPECT_EQ(validUtf8("a" + GetParam().bytes + "z"), GetParam().taken);
}

// The rows stand on both sides of each bound. After \xe0 the second byte starts at \xa0, so \x9f
// is overlong; after \xed it ends at \x9f, as \xa0 begins the surrogates; after \xf0 it starts at
// \x90; after \xf4 it ends at \x8f, the top being U+10FFFF. Literals such as "\xc3\xb1" "a" are
// split because a hex escape takes in every hex digit that follows, and a is one.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ValidUtf8,
    ::testing::Values(
        BytesCase{"empty", "", true},
        BytesCase{"ascii_with_nul_and_controls", std::string("a\0\x1b\x7f", 4), true},
        BytesCase{"two_bytes_lowest_and_highest", "\xc2\x80\xdf\xbf", true},
        BytesCase{"three_bytes_lowest_and_highest", "\xe0\xa0\x80\xef\xbf\xbf", true},
        BytesCase{"four_bytes_lowest_and_highest", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
        BytesCase{"around_the_surrogates", "\xed\x9f\xbf\xee\x80\x80", true},
        BytesCase{"replacement_character", "\xef\xbf\xbd", true},
        BytesCase{"mixed_text", "\xc3\xb1" "a\xe2\x82\xac\xf0\x9f\x8e\xb5", true},
        BytesCase{"lead_c0_overlong_slash", "\xc0\xaf", false},
        BytesCase{"lead_c1_overlong", "\xc1\xbf", false},
        BytesCase{"three_bytes_overlong", "\xe0\x9f\xbf", false},
        BytesCase{"three_bytes_overlong_slash", "\xe0\x80\xaf", false},
        BytesCase{"four_bytes_overlong", "\xf0\x8f\xbf\xbf", false},
        BytesCase{"four_bytes_overlong_slash", "\xf0\x80\x80\xaf", false},
        BytesCase{"lowest_surrogate", "\xed\xa0\x80", false},
        BytesCase{"highest_surrogate", "\xed\xbf\xbf", false},
        BytesCase{"surrogate_pair", "\xed\xa0\xbd\xed\xb2\xa9", false},
        BytesCase{"past_u10ffff", "\xf4\x90\x80\x80", false},
        BytesCase{"highest_of_lead_f4", "\xf4\xbf\xbf\xbf", false},
        BytesCase{"lead_f5", "\xf5\x80\x80\x80", false},
        BytesCase{"lead_f6", "\xf6\x80\x80\x80", false},
        BytesCase{"lead_f7", "\xf7\xbf\xbf\xbf", false},
        BytesCase{"five_byte_form", "\xf8\x88\x80\x80\x80", false},
        BytesCase{"six_byte_form", "\xfc\x84\x80\x80\x80\x80", false},
        BytesCase{"lead_fe", "\xfe", false},
        BytesCase{"lead_ff", "\xff", false},
        BytesCase{"lone_continuation_lowest", "\x80", false},
        BytesCase{"lone_continuation_highest", "\xbf", false},
        BytesCase{"continuation_after_a_whole_character", "\xc3\xb1\x80", false},
        BytesCase{"two_bytes_cut_short", "\xc3", false},
        BytesCase{"three_bytes_cut_short", "\xe2\x82", false},
        BytesCase{"four_bytes_cut_short", "\xf0\x9f\x8e", false},
        BytesCase{"lead_followed_by_ascii", "\xe2" "a\xac", false},
        BytesCase{"lead_followed_by_a_lead", "\xc3\xc3\xb1", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The tests' own terminal check ----

class UnsafeForTerminal : public ::testing::TestWithParam<BytesCase> {};

// unsafeForTerminal() returns the reason as text, and an empty string means that nothing was
// found. The reason is printed when the verdict is wrong.
TEST_P(UnsafeForTerminal, PassesOnlyTextWithoutControls) {
    // Puts the bytes inside a line like those of the answers, closing line feed included, which
    // the check has to accept.
    std::string why = unsafeForTerminal("Cancion: " + GetParam().bytes + "\n");
    EXPECT_EQ(why.empty(), GetParam().taken) << why;
}

// Line feed is the one control accepted here; tab and carriage return are refused. "c1_neighbours"
// holds \xc3\x80, whose second byte lies in the C1 range though the character, U+00C0, does not:
// the check has to judge decoded characters, not single bytes. A raw \x9b is refused because it is
// not valid UTF-8 by itself.
INSTANTIATE_TEST_SUITE_P(
    Bytes, UnsafeForTerminal,
    ::testing::Values(
        BytesCase{"text_and_line_feeds", "Solo t\xc3\xadtulo\n\xe2\x82\xac \xf0\x9f\x8e\xb5", true},
        BytesCase{"c1_neighbours", "\xc2\xa0\xc3\x80\xc2\xbf", true},
        BytesCase{"replacement_character", "\xef\xbf\xbd", true},
        BytesCase{"nul", std::string("a\0b", 3), false},
        BytesCase{"escape", "\x1b[2J", false},
        BytesCase{"bell", "\x07", false},
        BytesCase{"carriage_return", "a\rb", false},
        BytesCase{"tab", "a\tb", false},
        BytesCase{"unit_separator", "\x1f", false},
        BytesCase{"del", "\x7f", false},
        BytesCase{"lowest_c1", "\xc2\x80", false},
        BytesCase{"csi_as_c1", "\xc2\x9b", false},
        BytesCase{"highest_c1", "\xc2\x9f", false},
        BytesCase{"csi_as_a_raw_byte", "\x9b", false},
        BytesCase{"overlong_escape", "\xc0\x9b", false},
        BytesCase{"surrogate", "\xed\xa0\x80", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever mpd sends, asText() gives what a terminal shows as it is, and
// leaves text that needs no replacing as it was: every sequence of one and
// two bytes, and of three and four from the bytes where UTF-8's bounds lie.
TEST(AsText, GivesSafeTextForAnyBytesAndKeepsTextThatIsSafe) {
    // Bytes at or next to a bound: ends of the control, continuation and lead ranges, and leads
    // such as \xe0, \xed, \xf0 and \xf4 that narrow their second byte. With 28 values there are
    // 21952 sequences of three bytes and 614656 of four; using all 256 would mean over four
    // thousand million of the latter.
    constexpr std::array<unsigned char, 28> edges = {0x00, 0x0a, 0x1f, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                                     0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee,
                                                     0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf7, 0xff};
    // Failing inputs are gathered and judged once at the end, so a general mistake gives two short
    // messages instead of one for each of some 700000 inputs.
    std::vector<std::string> unsafe, changed;
    auto check = [&](const std::string& bytes) {
        std::string text = asText(bytes);
        // unsafeForTerminal() accepts a line feed, but asText() has to replace it, so it is looked
        // for separately.
        if (!unsafeForTerminal(text).empty() || text.find('\n') != std::string::npos) unsafe.push_back(bytes);
        // Input counts as needing no change only if it has no line feed either. For such input any
        // difference is an error, which keeps asText() from passing by replacing too much.
        bool safe = unsafeForTerminal(bytes).empty() && bytes.find('\n') == std::string::npos;
        if (safe && text != bytes) changed.push_back(bytes);
    };
    // An unsigned counter, not an unsigned char: the latter could never reach 256 and the loop
    // would not end.
    for (unsigned first = 0; first < 256; ++first) {
        check(std::string(1, char(first)));
        // The braces build a string from its characters, so a zero byte is kept. The conversions
        // to char are needed because braces do not allow narrowing.
        for (unsigned second = 0; second < 256; ++second) check({char(first), char(second)});
    }
    // Three-byte sequences are checked in the third loop and extended to four in the innermost, so
    // both lengths come from the same nest.
    for (unsigned char a : edges)
        for (unsigned char b : edges)
            for (unsigned char c : edges) {
                check({char(a), char(b), char(c)});
                for (unsigned char d : edges) check({char(a), char(b), char(c), char(d)});
            }
    // Shows at most ten inputs, escaped, because the bytes themselves could upset the terminal
    // that prints the failure.
    auto some = [](const std::vector<std::string>& found) {
        std::string shown;
        for (std::size_t i = 0; i < found.size() && i < 10; ++i) shown += "\n  " + escaped(found[i]);
        return shown;
    };
    EXPECT_TRUE(unsafe.empty()) << unsafe.size() << " inputs come out unsafe for a terminal, such as:" << some(unsafe);
    EXPECT_TRUE(changed.empty()) << changed.size() << " inputs of safe text come out changed, such as:"
                                 << some(changed);
}

// ---- Command line ----

ParsedOptions parse(std::vector<const char*> arguments) {
    // The program name takes the place of argv[0], so the tests list only the real arguments.
    // Unlike main's argv, the array has no null pointer at its end, and the count alone bounds it.
    arguments.insert(arguments.begin(), "telvo-server");
    return parseOptions(static_cast<int>(arguments.size()), arguments.data());
}

TEST(Options, DefaultsListenEverywhereOnTheClientsPortAndAllowTheHomeNetwork) {
    ParsedOptions parsed = parse({});
    // An assertion, not an expectation: without a clean parse the options checked below would mean
    // nothing.
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.action, Options::Action::serve);
    EXPECT_EQ(endpointText(parsed.options.listen.get()), "0.0.0.0:2810");
    // No host given on the command line leaves mpdHost without a value, which lets locateMpd()
    // turn to the environment.
    EXPECT_FALSE(parsed.options.mpdHost);
    EXPECT_FALSE(parsed.options.logRequests) << "every info answered is logged by default";
    // Each peer as an IPv6 socket address, IPv4 ones mapped, as an IPv6 listener sees them.
    struct Peer {
        const char* address;
        bool allowed;  // in just one network of the list; else in none
    };
    for (const Peer& peer : {Peer{"127.0.0.1", true}, Peer{"10.1.2.3", true}, Peer{"172.16.0.1", true},
                             Peer{"172.31.255.255", true}, Peer{"192.168.1.20", true}, Peer{"::1", true},
                             Peer{"fd00::5", true}, Peer{"::ffff:192.168.1.20", true}, Peer{"8.8.8.8", false},
                             Peer{"172.32.0.1", false}, Peer{"192.169.0.1", false}, Peer{"2001:db8::1", false},
                             Peer{"::", false}}) {
        SCOPED_TRACE(peer.address);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        std::string text = peer.address;
        std::string mapped = text.find(':') == std::string::npos ? "::ffff:" + text : text;
        ASSERT_EQ(inet_pton(AF_INET6, mapped.c_str(), &address.sin6_addr), 1);
        // Counts the networks instead of stopping at the first match, so that overlapping or
        // repeated entries in the default list show up as a count of 2.
        std::size_t holding = 0;
        for (const Network& network : parsed.options.allow)
            holding += contains(network, reinterpret_cast<sockaddr*>(&address));
        EXPECT_EQ(holding, peer.allowed ? 1u : 0u)
            << peer.address << (peer.allowed ? " is not allowed by default" : " is allowed by default") << ": in "
            << holding << " networks of the default list";
    }
}

TEST(Options, TakesValuesAfterASpaceOrAnEqualsSign) {
    // Mixes both ways of giving a value in one command line, and puts the flag without a value
    // between options that have one, so that taking the next argument by mistake would be noticed.
    ParsedOptions parsed = parse({"--listen=[::1]:9000", "--mpd", "/run/mpd/socket", "--log-requests", "--allow",
                                  "10.0.0.0/8", "--allow=192.168.1.7"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_TRUE(parsed.options.logRequests);
    EXPECT_EQ(endpointText(parsed.options.listen.get()), "[::1]:9000");
    // The address is also kept as it was written, beside the parsed form.
    EXPECT_EQ(parsed.options.listenText, "[::1]:9000");
    EXPECT_EQ(parsed.options.mpdHost, "/run/mpd/socket");
    ASSERT_EQ(parsed.options.allow.size(), 2u) << "given networks replace the default list";
    EXPECT_EQ(parsed.options.allow[1].prefix, 32u);
}

// A host name's label holds 63 bytes at most, as the resolver takes it.
const std::string longestLabel = std::string(63, 'm') + ".casa";
const std::string labelTooLong = std::string(64, 'm') + ".casa";

struct MpdAddress {
    const char* text;
    // Without the brackets, which only separate an IPv6 address from its port. An interface after
    // % stays part of the host.
    std::string host;
    // 0 when the text names no port. It cannot collide with a given one, as ports start at 1.
    unsigned port;
};

TEST(Options, ReadsEveryFormOfTheMpdAddress) {
    for (const MpdAddress& address : {MpdAddress{"127.0.0.1:6601", "127.0.0.1", 6601},
                                      MpdAddress{"192.168.1.5", "192.168.1.5", 0},
                                      MpdAddress{"musica:6600", "musica", 6600},
                                      MpdAddress{"[::1]:6602", "::1", 6602},
                                      MpdAddress{"[::1]", "::1", 0},
                                      MpdAddress{"::1", "::1", 0},
                                      MpdAddress{"@mpd", "@mpd", 0},
                                      MpdAddress{"musica.casa.:6600", "musica.casa.", 6600},
                                      MpdAddress{"caja_de-musica", "caja_de-musica", 0},
                                      MpdAddress{longestLabel.c_str(), longestLabel, 0},
                                      MpdAddress{"[fe80::1%eth0]:6600", "fe80::1%eth0", 6600},
                                      MpdAddress{"/tmp/with@sign/socket", "/tmp/with@sign/socket", 0}}) {
        ParsedOptions parsed = parse({"--mpd", address.text});
        ASSERT_EQ(parsed.error, "") << address.text;
        EXPECT_EQ(parsed.options.mpdHost, address.host) << address.text;
        EXPECT_EQ(parsed.options.mpdPort, address.port) << address.text;
    }
}

TEST(Options, HelpAndVersion) {
    EXPECT_EQ(parse({"--help"}).options.action, Options::Action::help);
    EXPECT_EQ(parse({"-h"}).options.action, Options::Action::help);
    EXPECT_EQ(parse({"--version"}).options.action, Options::Action::version);
    // The help text carries its own final line feed.
    EXPECT_TRUE(helpText.ends_with("\n"));
}

struct Refused {
    std::vector<const char*> arguments;
    // The complete message, as the person starting the server reads it, so a change of wording has
    // to be made here too.
    std::string error;
};

TEST(Options, RefusesWhatCannotBeServedAndSaysWhy) {
    for (const Refused& refused : std::vector<Refused>{
             {{"--port", "2810"}, "opcion desconocida: --port"},
             {{"--log-requests=si"}, "opcion desconocida: --log-requests=si"},
             {{"info"}, "argumento de mas: \"info\""},
             {{"--listen"}, "--listen necesita un valor"},
             {{"--allow"}, "--allow necesita un valor"},
             {{"--listen", "0.0.0.0"}, "--listen: direccion no valida: \"0.0.0.0\" (se espera A.B.C.D:PUERTO o [IPv6]:PUERTO)"},
             {{"--listen", "box:2810"}, "--listen: direccion no valida: \"box:2810\" (se espera A.B.C.D:PUERTO o [IPv6]:PUERTO)"},
             {{"--listen", "0.0.0.0:0"}, "--listen: direccion no valida: \"0.0.0.0:0\" (se espera A.B.C.D:PUERTO o [IPv6]:PUERTO)"},
             {{"--listen", "0.0.0.0:65536"}, "--listen: direccion no valida: \"0.0.0.0:65536\" (se espera A.B.C.D:PUERTO o [IPv6]:PUERTO)"},
             {{"--listen", "192.168.01.10:2810"}, "--listen: direccion no valida: \"192.168.01.10:2810\" (se espera A.B.C.D:PUERTO o [IPv6]:PUERTO)"},
             {{"--listen", "::1:2810"}, "--listen: direccion no valida: \"::1:2810\" (se espera A.B.C.D:PUERTO o [IPv6]:PUERTO)"},
             {{"--allow", "10.0.0.0/33"}, "--allow: red no valida: \"10.0.0.0/33\" (se espera A.B.C.D/N o IPv6/N)"},
             {{"--allow", "10.0.0.0/"}, "--allow: red no valida: \"10.0.0.0/\" (se espera A.B.C.D/N o IPv6/N)"},
             {{"--allow", "lan"}, "--allow: red no valida: \"lan\" (se espera A.B.C.D/N o IPv6/N)"},
             {{"--allow", "::/129"}, "--allow: red no valida: \"::/129\" (se espera A.B.C.D/N o IPv6/N)"},
             {{"--mpd", ""}, "--mpd: direccion no valida: \"\""},
             {{"--mpd", ":6600"}, "--mpd: direccion no valida: \":6600\""},
             {{"--mpd", "127.0.0.1:"}, "--mpd: puerto no valido: \"\""},
             {{"--mpd", "127.0.0.1:http"}, "--mpd: puerto no valido: \"http\""},
             {{"--mpd", "[::1"}, "--mpd: direccion no valida: \"[::1\""},
             {{"--mpd", "127.0.0.1:6600:7"}, "--mpd: direccion no valida: \"127.0.0.1:6600:7\""},
             {{"--mpd", "a b"}, "--mpd: direccion no valida: \"a b\""},
             {{"--mpd", "musica..local"}, "--mpd: direccion no valida: \"musica..local\""},
             {{"--mpd", labelTooLong.c_str()}, "--mpd: direccion no valida: \"" + labelTooLong + "\""},
             {{"--mpd", "[musica]:6600"}, "--mpd: direccion no valida: \"[musica]:6600\""},
             {{"--mpd", "[fe80::1%a b]"}, "--mpd: direccion no valida: \"[fe80::1%a b]\""},
             {{"--listen", "127.0.0.1:2810", "--listen", "[::1]:2810"},
              "--listen dado mas de una vez: se escucha en una sola direccion"},
             {{"--mpd", "/run/mpd/socket", "--mpd=127.0.0.1"}, "--mpd dado mas de una vez: se habla con un solo mpd"},
             {{"--allow", "::ffff:1.2.3.4/95"}, "--allow: red no valida: \"::ffff:1.2.3.4/95\" (se espera A.B.C.D/N o IPv6/N)"},
             {{"--allow", "::ffff:0:0/80"}, "--allow: red no valida: \"::ffff:0:0/80\" (se espera A.B.C.D/N o IPv6/N)"},
             {{"--mpd", "secreto@127.0.0.1:6600"},
              "--mpd: la clave de mpd no va en la linea de ordenes, donde ps la muestra; pongala en MPD_HOST como "
              "clave@host"},
         }) {
        EXPECT_EQ(parse(refused.arguments).error, refused.error) << refused.arguments[0];
    }
}

// ---- Where mpd is ----

struct PlaceCase {
    const char* name;
    const char* host;  // MPD_HOST; nullptr: not set
    const char* port;  // MPD_PORT; nullptr: not set
    std::vector<const char*> arguments;
    // In the order in which they are to be tried; the comparison below is sensitive to it.
    std::vector<std::string> places;  // as logs name them; "socket": libmpdclient's
    std::string error;                // for settings that can never work
};

// MPD_HOST and MPD_PORT as every mpd client takes them, with a password
// alone in MPD_HOST counting as no host, and nothing but a port from 1 to
// 65535 taken as MPD_PORT.
TEST(Places, FollowMpdHostAndMpdPort) {
    std::unique_ptr<mpd_settings, decltype(&mpd_settings_free)> usual(mpd_settings_new(nullptr, 0, 0, nullptr, nullptr),
                                                                       &mpd_settings_free);
    ASSERT_NE(usual, nullptr);
    std::string socket = mpd_settings_get_host(usual.get());
    if (!socket.starts_with("/")) socket = "/var/run/mpd/socket";
    const std::string badPort = "MPD_PORT: puerto no valido: ";
    const std::string badHost = "MPD_HOST: host no valido: ";
    const std::string hostForms =
        " (se espera una ruta de socket, @nombre, un nombre o una direccion IP; el puerto va en MPD_PORT)";
    for (const PlaceCase& c : std::vector<PlaceCase>{
             {"nothing set", nullptr, nullptr, {}, {"socket", "127.0.0.1:6600"}, ""},
             {"a password alone", "clave@", nullptr, {}, {"socket", "127.0.0.1:6600"}, ""},
             {"a port alone", nullptr, "6601", {}, {"127.0.0.1:6601"}, ""},
             {"a password alone and a port", "clave@", "6601", {}, {"127.0.0.1:6601"}, ""},
             {"an empty host and a port", "", "6601", {}, {"127.0.0.1:6601"}, ""},
             {"an empty port", nullptr, "", {}, {"socket", "127.0.0.1:6600"}, ""},
             {"a host and a port", "clave@10.0.0.5", "6601", {}, {"10.0.0.5:6601"}, ""},
             // mpd's password is a quoted argument: spaces and all but control characters go in it.
             {"a password with spaces", "la clave @10.0.0.5", nullptr, {}, {"10.0.0.5:6600"}, ""},
             {"a password with a tab", "la\tclave@10.0.0.5", nullptr, {}, {}, "MPD_HOST: la clave lleva caracteres de control"},
             {"a password with a delete", "la\x7f" "clave@10.0.0.5", nullptr, {}, {}, "MPD_HOST: la clave lleva caracteres de control"},
             {"a socket and a port", "/tmp/mpd.socket", "6601", {}, {"/tmp/mpd.socket"}, ""},
             {"--mpd without a port", nullptr, "6601", {"--mpd", "10.0.0.6"}, {"10.0.0.6:6601"}, ""},
             {"--mpd with its port", nullptr, "6601", {"--mpd", "10.0.0.6:6602"}, {"10.0.0.6:6602"}, ""},
             {"a name for a port", nullptr, "abc", {}, {}, badPort + "\"abc\""},
             {"port 0", "10.0.0.5", "0", {}, {}, badPort + "\"0\""},
             {"the last port", "10.0.0.5", "65535", {}, {"10.0.0.5:65535"}, ""},
             {"--mpd with the last port", nullptr, nullptr, {"--mpd", "10.0.0.6:65535"}, {"10.0.0.6:65535"}, ""},
             {"a port past 65535", nullptr, "65536", {}, {}, badPort + "\"65536\""},
             {"a negative port", nullptr, "-5", {}, {}, badPort + "\"-5\""},
             {"digits and more", nullptr, "66x", {}, {}, badPort + "\"66x\""},
             {"a space before it", nullptr, " 6600", {}, {}, badPort + "\" 6600\""},
             {"a bad port beside --mpd", nullptr, "abc", {"--mpd", "10.0.0.6:6602"}, {}, badPort + "\"abc\""},
             // libmpdclient takes no port nor brackets in MPD_HOST: they would only fail a look-up.
             {"an IPv6 address", "::1", nullptr, {}, {"[::1]:6600"}, ""},
             {"a password and an IPv6 address", "clave@fd00::5", "6601", {}, {"[fd00::5]:6601"}, ""},
             {"an abstract socket", "@mpd", nullptr, {}, {"@mpd"}, ""},
             {"a port in MPD_HOST", "127.0.0.1:16601", nullptr, {}, {}, badHost + "\"127.0.0.1:16601\"" + hostForms},
             {"brackets in MPD_HOST", "[::1]", nullptr, {}, {}, badHost + "\"[::1]\"" + hostForms},
             {"a space in MPD_HOST", "clave@a b", nullptr, {}, {}, badHost + "\"a b\"" + hostForms},
             {"a bad MPD_HOST beside --mpd", "127.0.0.1:16601", nullptr, {"--mpd", "10.0.0.6"}, {"10.0.0.6:6600"}, ""},
         }) {
        SCOPED_TRACE(c.name);
        if (c.host) setenv("MPD_HOST", c.host, 1);
        else unsetenv("MPD_HOST");
        if (c.port) setenv("MPD_PORT", c.port, 1);
        else unsetenv("MPD_PORT");
        ParsedOptions parsed = parse(c.arguments);
        ASSERT_EQ(parsed.error, "");
        Located located = locateMpd(parsed.options);
        unsetenv("MPD_HOST");
        unsetenv("MPD_PORT");
        EXPECT_EQ(located.error, c.error);
        EXPECT_EQ(located.why, c.error.empty() ? PlaceError::none : PlaceError::settings);
        std::vector<std::string> shown;
        for (const MpdPlace& place : located.places) shown.push_back(place.shown);
        std::vector<std::string> expected = c.places;
        for (std::string& place : expected)
            if (place == "socket") place = socket;
        EXPECT_EQ(shown, expected);
        // The password is what MPD_HOST holds before its @, if anything.
        std::string host = c.host ? c.host : "";
        std::size_t at = host.find('@');
        std::string password = at != std::string::npos && at > 0 ? host.substr(0, at) : "";
        for (const MpdPlace& place : located.places) EXPECT_EQ(place.password, password);
    }
}

// ---- Addresses ----

TEST(Network, MatchesByPrefix) {
    // Builds the address in its own family, without mapping IPv4 into IPv6, so contains() is tried
    // with both kinds of peer. sockaddr_storage is large enough and suitably aligned for either,
    // and is returned by value.
    auto peer = [](const char* text) {
        sockaddr_storage storage{};
        if (std::string(text).find(':') == std::string::npos) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            inet_pton(AF_INET, text, &v4->sin_addr);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text, &v6->sin6_addr);
        }
        return storage;
    };
    struct Row {
        const char* network;
        const char* address;
        bool inside;
    };
    for (const Row& row : {Row{"192.168.1.0/24", "192.168.1.255", true}, Row{"192.168.1.0/24", "192.168.2.0", false},
                           Row{"172.16.0.0/12", "172.31.0.1", true}, Row{"172.16.0.0/12", "172.32.0.1", false},
                           Row{"0.0.0.0/0", "203.0.113.5", true}, Row{"0.0.0.0/0", "::1", false},
                           Row{"10.9.9.9", "10.9.9.9", true}, Row{"10.9.9.9", "10.9.9.8", false},
                           Row{"fc00::/7", "fdff::1", true}, Row{"fc00::/7", "fe00::1", false},
                           Row{"::1/128", "::1", true}, Row{"10.0.0.0/8", "::ffff:10.1.1.1", true},
                           // IPv4-mapped networks are the IPv4 networks they name; one
                           // that reaches past the mapped range stays IPv6.
                           Row{"::ffff:0:0/96", "10.1.1.1", true}, Row{"::ffff:0:0/96", "::ffff:10.1.1.1", true},
                           Row{"::ffff:192.168.1.0/120", "192.168.1.7", true},
                           Row{"::ffff:192.168.1.0/120", "::ffff:192.168.1.255", true},
                           Row{"::ffff:192.168.1.0/120", "192.168.2.7", false},
                           Row{"::ffff:10.0.0.7", "10.0.0.7", true}, Row{"::ffff:10.0.0.7", "10.0.0.8", false},
                           Row{"::ffff:10.0.0.7", "::ffff:10.0.0.7", true}, Row{"::/0", "10.1.1.1", false},
                           Row{"::/0", "2001:db8::1", true}}) {
        auto network = parseNetwork(row.network);
        // Stops before the dereference below if the text was not accepted as a network.
        ASSERT_TRUE(network) << row.network;
        // Kept in a variable because contains() takes a pointer to it.
        sockaddr_storage address = peer(row.address);
        EXPECT_EQ(contains(*network, reinterpret_cast<sockaddr*>(&address)), row.inside)
            << row.address << " in " << row.network;
    }
}

// Fairness counts hosts: one per IPv4 address, IPv4-mapped or not, and one
// per IPv6 /64, whose addresses a host takes at will.
TEST(HostKey, IsOnePerIPv4AddressAndPerIPv6Slash64) {
    struct Pair {
        const char* one;
        const char* other;
        bool sameHost;
    };
    auto key = [](const char* text) {
        auto endpoint = parseEndpoint(std::string_view(text).find(':') == std::string_view::npos
                                          ? std::string(text) + ":1000"
                                          : "[" + std::string(text) + "]:2000");
        EXPECT_TRUE(endpoint) << text;
        // GoogleTest's fatal assertions need a function that returns nothing, so this lambda
        // reports the failure and returns an empty key instead of dereferencing.
        return endpoint ? hostKey(endpoint->get()) : std::string();
    };
    for (const Pair& pair : {Pair{"fd00:a::1", "fd00:a::ffff:ffff:ffff:ffff", true},
                             Pair{"2001:db8:1:2::5", "2001:db8:1:2:abcd::9", true},
                             Pair{"fd00:a::1", "fd00:a:0:1::1", false}, Pair{"fd00:a::1", "fd00:b::1", false},
                             Pair{"192.168.1.2", "::ffff:192.168.1.2", true}, Pair{"192.168.1.2", "192.168.1.2", true},
                             Pair{"192.168.1.2", "192.168.1.3", false},
                             Pair{"::ffff:192.168.1.2", "::ffff:192.168.1.3", false},
                             // The same first bytes in either family are two hosts.
                             Pair{"10.0.0.1", "a00:1::", false}}) {
        SCOPED_TRACE(std::string(pair.one) + " and " + pair.other);
        EXPECT_EQ(key(pair.one) == key(pair.other), pair.sameHost);
    }
}

// On the box's own networks every machine of the LAN shares one /64: there
// a host is one address. Elsewhere the /64 still is one host.
TEST(HostKey, IsOnePerIPv6AddressWithinTheBoxsOwnNetworks) {
    // Passed to hostKey() as its second argument; the test above leaves that out and so gets the
    // /64 rule for all IPv6 addresses.
    std::vector<Network> own = {*parseNetwork("fd00:1::/64")};
    auto key = [&](const char* text) {
        auto endpoint = parseEndpoint("[" + std::string(text) + "]:2000");
        EXPECT_TRUE(endpoint) << text;
        return endpoint ? hostKey(endpoint->get(), own) : std::string();
    };
    EXPECT_NE(key("fd00:1::99"), key("fd00:1::1"));
    EXPECT_EQ(key("fd00:1::99"), key("fd00:1::99"));
    EXPECT_EQ(key("fd00:2::1"), key("fd00:2::5")) << "a /64 not the box's own is one host";
    // The fourth group puts the second address outside the listed /64, so the two differ whichever
    // rule applies to each.
    EXPECT_NE(key("fd00:1::1"), key("fd00:1:0:1::1"));
}

// The /64 of an address the server listens on is its own; an unspecified or
// loopback one names no network.
TEST(HostKey, OwnNetworksIncludeTheListeningAddresssSlash64) {
    auto address = [](const char* text) { return *parseEndpoint(text); };
    // The peer's port is needed only to write an endpoint; contains() is asked about the address.
    auto has = [](const std::vector<Network>& own, const char* peer) {
        Endpoint endpoint = *parseEndpoint("[" + std::string(peer) + "]:1");
        return std::any_of(own.begin(), own.end(), [&](const Network& n) { return contains(n, endpoint.get()); });
    };
    // Three listening addresses, of which only the first names a network.
    std::vector<Network> own = ownSlash64s({address("[fd00:7::2]:2810"), address("[::]:2810"), address("[::1]:2810")});
    EXPECT_TRUE(has(own, "fd00:7::99"));
    EXPECT_FALSE(has(own, "fd00:7:0:1::99"));
    // If "::" or "::1" had added its /64, that network would be ::/64 and would hold ::5.
    EXPECT_FALSE(has(own, "::5")) << "the unspecified address names no network";
}

TEST(Endpoint, IsWrittenAsTheLogsShowIt) {
    // Text that is parsed and written again must come back unchanged, at both ends of the port
    // range among others.
    for (const char* text : {"192.168.1.10:2810", "[::1]:1", "[fd00::1:2]:65535"}) {
        auto endpoint = parseEndpoint(text);
        ASSERT_TRUE(endpoint) << text;
        EXPECT_EQ(endpointText(endpoint->get()), text);
    }
    auto mapped = parseEndpoint("[::ffff:10.0.0.7]:4000");
    ASSERT_TRUE(mapped);
    // A mapped address is shown as plain IPv4, without brackets, so a client looks the same in the
    // logs whichever kind of listener accepted it.
    EXPECT_EQ(endpointText(mapped->get()), "10.0.0.7:4000");
}

// ---- The log's quotas ----

struct Failed {
    std::string kind;
    std::chrono::milliseconds at;
    bool logged;
};

struct QuotaCase {
    const char* name;
    std::vector<Failed> failures;
    std::optional<std::chrono::milliseconds> countDue;  // none: nothing to count
};

// Failures of each kind: one line a second, the rest counted and the count
// due once that second is over; past the eight kinds followed at once, any
// other kind shares one more quota of a line a second.
TEST(KindQuotas, LogOneLineASecondOfEachKindAndCountTheRest) {
    using std::chrono::milliseconds;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<Failed> nineKinds;
    for (char kind = 'a'; kind <= 'h'; ++kind) nineKinds.push_back({std::string(1, kind), milliseconds(0), true});
    nineKinds.push_back({"i", milliseconds(1), true});
    nineKinds.push_back({"j", milliseconds(2), false});
    for (const QuotaCase& c : std::vector<QuotaCase>{
             {"one alone", {{"a", milliseconds(0), true}}, std::nullopt},
             {"a second in its second", {{"a", milliseconds(0), true}, {"a", milliseconds(999), false}}, milliseconds(1000)},
             {"one in the next second", {{"a", milliseconds(0), true}, {"a", milliseconds(1000), true}}, std::nullopt},
             {"kinds apart",
              {{"a", milliseconds(0), true}, {"b", milliseconds(10), true}, {"b", milliseconds(20), false}},
              milliseconds(1010)},
             {"past eight kinds, the others share one", nineKinds, milliseconds(1001)},
         }) {
        SCOPED_TRACE(c.name);
        KindQuotas quotas;
        for (const Failed& failure : c.failures)
            EXPECT_EQ(kindAllows(quotas, failure.kind, start + failure.at), failure.logged)
                << failure.kind << " at " << failure.at.count() << " ms";
        auto due = nextCount(quotas);
        if (c.countDue)
            EXPECT_EQ(due, start + *c.countDue);
        else
            EXPECT_EQ(due, std::chrono::steady_clock::time_point::max());
    }
}

// The count line of what a quota left out, one or many, and then nothing
// until more is left out.
TEST(LineQuota, CountsWhatItLeftOutInOneLine) {
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    LineQuota quota{"comandos desconocidos"};
    for (unsigned i = 0; i < quota.lines; ++i) EXPECT_TRUE(quotaAllows(quota, start));
    EXPECT_FALSE(quotaAllows(quota, start + std::chrono::milliseconds(999)));
    EXPECT_EQ(skippedLine(quota), "sin registrar: 1 mas comandos desconocidos");
    EXPECT_EQ(skippedLine(quota), "");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(quotaAllows(quota, start + std::chrono::milliseconds(999)));
    EXPECT_EQ(skippedLine(quota), "sin registrar: 3 mas comandos desconocidos");
}

// What the log writes while `step` runs, standard error taken for the time.
std::string loggedDuring(const std::function<void()>& step) {
    flushLog();  // what waited before goes where it was going
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return "";
    }
    Fd reader(ends[0]), writer(ends[1]), saved(dup(STDERR_FILENO));
    EXPECT_EQ(dup2(writer.fd, STDERR_FILENO), STDERR_FILENO) << std::strerror(errno);
    step();
    flushLog();
    EXPECT_EQ(dup2(saved.fd, STDERR_FILENO), STDERR_FILENO) << std::strerror(errno);
    std::string text;
    std::array<char, 4096> chunk;
    for (ssize_t got; (got = read(reader.fd, chunk.data(), chunk.size())) > 0;) text.append(chunk.data(), std::size_t(got));
    return text;
}

// The first line of a new second tells the count of the last one's lines
// left out, before it is let through; that count is not told again.
TEST(LineQuota, ANewSecondTellsTheLastOnesCountFirst) {
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    LineQuota quota{"comandos desconocidos"};
    for (unsigned i = 0; i < quota.lines; ++i) EXPECT_TRUE(allowLine(quota, start));
    EXPECT_FALSE(allowLine(quota, start));
    std::string logged = loggedDuring([&] { EXPECT_TRUE(allowLine(quota, start + std::chrono::milliseconds(1500))); });
    EXPECT_TRUE(std::regex_match(logged, std::regex("[0-9/: ]{20}sin registrar: 1 mas comandos desconocidos\n")))
        << logged;
    EXPECT_EQ(skippedLine(quota), "");
}

// A line past 2048 bytes (an mpd error of 60,000, say) is cut there, ending
// in "..."; one of 2048 is kept whole.
TEST(LogBuffer, CutsALongLineAt2048Bytes) {
    const std::string when = "2027/01/03 12:00:00 ";
    LogBuffer buffer;
    bufferLine(buffer, when, std::string(60000, 'e'));
    EXPECT_EQ(buffer.waiting, when + std::string(2045, 'e') + "...\n");
    buffer = LogBuffer{};
    bufferLine(buffer, when, std::string(2048, 'e'));
    EXPECT_EQ(buffer.waiting, when + std::string(2048, 'e') + "\n");
}

// Lines that do not fit are counted in lines of their own; a count
// written up to its last byte is out: every line given is written or
// counted once, and the lines a full disk drops after that are counted
// alone, not with a count already told.
TEST(LogBuffer, CountsEachLostLineOnce) {
    const std::string when = "2027/01/03 12:00:00 ";
    const std::string line(1000, 'l');
    constexpr std::size_t given = 100;  // far more than the buffer holds
    LogBuffer buffer;
    for (std::size_t i = 0; i < given; ++i) bufferLine(buffer, when, line);
    std::string written;
    for (int write = 0; write < 3 && !buffer.waiting.empty(); ++write) {
        written += buffer.waiting;
        bufferWritten(buffer, buffer.waiting.size());
        bufferLostCount(buffer, when);  // as once all that waited is out
    }
    EXPECT_EQ(buffer.waiting, "") << "a count told again";
    std::istringstream out(written);
    std::size_t logged = 0, counted = 0;
    const std::regex count("[0-9/: ]{20}se perdieron ([0-9]+) lineas del registro");
    for (std::string text; std::getline(out, text);) {
        std::smatch found;
        if (text == when + line)
            ++logged;
        else if (std::regex_match(text, found, count))
            counted += std::stoul(found[1]);
        else
            ADD_FAILURE() << "a line of neither kind: " << text.substr(0, 80);
    }
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(logged + counted, given) << logged << " written, " << counted << " counted";

    bufferLine(buffer, when, "a");
    bufferLine(buffer, when, "b");
    EXPECT_EQ(buffer.waiting, when + "a\n" + when + "b\n");
    bufferDropped(buffer);  // the disk is full
    EXPECT_EQ(buffer.waiting, "");
    bufferLostCount(buffer, when);
    EXPECT_EQ(buffer.waiting, when + "se perdieron 2 lineas del registro\n");
}

// ---- Telling systemd ----

// A manager that reads nothing fills its queue in a few messages; a
// blocking send would then hang. The notifier keeps what cannot go, with
// every READY and STOPPING and the newest status, and sends it once there
// is room.
TEST(Notifier, AManagerThatReadsNothingNeverMakesItWait) {
    // mkdtemp() replaces the six X in place, so the template has to be a writable string, and the
    // socket's path can only be built after the call.
    std::string dir = (std::filesystem::temp_directory_path() / "telvo-notify-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string path = dir + "/notify";
    // Stands in for systemd's end. Nothing is read from it until take() runs, so its queue fills
    // up during the loop below.
    Fd manager(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies no terminating zero; the zero-initialised structure supplies it.
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(manager.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    Notifier notifier = openNotifier();
    // Unset right after opening, so the variable does not reach other tests; the notifier keeps
    // using the socket it has opened.
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(notifier.socket) << notifier.failure;

    notify(notifier, "READY=1");
    // Makes the statuses long enough to tell a bounded backlog from one that keeps them all: a
    // thousand of about 110 bytes would come to some 110000.
    const std::string padding(100, '.');
    for (int i = 0; i < 1000; ++i) {
        notify(notifier, "STATUS=" + std::to_string(i) + padding);
        // Sent in the middle, when the queue is already full, so it has to wait while hundreds of
        // newer statuses replace each other around it.
        if (i == 500) notify(notifier, "STOPPING=1");
    }
    // True means that something is still waiting to be sent.
    EXPECT_TRUE(retryNotify(notifier)) << "the full queue took everything";
    // The bound is 4096 bytes and one status with its label and number, 4212 in all, far below
    // what keeping each status would need.
    EXPECT_LT(notifier.waiting.size(), 4096u + padding.size() + 16) << "old statuses were kept";
    // A full queue is a reason to wait, not a failure to report.
    EXPECT_EQ(notifier.failure, "");

    std::vector<std::string> received;
    // Empties the manager's queue without blocking: once it is empty, recv() returns -1 and the
    // loop ends. The buffer is larger than the bound checked above, so a combined message is not
    // cut short.
    auto take = [&] {
        std::array<char, 8192> message;
        for (ssize_t got; (got = recv(manager.fd, message.data(), message.size(), MSG_DONTWAIT)) > 0;)
            received.emplace_back(message.data(), std::size_t(got));
    };
    take();
    ASSERT_FALSE(received.empty());
    // The first message was sent while there was still room, so it arrives by itself and ahead of
    // the statuses.
    EXPECT_EQ(received.front(), "READY=1");
    // Draining the queue has made room, so one retry now sends all that was held back, and false
    // says that nothing remains.
    EXPECT_FALSE(retryNotify(notifier)) << "what waited did not go once there was room";
    take();
    // The backlog arrives as one datagram with a line for each entry. STOPPING=1 must be among
    // them, and the last line must be the newest status, 999, since the loop ends there.
    const std::string& last = received.back();
    EXPECT_NE(last.find("STOPPING=1\n"), std::string::npos) << last.substr(0, 200);
    EXPECT_TRUE(last.ends_with("\nSTATUS=999" + padding)) << last.substr(last.size() > 200 ? last.size() - 200 : 0);
    std::filesystem::remove_all(dir);
}

// A path too long for a socket address is said to be so.
TEST(Notifier, APathTooLongIsSaidToBeTooLong) {
    // 205 characters, more than the path field of a Unix socket address can hold.
    std::string path = "/tmp/" + std::string(200, 'n');
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    Notifier tooLong = openNotifier();
    // Has no leading slash, so it is refused for its form, with a message different from the one
    // for length.
    setenv("NOTIFY_SOCKET", "tmp/notify", 1);
    Notifier relative = openNotifier();
    unsetenv("NOTIFY_SOCKET");
    // Without a socket the notifier still comes back as a value, with the reason in failure;
    // opening it does not throw or end the process.
    EXPECT_FALSE(tooLong.socket);
    EXPECT_EQ(tooLong.failure, "NOTIFY_SOCKET: ruta demasiado larga para un socket: no se avisa a systemd");
    EXPECT_EQ(relative.failure, "NOTIFY_SOCKET no es la ruta de un socket: no se avisa a systemd");
}

}  // namespace
