#include "words.hpp"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<std::string_view, Word>, 3> words = {{
    {"play", Word::play},
    {"pause", Word::pause},
    {"info", Word::info},
}};

// Whether more bytes could still turn what arrived into the word, with or
// without the line end someone typing into nc adds.
bool couldBecome(std::string_view received, std::string_view word) {
    if (received.size() <= word.size()) return word.starts_with(received);
    return received.starts_with(word) && std::string_view("\r\n").starts_with(received.substr(word.size()));
}

std::string_view stateName(Player::State state) {
    switch (state) {
    case Player::State::playing: return "reproduciendo";
    case Player::State::paused: return "en pausa";
    case Player::State::stopped: return "detenido";
    case Player::State::unknown: break;
    }
    return "desconocido";
}

// The title, then a stream's name (a radio's title is often empty), then the file.
std::string songName(const Player& player) {
    if (!player.hasSong) return "ninguna";
    if (player.title.empty()) return player.name.empty() ? player.uri : player.name;
    if (player.artist.empty()) return player.title;
    return player.artist + " - " + player.title;
}

std::string_view yesNo(bool value) { return value ? "si" : "no"; }

std::string_view singleText(Player::Single single) {
    switch (single) {
    case Player::Single::on: return "si";
    case Player::Single::once: return "una vez";
    case Player::Single::off: break;
    }
    return "no";
}

std::string twoDigits(unsigned value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// m:ss below an hour, h:mm:ss from one on.
std::string clock(unsigned seconds) {
    unsigned hours = seconds / 3600, minutes = seconds / 60 % 60;
    std::string shown = hours > 0 ? std::to_string(hours) + ":" + twoDigits(minutes) : std::to_string(minutes);
    return shown + ":" + twoDigits(seconds % 60);
}

// A time mpd cannot mean is unknown.
std::string timeText(unsigned seconds) { return seconds > longestMpdSeconds ? "desconocido" : clock(seconds); }

std::string volumeText(int volume) {
    if (volume == -1) return "sin mezclador";
    if (volume < 0 || volume > 100) return "desconocido";
    return std::to_string(volume) + "%";
}

std::string queueText(const Player& player) {
    // The current song is in the queue, or there is none.
    bool placed = player.songPosition == -1 ||
                  (player.songPosition >= 0 && static_cast<unsigned>(player.songPosition) < player.queueLength);
    if (!placed) return "desconocida";
    if (player.queueLength == 0) return "vacia";
    if (player.songPosition >= 0)
        return std::to_string(player.songPosition + 1) + " de " + std::to_string(player.queueLength);
    return std::to_string(player.queueLength) + (player.queueLength == 1 ? " cancion" : " canciones");
}

// A line of text from mpd, cut to `limit` bytes with its line end.
std::string cutLine(std::string_view label, std::string_view text, std::size_t limit) {
    return std::string(label) + cutWithMark(text, limit - label.size() - 1) + "\n";
}

// The state, and mpd's error after it when it has one: that line may take
// half of the answer, the song the rest.
std::string stateLine(const Player& player) {
    std::string line = "Estado: " + std::string(stateName(player.state)) + "\n";
    if (!player.error.empty()) line += cutLine("Error: ", player.error, answerLimit / 2);
    return line;
}

// The Cancion line gets what the others leave of the answer, and says where it was cut.
std::string answerAround(const std::string& before, const Player& player, const std::string& after) {
    return before + cutLine("Cancion: ", songName(player), answerLimit - before.size() - after.size()) + after;
}

}  // namespace

std::optional<Word> recognise(std::string_view received, bool finished) {
    std::string_view word = received;
    if (word.ends_with("\r\n"))
        word.remove_suffix(2);
    else if (word.ends_with("\n"))
        word.remove_suffix(1);
    for (auto [name, value] : words)
        if (word == name) return value;
    if (!finished)
        for (auto [name, value] : words)
            if (couldBecome(received, name)) return std::nullopt;
    return Word::unknown;
}

std::string_view wordName(Word word) {
    for (auto [name, value] : words)
        if (value == word) return name;
    return "?";
}

namespace {

constexpr std::string_view hex = "0123456789abcdef";

// The byte as the log shows it: printable ASCII as it is, any other as \xHH.
void appendShown(std::string& shown, char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
        shown += c;
        return;
    }
    shown += "\\x";
    shown += hex[byte >> 4];
    shown += hex[byte & 0xf];
}

