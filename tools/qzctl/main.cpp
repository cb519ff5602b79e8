// qzctl: a command-line tool over the device library.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Cli.h"
#include "CommandLine.h"
#include "DeviceHandle.h"
#include "DeviceManager.h"
#include "DeviceParams.h"
#include "DevicePoll.h"
#include "Domain.h"
#include "Log.h"
#include "Numbers.h"
#include "PlatformFactory.h"
#include "PrivateCommand.h"
#include "SCSICommand.h"
#include "SCSIExec.h"
#include "StringConvertor.h"
#include "TransparentReconnect.h"
#include "UFD.h"
#include "UFDImpl.h"
#include "VendorIdentifier.h"
#include "VendorTraits.h"
#include "WMListeningMgr.h"
#include "port/DeviceInventory.h"
#include "port/DeviceIo.h"
#include "port/System.h"
#include "port/emu/EmuClient.h"
#include "qz/ConfigService.h"
#include "qz/DriveProtocol.h"
#include "qz/UtilsImpl.h"

#include "Session.h"

using namespace qzctl;

// ---- the command line ----

namespace {

// The longest --timeout (a day).
constexpr std::uint64_t MAX_TIMEOUT_SECONDS = 86400;
// reconnect: the time to find the drive before its reconnection starts.
constexpr std::uint64_t RECONNECT_MARGIN_SECONDS = 30;

enum class Reach {
    None,       // no drive is spoken to
    Drive,      // the command speaks to drives: the --timeout watchdog runs
    Reconnect,  // --timeout is the reconnection's own wait, the watchdog a margin later
    Watch,      // --timeout is how long to watch
};

using Handler = std::function<int(const Options&, const std::vector<std::string>&)>;

struct Verb {
    std::vector<std::string> path;  // "cookie", "get"
    const char* synopsis;           // after "qzctl "
    const char* text;               // what it does, lines of up to 50 columns
    std::vector<std::string> options;
    std::size_t minArgs;  // words after the path
    std::size_t maxArgs;
    Reach reach;
    Handler run;  // gets the words after the first
};

int deviceCommand(const char* name, const DriveBody& body, const Options& options,
                  const std::vector<std::string>& args) {
    return onDrive(options, args, name, body);
}

const std::vector<Verb>& verbs() {
    static const std::vector<Verb> table = {
        {{"version"},
         "version",
         "library version, platform type and privileges",
         {},
         0,
         0,
         Reach::None,
         [](const Options& o, const auto&) { return cmdVersion(o); }},
        {{"status"},
         "status CODE...",
         "text of library status values (e.g. 300 or -1)",
         {},
         1,
         SIZE_MAX,
         Reach::None,
         cmdStatus},
        {{"describe"},
         "describe CODE",
         "name the command and reason of a device error code\n(e.g. 0x00A40002)",
         {},
         1,
         1,
         Reach::None,
         cmdDescribe},
        {{"frame"},
         "frame qz|zyk OP [BYTE...]",
         "the command block a private command is sent in",
         {},
         2,
         2 + nork::proto::QZ_PARAMS_SIZE,
         Reach::None,
         cmdFrame},
        {{"inquiry"},
         "inquiry [DEVICE] [--timeout SECONDS]",
         "identity and capacity of a drive (INQUIRY, READ\nCAPACITY, REPORT ID), e.g. /dev/sg2 "
         "or\nqzemu:SERIAL/0; without DEVICE, the first plugged\ndrive of the emulator (qzemud) "
         "when one runs",
         {"--timeout"},
         0,
         1,
         Reach::Drive,
         [](const Options& o, const auto& a) { return cmdInquiry(o, a); }},
        {{"info"},
         "info DEVICE [--hid] [--timeout SECONDS]",
         "identify a drive: family (QZ, ZYK or ANY Device),\nserial, vendor, product, firmware "
         "version and\ndrive roots with their directories",
         {"--hid", "--timeout"},
         1,
         1,
         Reach::Drive,
         [](const Options& o, const auto& a) {
             return deviceCommand(
                 "info", [&](nork::CUFD& ufd, const std::string& d) { return infoOf(o, ufd, d); },
                 o, a);
         }},
        {{"domains"},
         "domains DEVICE [--timeout SECONDS]",
         "the drive's domains through its configuration\nservice: index, type, LUN, flags, size "
         "and drive\nroot",
         {"--timeout"},
         1,
         1,
         Reach::Drive,
         cmdDomains},
        {{"capacity"},
         "capacity DEVICE [--timeout SECONDS]",
         "free capacity in bytes, device size in sectors and\nthe most domains the drive holds",
         {"--timeout"},
         1,
         1,
         Reach::Drive,
         cmdCapacity},
        {{"domain", "add"},
         "domain add DEVICE --type cd|public --size BYTES|rest\n           [--timeout SECONDS]",
         "append a domain (a public one is not formatted),\nwait for the drive to come back, "
         "print the new\nlayout",
         {"--type", "--size", "--timeout"},
         1,
         1,
         Reach::Drive,
         cmdDomain},
        {{"format"},
         "format DEVICE DOMAIN [--fat auto|fat|fat32] [--label L]\n           "
         "[--no-partition-table] [--yes] [--timeout SECONDS]",
         "write a new FAT file system to a public domain\n(DOMAIN: its index, as domains "
         "shows it); its\nfiles are lost (asks first). Progress on standard\nerror when "
         "that is a terminal",
         {"--fat", "--label", "--no-partition-table", "--yes", "--timeout"},
         2,
         2,
         Reach::Drive,
         cmdFormat},
        {{"wp"},
         "wp DEVICE DOMAIN on|off|status [--timeout SECONDS]",
         "a public domain's write protection: switch it on\nor off (the drive leaves the bus "
         "and comes\nback), or show it",
         {"--timeout"},
         3,
         3,
         Reach::Drive,
         cmdWp},
        {{"cookie", "get"},
         "cookie get DEVICE SECTION KEY [--kind int|string|binary]\n           [--hid] "
         "[--convert] [--timeout SECONDS]",
         "a cookie's value (binary as hex); without --kind\nevery kind stored under the names, "
         "one per line",
         {"--kind", "--hid", "--convert", "--timeout"},
         3,
         3,
         Reach::Drive,
         cmdCookie},
        {{"cookie", "set"},
         "cookie set DEVICE SECTION KEY VALUE --kind int|string|binary\n           [--hid] "
         "[--timeout SECONDS]",
         "set a cookie (an int is signed 32-bit, a binary\nVALUE hex, e.g. 0a1b2c)",
         {"--kind", "--hid", "--timeout"},
         4,
         4,
         Reach::Drive,
         cmdCookie},
        {{"cookie", "rm"},
         "cookie rm DEVICE SECTION [KEY] [--hid] [--timeout SECONDS]",
         "remove the cookies of the names (every kind), or\nthe whole section",
         {"--hid", "--timeout"},
         2,
         3,
         Reach::Drive,
         cmdCookie},
        {{"cookie", "dump"},
         "cookie dump DEVICE [--file PATH [--binary]] [--hid]\n           [--convert] "
         "[--timeout SECONDS]",
         "every cookie and the free space; with --file the\nstore's own dump file (binary values "
         "raw with\n--binary)",
         {"--file", "--binary", "--hid", "--convert", "--timeout"},
         1,
         1,
         Reach::Drive,
         cmdCookie},
        {{"ha", "pages"},
         "ha pages DEVICE [--hid] [--convert] [--timeout SECONDS]",
         "the hidden area's version, page count and index\nentries",
         {"--hid", "--convert", "--timeout"},
         1,
         1,
         Reach::Drive,
         cmdHa},
        {{"ha", "dump"},
         "ha dump DEVICE [--hid] [--convert] [--timeout SECONDS]",
         "the chunk stream map: every chunk's place, type\n(free, cookie) and size; exit 3 when "
         "the chunks\ndo not reach the end of the stream",
         {"--hid", "--convert", "--timeout"},
         1,
         1,
         Reach::Drive,
         cmdHa},
        {{"services"},
         "services DEVICE [--hid] [--timeout SECONDS]",
         "the services a Qz drive offers: id, version and\ndescriptor length",
         {"--hid", "--timeout"},
         1,
         1,
         Reach::Drive,
         [](const Options& o, const auto& a) {
             return deviceCommand(
                 "services",
                 [&](nork::CUFD& ufd, const std::string& d) { return servicesOf(o, ufd, d); }, o,
                 a);
         }},
        {{"list"},
         "list [--timeout SECONDS]",
         "every drive the system shows: serial, family,\nUSB ids, interfaces, LUNs and drive "
         "roots with\ntheir directories; assigns no drive letters",
         {"--timeout"},
         0,
         0,
         Reach::Drive,
         cmdList},
        {{"watch"},
         "watch [--count N] [--timeout SECONDS]",
         "print drive events as the library reports them to\na window: connected, disconnected, "
         "updated (with\nthe update code); stops after N events or after\nSECONDS (default: "
         "never); with --json one JSON\nobject per line",
         {"--count", "--timeout"},
         0,
         0,
         Reach::Watch,
         cmdWatch},
        {{"pa", "status"},
         "pa status DEVICE DOMAIN [--timeout SECONDS]",
         "a public domain's private area: its size, the\npublic part's, whether logged in, the "
         "hint",
         {"--timeout"},
         2,
         2,
         Reach::Drive,
         cmdPa},
        {{"pa", "create"},
         "pa create DEVICE DOMAIN --size BYTES|all [--hint H]\n           [--format] [--force] "
         "[--password-stdin] [--yes]",
         "make a private area at the domain's end (asks\nthe new password twice; "
         "--password-stdin: two\nequal lines; --format formats both parts and\nasks first; "
         "--force logs out first)",
         {"--size", "--hint", "--format", "--force", "--password-stdin", "--yes", "--timeout"},
         2,
         2,
         Reach::Drive,
         cmdPa},
        {{"pa", "remove"},
         "pa remove DEVICE DOMAIN [--format] [--force] [--yes]",
         "remove the private area (its files are lost;\nasks first)",
         {"--format", "--force", "--yes", "--timeout"},
         2,
         2,
         Reach::Drive,
         cmdPa},
        {{"pa", "login"},
         "pa login DEVICE DOMAIN [--password-stdin]",
         "log in: the domain's unit shows the private\narea until logout",
         {"--password-stdin", "--timeout"},
         2,
         2,
         Reach::Drive,
         cmdPa},
        {{"pa", "logout"},
         "pa logout DEVICE DOMAIN",
         "log out: the unit shows the public part again",
         {"--timeout"},
         2,
         2,
         Reach::Drive,
         cmdPa},
        {{"pa", "passwd"},
         "pa passwd DEVICE DOMAIN [--hint H] [--password-stdin]",
         "change the password (asks the current one,\nthen the new one twice) and store the "
         "hint;\n--password-stdin: three lines, the current\npassword, then the new one twice",
         {"--hint", "--password-stdin", "--timeout"},
         2,
         2,
         Reach::Drive,
         cmdPa},
        {{"pa", "public"},
         "pa public DEVICE DOMAIN [--password-stdin] [--yes]",
         "turn a private area that fills its domain into\nthe domain's public content "
         "(asks first)",
         {"--password-stdin", "--yes", "--timeout"},
         2,
         2,
         Reach::Drive,
         cmdPa},
        {{"pa", "hint"},
         "pa hint DEVICE DOMAIN [TEXT]",
         "show the password hint, or store TEXT (at most\n32 characters)",
         {"--timeout"},
         2,
         3,
         Reach::Drive,
         cmdPa},
        {{"trust", "add"},
         "trust add DEVICE DOMAIN [--password-stdin]",
         "make the drive trust this computer (asks the\npassword); its host id is kept "
         "under\n~/.config/qz/trusted (mode 0600)",
         {"--password-stdin", "--timeout"},
         2,
         2,
         Reach::Drive,
         cmdTrust},
        {{"trust", "login"},
         "trust login DEVICE DOMAIN",
         "log in with this computer's kept host id",
         {"--timeout"},
         2,
         2,
         Reach::Drive,
         cmdTrust},
        {{"volumes"},
         "volumes DEVICE [--lock|--unlock|--dismount]\n           [--timeout SECONDS]",
         "the drive's volumes: LUN, drive root, directory,\nkind (removable, CD-ROM) and state; "
         "--dismount\ntakes them down (until --unlock or the drive's\nreturn), --lock locks and "
         "dismounts them until\nEnter or Ctrl+C, --unlock brings them back",
         {"--lock", "--unlock", "--dismount", "--timeout"},
         1,
         1,
         Reach::Drive,
         cmdVolumes},
        {{"reconnect"},
         "reconnect DEVICE [--timeout SECONDS]",
         "make the drive leave the bus and come back, and\nwait up to SECONDS (default 60) until "
         "it is back\nwith its drive roots",
         {"--timeout"},
         1,
         1,
         Reach::Reconnect,
         cmdReconnect},
    };
    return table;
}

const std::vector<qzcli::OptionDef> kOptions = {
    {"--json", false},
    {"--log", false},
    {"--help", false},
    {"--version", false},
    {"--hid", false},
    {"--binary", false},
    {"--count", true},
    {"--timeout", true},
    {"--type", true},
    {"--size", true},
    {"--kind", true},
    {"--file", true},
    {"--fat", true},
    {"--label", true},
    {"--no-partition-table", false},
    {"--lock", false},
    {"--unlock", false},
    {"--dismount", false},
    {"--password-stdin", false},
    {"--hint", true},
    {"--force", false},
    {"--format", false},
    {"--yes", false},
    {"--convert", false},
};

// Options every verb takes.
const std::vector<std::string> kCommonOptions = {"--json", "--log", "--help", "--version"};

const char* optionText(const std::string& name, Reach reach) {
    if (name == "--timeout") {
        if (reach == Reach::Watch)
            return "stop watching after SECONDS (1..86400)";
        if (reach == Reach::Reconnect)
            return "wait up to SECONDS for the drive to come back\n(1..86400, default 60)";
        return "give up after SECONDS (1..86400, default 60):\nqzctl then ends with exit 5 "
               "and \"timed out\"";
    }
    if (name == "--hid")
        return "send private commands over the drive's HID\ninterface";
    if (name == "--count")
        return "stop after N events (1..4294967295)";
    if (name == "--type")
        return "cd or public";
    if (name == "--size")
        return "a size in bytes: the domain's (or rest), the\nprivate area's (or all)";
    if (name == "--kind")
        return "int, string or binary";
    if (name == "--file")
        return "write the store's dump file to PATH";
    if (name == "--binary")
        return "binary values raw in the dump file";
    if (name == "--fat")
        return "auto (by size, the default), fat (12 or 16 bits)\nor fat32";
    if (name == "--label")
        return "the volume label: at most 11 ASCII characters,\nnone of \"*+,./:;<=>?[\\]|; "
               "lower case is\nwritten in upper case";
    if (name == "--no-partition-table")
        return "the file system from the domain's first sector\non, without a partition table";
    if (name == "--lock")
        return "lock and dismount every volume, hold them until\nEnter or Ctrl+C (no time-out "
               "while held)";
    if (name == "--unlock")
        return "bring dismounted volumes back";
    if (name == "--dismount")
        return "dismount every volume";
    if (name == "--password-stdin")
        return "read passwords from standard input, one a line\n(else from the terminal, not "
               "echoed)";
    if (name == "--hint")
        return "the password hint, at most 32 characters";
    if (name == "--force")
        return "log out of the area first when logged in";
    if (name == "--format")
        return "format the private and the public part";
    if (name == "--convert")
        return "convert a hidden area of version 1 (formats it\nanew); without it a reading "
               "command leaves\nthe area as it is";
    if (name == "--yes")
        return "destroy the files without asking (needed when\nno terminal can be asked)";
    return "";
}

// Lines after the first indented to `column`.
std::string indented(const std::string& text, std::size_t column) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '\n')
            out.append(column, ' ');
    }
    return out;
}

