// The words the server takes and the texts it answers with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

enum class Word { play, pause, info, unknown };

// Every answer goes out in one write the client reads at once.
constexpr std::size_t answerLimit = 1024;

// The longest arrival that can still be a word: "pause" and a CR LF.
constexpr std::size_t longestWord = 7;

// What the bytes received so far ask for, or nothing while they may still
// grow into a word. Once the client has stopped sending (it closed its side,
// or the deadline passed), whatever arrived is taken as it stands.
std::optional<Word> recognise(std::string_view received, bool finished);

std::string_view wordName(Word word);

// How a log line names what arrived: a word as it is, other bytes quoted
// with anything unprintable as \xNN, nothing at all as "-".
std::string loggedWord(std::string_view received, Word word);

// Text for the log: every byte outside printable ASCII as \xNN.
std::string escapedForLog(std::string_view text);

// Text from mpd made safe for the user's terminal: every control character
// (C0, DEL, C1) and every byte that is not part of valid UTF-8 becomes U+FFFD.
// The result is valid UTF-8 and holds no control character.
std::string asText(std::string_view bytes);

// The longest time mpd can mean: it counts a song's length and the time
// into it in signed 32-bit milliseconds. A longer one is nonsense, shown as
// unknown.
constexpr unsigned longestMpdSeconds = 2'147'483;

// The player as one status query sees it; a number mpd cannot mean (a
// volume past 100, a song past the queue's end) is shown as unknown.
struct Player {
    enum class State { stopped, playing, paused, unknown } state = State::unknown;
    enum class Single { off, on, once } single = Single::off;
    bool hasSong = false;
    std::string artist, title, name, uri;  // name: a stream's own, for when it has no title
    unsigned elapsedSeconds = 0;  // as of the moment of the answer
    std::optional<unsigned> totalSeconds;  // none: a stream, with no length
    int volume = -1;  // -1: mpd has no mixer
    int songPosition = -1;
    unsigned queueLength = 0;
    bool repeat = false, random = false, consume = false;
    std::string error;  // mpd's own, as text: why it stopped, say
    bool operator==(const Player&) const = default;
};

// Why mpd could not be used: it could not be reached at a place, for the
// system's reason, or it failed, as its own message or the server's
// finding about what it sent says.
struct MpdFault {
    enum class Kind { unreached, failed } kind = Kind::failed;
    std::string place;    // unreached: where, as shown
    std::string message;  // as the system or mpd gave it
};

// The line that tells the fault, unescaped: for the log, and for the answer once made text.
std::string faultLine(const MpdFault& fault);

// Why a word got no state: the fault, and whether the word ran all the
// same, only its state could not follow.
struct MpdFailure {
    MpdFault fault;
    bool done = false;
};

// What became of a word asked of mpd: the player's state after it, or why not.
using MpdOutcome = std::variant<Player, MpdFailure>;

// What the client that asked for the word is answered: info's lines, or
// play's and pause's, or why not. A word done is the one that ran.
std::string answerFor(Word word, const MpdOutcome& outcome);

// Estado and Cancion, and Cola when the queue is empty: what play and pause answer.
std::string stateAnswer(const Player& player);

// Every line of the player's state: what info answers.
std::string infoAnswer(const Player& player);

constexpr std::string_view unknownAnswer = "Comando desconocido. Comandos: play, pause, info\n";

// One line saying why mpd could not do it, cut to fit an answer.
std::string failureAnswer(std::string_view line);

// mpd did the word but would not tell its state afterwards: the failure line says why.
std::string doneAnswer(Word word, std::string_view failure);

// The longest start of text that fits in limit bytes without splitting a
// UTF-8 character.
std::string_view cutAtCharacter(std::string_view text, std::size_t limit);

// The text as it fits in limit bytes: whole, or cut without splitting a
// character and ending in "..." to say where.
std::string cutWithMark(std::string_view text, std::size_t limit);