// The length of the valid UTF-8 character at the start of bytes, or 0.
std::size_t characterLength(std::string_view bytes) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    auto follows = [&](std::size_t i) { return i < bytes.size() && (at(i) & 0xC0) == 0x80; };
    unsigned char lead = at(0);
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;  // a continuation byte, or an overlong lead
    if (lead < 0xE0) return follows(1) ? 2 : 0;
    if (lead < 0xF0) {
        if (!follows(1) || !follows(2)) return 0;
        if (lead == 0xE0 && at(1) < 0xA0) return 0;   // overlong
        if (lead == 0xED && at(1) >= 0xA0) return 0;  // a surrogate
        return 3;
    }
    if (lead < 0xF5) {
        if (!follows(1) || !follows(2) || !follows(3)) return 0;
        if (lead == 0xF0 && at(1) < 0x90) return 0;   // overlong
        if (lead == 0xF4 && at(1) >= 0x90) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::string loggedWord(std::string_view received, Word word) {
    if (word != Word::unknown) return std::string(wordName(word));
    if (received.empty()) return "-";
    std::string shown = "\"";
    for (char c : received) {
        if (c == '"' || c == '\\') shown += '\\';
        appendShown(shown, c);
    }
    return shown + "\"";
}

std::string escapedForLog(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) appendShown(shown, c);
    return shown;
}

std::string asText(std::string_view bytes) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t length = characterLength(bytes);
        auto lead = static_cast<unsigned char>(bytes[0]);
        bool control = lead < 0x20 || lead == 0x7F || (lead == 0xC2 && length == 2 && static_cast<unsigned char>(bytes[1]) < 0xA0);
        if (length == 0 || control) {
            text += replacement;
            bytes.remove_prefix(length == 0 ? 1 : length);
        } else {
            text += bytes.substr(0, length);
            bytes.remove_prefix(length);
        }
    }
    return text;
}

std::string stateAnswer(const Player& player) {
    // Nothing to play: the answer says why nothing plays.
    return answerAround(stateLine(player), player, player.queueLength == 0 ? "Cola: vacia\n" : "");
}

namespace {

// info's answer, made anew.
std::string composedInfo(const Player& player) {
    std::string after;
    if (player.state == Player::State::playing || player.state == Player::State::paused) {
        after += "Tiempo: " + timeText(player.elapsedSeconds);
        if (player.totalSeconds) after += " / " + timeText(*player.totalSeconds);
        after += "\n";
    }
    after += "Volumen: " + volumeText(player.volume) + "\n";
    after += "Cola: " + queueText(player) + "\n";
    after += "Repetir: " + std::string(yesNo(player.repeat)) + "\n";
    after += "Aleatorio: " + std::string(yesNo(player.random)) + "\n";
    after += "Solo una: " + std::string(singleText(player.single)) + "\n";
    after += "Consumir: " + std::string(yesNo(player.consume)) + "\n";
    return answerAround(stateLine(player), player, after);
}

}  // namespace

std::string infoAnswer(const Player& player) {
    // Asked again and again (a status bar asks every second, a busy LAN
    // many times a second), info's answer stays the same until the player
    // changes or a second passes: the last one made is kept.
    thread_local Player last;
    thread_local std::string answer;
    if (answer.empty() || player != last) {
        answer = composedInfo(player);
        last = player;
    }
    return answer;
}

std::string doneAnswer(Word word, std::string_view failure) {
    std::string head = "Hecho: " + std::string(wordName(word)) + "\n";
    return head + cutLine("Estado desconocido: ", failure, answerLimit - head.size());
}

std::string failureAnswer(std::string_view line) {
    return std::string(cutAtCharacter(line, answerLimit - 1)) + "\n";
}

std::string faultLine(const MpdFault& fault) {
    if (fault.kind == MpdFault::Kind::unreached)
        return "No se pudo conectar con mpd en " + fault.place + ": " + fault.message;
    // mpd's own words in the client's form: its first letter in lower case.
    std::string text = fault.message;
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return "Error de mpd: " + text;
}

std::string answerFor(Word word, const MpdOutcome& outcome) {
    if (const auto* failure = std::get_if<MpdFailure>(&outcome)) {
        std::string line = asText(faultLine(failure->fault));
        return failure->done ? doneAnswer(word, line) : failureAnswer(line);
    }
    const Player& player = std::get<Player>(outcome);
    return word == Word::info ? infoAnswer(player) : stateAnswer(player);
}

std::string_view cutAtCharacter(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // A continuation byte (10xxxxxx) just past the cut means the character
    // before it would be split: leave that character out as well.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string cutWithMark(std::string_view text, std::size_t limit) {
    constexpr std::string_view mark = "...";
    if (text.size() <= limit) return std::string(text);
    return std::string(cutAtCharacter(text, limit - mark.size())) + std::string(mark);
}