// `text` (whose lines after the first are already indented) followed by
// blanks up to `column`, or by a new line when its last line is too long.
std::string padded(const std::string& text, std::size_t column) {
    const std::size_t last = text.rfind('\n');
    const std::size_t width = last == std::string::npos ? text.size() : text.size() - last - 1;
    return width + 2 <= column ? text + std::string(column - width, ' ')
                               : text + "\n" + std::string(column, ' ');
}

const char* kExitCodes =
    "Exit codes:\n"
    "  0  done\n"
    "  1  usage error (nothing was sent to a drive), or a command that\n"
    "     destroys files not confirmed (nothing was written)\n"
    "  2  no such drive, or its device could not be opened\n"
    "  3  any other failure (a format or lock that failed on the drive,\n"
    "     status 2xx; the drive not identified)\n"
    "  4  the drive left the bus during the command\n"
    "  5  timed out (--timeout)\n"
    "  6  the drive refused a command: its own error code says why\n"
    "  7  the library refused the parameters (status 1xx; a size beyond the\n"
    "     drive's limits, say)\n"
    "  8  the library refused the drive's state (status 3xx; write\n"
    "     protected, a private area in the way, ...)\n"
    "  9  the library refused the data (status 4xx; hidden area full, ...)\n"
    " 10  communication with the drive failed (status 200, and the drive\n"
    "     gave no reason of its own)\n"
    " 11  the drive could not be authenticated (its secure-session proof\n"
    "     did not verify; no secret was sent)\n"
    " 12  the drive's volume is in use by another program (a format or\n"
    "     volumes --lock holds its lock); nothing was written\n"
    "With --json an error is one object: error, exitCode and, where a library\n"
    "status caused it, status {code, text} and the drive's deviceError name.\n";

