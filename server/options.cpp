#include "options.hpp"

#include <array>

namespace {

constexpr std::string_view defaultListen = "0.0.0.0:2810";

// Loopback and the private ranges: the home network and the box itself.
constexpr std::array<std::string_view, 6> defaultAllow = {
    "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7"};

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Fills in the mpd address from --mpd: HOST:PORT, [IPv6]:PORT, HOST alone,
// a socket path or an abstract socket (@name).
std::string takeMpd(std::string_view text, Options& options) {
    std::string_view host = text;
    std::optional<std::string_view> port;
    if (namesLocalSocket(text)) {
        options.mpdHost = std::string(text);
        return {};
    }
    if (text.find('@') != std::string_view::npos)
        return "--mpd: la clave de mpd no va en la linea de ordenes, donde ps la muestra; "
               "pongala en MPD_HOST como clave@host";
    auto colon = text.rfind(':');
    if (text.starts_with("[")) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return "--mpd: direccion no valida: " + quoted(text);
        host = text.substr(1, close - 1);
        auto after = text.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(":")) return "--mpd: direccion no valida: " + quoted(text);
            port = after.substr(1);
        }
    } else if (colon != std::string_view::npos && text.find(':') == colon) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Checked here, so that no name look-up is ever made for a host that cannot be one.
    bool bracketed = text.starts_with("[");
    if (!plausibleHost(host) || (bracketed && host.find(':') == std::string_view::npos))
        return "--mpd: direccion no valida: " + quoted(text);
    if (port) {
        auto number = parsePort(*port);
        if (!number) return "--mpd: puerto no valido: " + quoted(*port);
        options.mpdPort = *number;
    }
    options.mpdHost = std::string(host);
    return {};
}

std::string takeValue(std::string_view name, std::string_view value, Options& options,
                      bool& allowGiven) {
    // A second one would silently replace the first: refused, so that no setting is lost unseen.
    if (name == "--listen" && options.listenGiven) return "--listen dado mas de una vez: se escucha en una sola direccion";
    if (name == "--mpd" && options.mpdHost) return "--mpd dado mas de una vez: se habla con un solo mpd";
    if (name == "--listen") {
        auto endpoint = parseEndpoint(value);
        if (!endpoint)
            return "--listen: direccion no valida: " + quoted(value) +
                   " (se espera A.B.C.D:PUERTO o [IPv6]:PUERTO)";
        options.listen = *endpoint;
        options.listenText = std::string(value);
        options.listenGiven = true;
        return {};
    }
    if (name == "--mpd") return takeMpd(value, options);
    // Only --allow gets this far, as parseOptions lets just three names through: a new option with
    // a value needs its own branch above.
    auto network = parseNetwork(value);
    if (!network) return "--allow: red no valida: " + quoted(value) + " (se espera A.B.C.D/N o IPv6/N)";
    if (!allowGiven) options.allow.clear();
    allowGiven = true;
    options.allow.push_back(*network);
    return {};
}

}  // namespace

// The defaults are written out by hand here, so a change to defaultListen or defaultAllow has to
// be made in this text too.
const std::string_view helpText =
    "Uso: telvo-server [OPCION]...\n"
    "Recibe play, pause o info por TCP, se lo pide a mpd y contesta con el estado.\n"
    "\n"
    "  --listen DIR:PUERTO  donde escuchar (por defecto 0.0.0.0:2810; IPv6 como [::]:2810)\n"
    "  --mpd HOST:PUERTO    el mpd al que hablar, o la ruta de su socket; sin esta\n"
    "                       opcion valen MPD_HOST y MPD_PORT, y sin ellas el socket\n"
    "                       de mpd y luego localhost:6600\n"
    "  --allow RED          red (CIDR) cuyos clientes se atienden; se puede repetir;\n"
    "                       por defecto 127.0.0.0/8 10.0.0.0/8 172.16.0.0/12\n"
    "                       192.168.0.0/16 ::1/128 fc00::/7\n"
    "  --log-requests       registra cada peticion, tambien cada info respondido y\n"
    "                       cada fallo repetido\n"
    "  --help               muestra esta ayuda\n"
    "  --version            muestra la version\n"
    "\n"
    "Si mpd pide clave, va en MPD_HOST como clave@host.\n";

ParsedOptions parseOptions(int argc, const char* const* argv) {
    ParsedOptions parsed;
    Options& options = parsed.options;
    // Dereferenced unchecked, as are the networks below: the built-in defaults must parse.
    options.listen = *parseEndpoint(defaultListen);
    options.listenText = std::string(defaultListen);
    for (auto network : defaultAllow) options.allow.push_back(*parseNetwork(network));
    bool allowGiven = false;
    for (int i = 1; i < argc && parsed.error.empty(); ++i) {
        std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            // The walk goes on, so a wrong argument after --help is still an error, and of --help
            // and --version the last one wins.
            options.action = Options::Action::help;
            continue;
        }
        if (argument == "--version") {
            options.action = Options::Action::version;
            continue;
        }
        if (argument == "--log-requests") {
            options.logRequests = true;
            continue;
        }
        auto equals = argument.find('=');
        // With no equals sign this is the whole argument, as substr stops at the end.
        std::string_view name = argument.substr(0, equals);
        if (name != "--listen" && name != "--mpd" && name != "--allow") {
            parsed.error = argument.starts_with("-") ? "opcion desconocida: " + std::string(argument)
                                                     : "argumento de mas: " + quoted(argument);
            break;
        }
        std::string_view value;
        if (equals != std::string_view::npos) {
            // "--mpd=" gives an empty value here and does not reach for the next argument.
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            // Taken even if it starts with a dash, and stepped over so that the loop does not read
            // it as an option.
            value = argv[++i];
        } else {
            parsed.error = std::string(name) + " necesita un valor";
            break;
        }
        parsed.error = takeValue(name, value, options, allowGiven);
    }
    return parsed;
}
