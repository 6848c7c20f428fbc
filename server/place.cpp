#include "place.hpp"

#include "address.hpp"
#include "log.hpp"
#include "words.hpp"

#include <mpd/client.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

// Debian's mpd socket, for a libmpdclient that names none (it names this one
// up to Debian 12, and /run/mpd/socket, the same file, from 13), and mpd's port.
constexpr std::string_view defaultSocket = "/var/run/mpd/socket";
constexpr unsigned defaultPort = 6600;

using Settings = std::unique_ptr<mpd_settings, decltype(&mpd_settings_free)>;

// The socket libmpdclient looks at first when nothing is set, so that a
// password alone in MPD_HOST names it as no setting at all does: read with
// MPD_HOST and MPD_PORT put aside a moment, at start-up, before any thread.
std::string usualSocket() {
    std::optional<std::string> saved[2];
    const char* names[2] = {"MPD_HOST", "MPD_PORT"};
    for (int i = 0; i < 2; ++i)
        if (const char* value = std::getenv(names[i])) saved[i] = value, unsetenv(names[i]);
    Settings settings(mpd_settings_new(nullptr, 0, 0, nullptr, nullptr), mpd_settings_free);
    for (int i = 0; i < 2; ++i)
        if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
    const char* host = settings ? mpd_settings_get_host(settings.get()) : nullptr;
    return host && host[0] == '/' ? host : std::string(defaultSocket);
}

std::string shownPlace(const std::string& host, unsigned port) {
    if (namesLocalSocket(host)) return host;
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

}  // namespace

namespace {

// One place from a host (a socket path, @name, an address or a name, looked
// up now) and a port; empty, or why it cannot be used.
std::string placeOf(const std::string& name, unsigned port, MpdPlace& place, PlaceError& why) {
    why = PlaceError::settings;
    if (namesLocalSocket(name)) {
        auto local = localEndpoint(name);
        if (!local) return "mpd: ruta de socket demasiado larga: " + name;
        place.address = local->storage;
        place.length = local->length;
        place.shown = name;
        return {};
    }
    if (port == 0 || port > 65535) return "mpd: puerto no valido";
    // localhost is loopback on every box: no resolver needed, and the log
    // names the address really used.
    std::string address = name == "localhost" ? "127.0.0.1" : name;
    place.shown = shownPlace(address, port);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&place.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&place.address);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        place.length = sizeof(sockaddr_in);
        return {};
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        place.length = sizeof(sockaddr_in6);
        return {};
    }
    // A name: looked up once, here, before the loop runs.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int error = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (error != 0 || found == nullptr) {
        why = PlaceError::lookup;
        std::string reason = error == EAI_SYSTEM ? systemReason(errno) : inLowerCase(gai_strerror(error));
        return "no se encuentra el host de mpd " + name + ": " + reason;
    }
    std::memcpy(&place.address, found->ai_addr, found->ai_addrlen);
    place.length = found->ai_addrlen;
    freeaddrinfo(found);
    if (place.address.ss_family == AF_INET) v4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (place.address.ss_family == AF_INET6) v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    return {};
}

// Where to look for mpd, in order. With no host and no port from anywhere
// (MPD_HOST may hold a password alone), mpd is where Debian's mpd puts it:
// its socket when mpd.socket is on, else localhost:6600, as mpd.conf has it.
std::vector<std::pair<std::string, unsigned>> hostsToTry(const std::string& name, unsigned port, bool hostGiven,
                                                         bool portGiven) {
    std::vector<std::pair<std::string, unsigned>> hosts;
    if (!hostGiven && !portGiven) {
        hosts.emplace_back(namesLocalSocket(name) ? name : usualSocket(), 0);
        hosts.emplace_back("localhost", defaultPort);
    } else if (!hostGiven) {
        // A port alone, also beside a password alone: localhost at that port.
        hosts.emplace_back("localhost", port);
    } else {
        hosts.emplace_back(name, port);
    }
    return hosts;
}

}  // namespace

Located locateMpd(const Options& options) {
    Located located;
    auto refuse = [&](std::string error, PlaceError why) {
        located.error = std::move(error);
        located.why = why;
        located.places.clear();
        return located;
    };
    // A socket path from --mpd is taken as it is: libmpdclient would read
    // the part before an @ in it as a password.
    bool pathGiven = options.mpdHost && namesLocalSocket(*options.mpdHost);
    const char* host = options.mpdHost && !pathGiven ? options.mpdHost->c_str() : nullptr;
    Settings settings(mpd_settings_new(host, options.mpdPort, 0, nullptr, nullptr), mpd_settings_free);
    // A password only ever comes from MPD_HOST, also when --mpd names the host.
    Settings fromEnvironment(mpd_settings_new(nullptr, 0, 0, nullptr, nullptr), mpd_settings_free);
    if (!settings || !fromEnvironment) return refuse("sin memoria", PlaceError::lookup);
    // libmpdclient takes the password up to the first @: another @ left in
    // the host means the password held one, and the host is not what was meant.
    const char* environmentHost = mpd_settings_get_host(fromEnvironment.get());
    if (environmentHost && std::strchr(environmentHost + (environmentHost[0] == '@'), '@'))
        return refuse("MPD_HOST: tras la clave queda otra @ en el host; mpd no acepta claves con @", PlaceError::settings);
    std::string password;
    if (const char* given = mpd_settings_get_password(fromEnvironment.get())) password = given;
    if (std::any_of(password.begin(), password.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return refuse("MPD_HOST: la clave lleva caracteres de control", PlaceError::settings);
    // libmpdclient reads MPD_PORT with atoi: "abc" would be no port at all,
    // and "66x" port 66. An empty one is as good as none, like MPD_HOST.
    const char* environmentPort = std::getenv("MPD_PORT");
    bool environmentPortGiven = environmentPort && environmentPort[0] != '\0';
    if (environmentPortGiven && !parsePort(environmentPort))
        return refuse("MPD_PORT: puerto no valido: \"" + std::string(environmentPort) + "\"", PlaceError::settings);

    std::string name = pathGiven                           ? *options.mpdHost
                       : mpd_settings_get_host(settings.get()) ? mpd_settings_get_host(settings.get())
                                                               : "";
    unsigned port = mpd_settings_get_port(settings.get());
    // libmpdclient takes MPD_HOST's host as it is and leaves it to the
    // look-up: a port after it, or brackets, would only fail there, and the
    // unit would restart on a setting that can never work.
    bool environmentHostGiven = !options.mpdHost && environmentHost && environmentHost[0] != '\0';
    if (environmentHostGiven && !namesLocalSocket(environmentHost) && !plausibleHost(environmentHost))
        return refuse("MPD_HOST: host no valido: \"" + escapedForLog(environmentHost) +
                          "\" (se espera una ruta de socket, @nombre, un nombre o una direccion IP; el puerto va en MPD_PORT)",
                      PlaceError::settings);
    bool hostGiven = options.mpdHost || (std::getenv("MPD_HOST") && environmentHost && environmentHost[0] != '\0');
    bool portGiven = options.mpdPort != 0 || environmentPortGiven;
    for (const auto& [where, number] : hostsToTry(name, port, hostGiven, portGiven)) {
        MpdPlace place;
        place.password = password;
        PlaceError why = PlaceError::none;
        if (std::string error = placeOf(where, number, place, why); !error.empty()) return refuse(error, why);
        located.places.push_back(std::move(place));
    }
    return located;
}