const char* kTimeoutText =
    "A time-out ends qzctl at once, like a cut cable: a command the drive\n"
    "is running may or may not take effect, and a cookie write that is cut\n"
    "leaves the store as a power cut would (files qzctl writes appear whole\n"
    "or not at all).\n";

std::string globalUsage() {
    std::string out =
        "usage: qzctl [--json] [--log] COMMAND [ARGS...]\n"
        "       qzctl COMMAND --help | --help | --version\n"
        "\n"
        "Commands:\n";
    for (const Verb& v : verbs()) {
        out += padded("  " + indented(v.synopsis, 2), 26);
        out += indented(v.text, 26) + "\n";
    }
    out +=
        "  help [COMMAND]          this text, or a command's\n"
        "\n"
        "Options:\n"
        "  --json                  machine-readable output (one JSON value; an\n"
        "                          error is {\"error\":TEXT,\"exitCode\":N})\n"
        "  --log                   the library's log, every level, on stderr\n"
        "  -h, --help              this text; after a command, the command's\n"
        "  --version               qzctl's version\n"
        "\n"
        "DEVICE is a device path (e.g. qzemu:SERIAL/0) or, where the drive is on\n"
        "the bus, its serial number. The writing cookie commands open the hidden\n"
        "area as applications do: an area of version 1 is formatted first. The\n"
        "reading ones (cookie get and dump, ha) leave it as it is and say so,\n"
        "unless --convert is given. Commands that destroy files ask first on a\n"
        "terminal; elsewhere they need --yes.\n"
        "Numbers are decimal or 0x-prefixed hexadecimal, without sign or blanks\n"
        "unless a command says so; -- ends the options.\n";
    return out + kTimeoutText + kExitCodes;
}

