// What clients send and what they are answered, from any bytes: a word is
// recognised as the words are written, never taken before it is whole,
// never refused while it may still become one; and every answer, built from
// any status and song mpd could give, is one a terminal can show (valid
// UTF-8, no control character but its line feeds), ends its line and fits
// in one answer. A broken rule aborts with a line that says which.

#include "input.hpp"
#include "log.hpp"
#include "mirror.hpp"
#include "terminal_text.hpp"
#include "words.hpp"

#include <mpd/client.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;

[[noreturn]] void broken(const std::string& rule, std::string_view about) {
    std::fprintf(stderr, "broken rule: %s, for %s\n", rule.c_str(), escapedForLog(about.substr(0, 200)).c_str());
    std::abort();
}

constexpr std::array<std::string_view, 3> wordNames = {"play", "pause", "info"};

void checkRecognise(std::string_view received, bool finished) {
    std::optional<Word> word = recognise(received, finished);
    if (!word) {
        if (finished) broken("a finished arrival left undecided", received);
        if (received.size() > longestWord) broken("an arrival longer than a word left undecided", received);
        return;
    }
    std::string_view bare = received;
    if (bare.ends_with("\r\n"))
        bare.remove_suffix(2);
    else if (bare.ends_with("\n"))
        bare.remove_suffix(1);
    if (*word != Word::unknown && bare != wordName(*word)) broken("taken for " + std::string(wordName(*word)), received);
    bool aWord = false;
    for (std::string_view name : wordNames) aWord = aWord || bare == name;
    if (aWord && *word == Word::unknown) broken("a word refused", received);
    // Refused early only when no more bytes could make it a word.
    if (!finished && *word == Word::unknown)
        for (std::string_view name : wordNames)
            for (std::string_view end : {"", "\n", "\r\n"})
                if ((std::string(name) + std::string(end)).starts_with(received))
                    broken("refused while it could still become " + std::string(name), received);
    std::string logged = loggedWord(received, *word);
    if (logged.empty() || escapedForLog(logged) != logged) broken("logged with bytes the log does not take", received);
}

void checkAnswer(const std::string& answer, std::string_view what) {
    if (answer.empty() || answer.back() != '\n') broken(std::string(what) + " without its line end", answer);
    if (answer.size() > answerLimit) broken(std::string(what) + " of " + std::to_string(answer.size()) + " bytes", answer);
    if (std::string why = unsafeForTerminal(answer); !why.empty()) broken(std::string(what) + ": " + why, answer);
}

void checkText(std::string_view bytes) {
    std::string text = asText(bytes);
    if (!validUtf8(text)) broken("text from mpd not UTF-8", bytes);
    for (char c : text)
        if (c == '\n') broken("text from mpd with a line feed", bytes);
    if (!unsafeForTerminal(text).empty()) broken("text from mpd a terminal cannot show", bytes);
    if (unsafeForTerminal(bytes).empty() && bytes.find('\n') == std::string_view::npos && text != bytes)
        broken("text from mpd changed though it was safe", bytes);
    std::size_t limit = text.size() / 2;
    std::string_view cut = cutAtCharacter(text, limit);
    if (cut.size() > limit || !text.starts_with(cut) || !validUtf8(cut)) broken("a cut inside a character", text);
    checkAnswer(failureAnswer(text), "a failure");
    checkAnswer(doneAnswer(Word::play, text), "a word done");
}

// Names mpd gives the status and the song, and one the fuzzer makes.
constexpr std::array<const char*, 20> statusNames = {
    "volume", "repeat", "random", "single", "consume", "playlist", "playlistlength", "state", "song", "songid",
    "nextsong", "elapsed", "duration", "time", "bitrate", "audio", "error", "mixrampdb", "xfade", "updating_db"};
constexpr std::array<const char*, 8> songNames = {"Artist", "Title", "Name", "Time", "duration", "Pos", "Id", "Album"};

struct StatusFree {
    void operator()(mpd_status* status) const { mpd_status_free(status); }
};
struct SongFree {
    void operator()(mpd_song* song) const { mpd_song_free(song); }
};

void checkAnswers(Input& input) {
    std::unique_ptr<mpd_status, StatusFree> status(mpd_status_begin());
    if (!status) return;
    for (unsigned pairs = input.byte() % 24; pairs > 0; --pairs) {
        std::uint8_t which = input.byte();
        std::string name = which < 200 ? statusNames[which % statusNames.size()] : input.text(16);
        std::string value = input.text(2048);
        mpd_pair pair{name.c_str(), value.c_str()};
        mpd_status_feed(status.get(), &pair);
    }
    std::unique_ptr<mpd_song, SongFree> song;
    if (input.byte() & 1) {
        std::string file = input.text(2048);
        mpd_pair first{"file", file.c_str()};
        song.reset(mpd_song_begin(&first));
        for (unsigned pairs = input.byte() % 12; song && pairs > 0; --pairs) {
            std::uint8_t which = input.byte();
            std::string name = which < 200 ? songNames[which % songNames.size()] : input.text(16);
            std::string value = input.text(2048);
            mpd_pair pair{name.c_str(), value.c_str()};
            if (!mpd_song_feed(song.get(), &pair)) break;  // the pair begins another song
        }
    }
    Clock::time_point taken = Clock::time_point{} + 1000h;
    Mirror mirror = mirrorOf(status.get(), song.get(), taken);
    Player player = playerNow(mirror, taken + std::chrono::milliseconds(input.byte() * 20));
    std::string info = infoAnswer(player), state = stateAnswer(player);
    checkAnswer(info, "info");
    checkAnswer(state, "a state");
    if (!info.starts_with("Estado: ") || !state.starts_with("Estado: ")) broken("an answer without its state first", info);
    if (info.find("\nCancion: ") == std::string::npos || state.find("\nCancion: ") == std::string::npos)
        broken("an answer without its song", info);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    abandonLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Input input{bytes, size};
    std::uint8_t head = input.byte();
    checkRecognise(input.bytes(head % 16), head & 0x80);
    checkText(input.text(4096));
    checkAnswers(input);
    return 0;
}