// The help of the verbs under `path` (one verb, or a group like "cookie").
std::string verbUsage(const std::vector<std::string>& path) {
    std::string out;
    std::vector<std::string> options;
    Reach reach = Reach::None;
    for (const Verb& v : verbs()) {
        if (v.path.size() < path.size() || !std::equal(path.begin(), path.end(), v.path.begin()))
            continue;
        out += (out.empty() ? "usage: qzctl " : "       qzctl ") + indented(v.synopsis, 7) + "\n";
        for (const std::string& o : v.options) {
            if (std::find(options.begin(), options.end(), o) == options.end())
                options.push_back(o);
        }
        reach = v.reach;
    }
    if (out.empty())
        return out;
    out += "\n";
    for (const Verb& v : verbs()) {
        if (v.path.size() >= path.size() && std::equal(path.begin(), path.end(), v.path.begin()))
            out += (v.path.size() > 1 ? v.path[0] + " " + v.path[1] + ":\n  " : std::string()) +
                   indented(v.text, v.path.size() > 1 ? 2 : 0) + "\n";
    }
    out += "\nOptions:\n";
    for (const std::string& o : options)
        out += padded("  " + o, 14) + indented(optionText(o, reach), 14) + "\n";
    out +=
        "  --json      machine-readable output\n"
        "  --log       the library's log on stderr\n"
        "  --help      this text\n\n";
    if (reach == Reach::Drive)
        out += kTimeoutText;
    return out + kExitCodes;
}

// The verb the words name, and how many words its path took.
const Verb* findVerb(const std::vector<std::string>& words) {
    for (const Verb& v : verbs()) {
        if (words.size() >= v.path.size() &&
            std::equal(v.path.begin(), v.path.end(), words.begin()))
            return &v;
    }
    return nullptr;
}

bool isVerbGroup(const std::string& word) {
    for (const Verb& v : verbs()) {
        if (v.path.size() > 1 && v.path[0] == word)
            return true;
    }
    return false;
}

int numberOption(const qzcli::CommandLine& line, const std::string& name, std::uint64_t min,
                 std::uint64_t max, std::optional<std::uint64_t>& out) {
    const std::optional<std::string> text = line.value(name);
    if (!text)
        return EXIT_OK;
    out = qzcli::parseUnsigned(*text, min, max);
    if (!out) {
        return usageError(name + " takes a number from " + std::to_string(min) + " to " +
                          std::to_string(max) + ", not \"" + *text + "\"");
    }
    return EXIT_OK;
}

int run(int argc, char** argv) {
    qzcli::CommandLine line;
    std::string error;
    const std::vector<std::string> argList(argv + 1, argv + argc);
    const bool splitOk = qzcli::splitCommandLine(argList, kOptions, line, error);
    const bool json =
        line.has("--json") || std::find(argList.begin(), argList.end(), "--json") != argList.end();
    setJsonErrors(json);
    if (!splitOk)
        return usageError(error);
    std::vector<std::string> words = line.words;
    bool help = line.has("--help");
    if (!words.empty() && words.front() == "help") {
        words.erase(words.begin());
        help = true;
    }
    if (line.has("--version")) {
        if (!words.empty() || line.options.size() > 1)
            return usageError("--version takes nothing else");
        std::cout << qzcli::versionLine("qzctl") << "\n";
        return EXIT_OK;
    }
    if (help) {
        if (words.empty()) {
            std::cout << globalUsage();
            return EXIT_OK;
        }
        const Verb* verb = findVerb(words);
        std::vector<std::string> path;
        if (verb != nullptr)
            path = verb->path;
        else if (isVerbGroup(words.front()))
            path = {words.front()};
        else
            return usageError("unknown command " + words.front());
        std::cout << verbUsage(path);
        return EXIT_OK;
    }
    if (words.empty())
        return usageError("no command given");
    const Verb* verb = findVerb(words);
    if (verb == nullptr) {
        if (isVerbGroup(words.front())) {
            return usageError(words.size() > 1 ? "unknown command " + words[0] + " " + words[1]
                                               : words.front() + " needs a command");
        }
        return usageError("unknown command " + words.front());
    }
    const std::string name = words[0] + (verb->path.size() > 1 ? " " + words[1] : "");
    std::vector<std::string> allowed = kCommonOptions;
    allowed.insert(allowed.end(), verb->options.begin(), verb->options.end());
    if (const auto stray = qzcli::optionNotIn(line, allowed))
        return usageError(name + " does not take " + *stray);
    const std::size_t given = words.size() - verb->path.size();
    if (given < verb->minArgs || given > verb->maxArgs) {
        return usageError(name + (given < verb->minArgs ? ": too few" : ": too many") +
                          " arguments; usage: qzctl " + verb->synopsis);
    }

    Options options;
    options.json = json;
    options.log = line.has("--log");
    options.hid = line.has("--hid");
    options.binary = line.has("--binary");
    options.domainType = line.value("--type");
    options.domainSize = line.value("--size");
    options.kind = line.value("--kind");
    options.file = line.value("--file");
    options.fat = line.value("--fat");
    options.label = line.value("--label");
    options.noPartitionTable = line.has("--no-partition-table");
    options.volumeLock = line.has("--lock");
    options.volumeUnlock = line.has("--unlock");
    options.volumeDismount = line.has("--dismount");
    options.passwordStdin = line.has("--password-stdin");
    options.force = line.has("--force");
    options.format = line.has("--format");
    options.hint = line.value("--hint");
    options.yes = line.has("--yes");
    options.convert = line.has("--convert");
    if (options.binary && !options.file)
        return usageError("--binary goes with --file");
    if (int rc = numberOption(line, "--count", 1, UINT32_MAX, options.count))
        return rc;
    if (int rc = numberOption(line, "--timeout", 1, MAX_TIMEOUT_SECONDS, options.timeoutSeconds))
        return rc;

    std::optional<Watchdog> watchdog;
    // A held lock waits for the user, not for a time-out.
    if (verb->reach == Reach::Drive && !options.volumeLock)
        watchdog.emplace(options.timeoutSeconds.value_or(DEFAULT_TIMEOUT_SECONDS));
    else if (verb->reach == Reach::Reconnect)
        watchdog.emplace(options.timeoutSeconds.value_or(DEFAULT_TIMEOUT_SECONDS) +
                         RECONNECT_MARGIN_SECONDS);
    return verb->run(options, std::vector<std::string>(words.begin() + 1, words.end()));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return fail(EXIT_COMMAND_FAILED, e.what());
    }
}
