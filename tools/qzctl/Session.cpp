// The library session of a command and the ways a verb reaches its drive;
// the reports every verb makes; the watchdog.
#include "Session.h"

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

#include "CommandLine.h"
#include "DeviceHandle.h"
#include "DeviceManager.h"
#include "DeviceParams.h"
#include "DevicePoll.h"
#include "Domain.h"
#include "Drives.h"
#include "Log.h"
#include "MaskConvert.h"
#include "Numbers.h"
#include "PlatformFactory.h"
#include "PrivateCommand.h"
#include "SCSICommand.h"
#include "SCSIExec.h"
#include "SDK.h"
#include "Status.h"
#include "StringConvertor.h"
#include "TransparentReconnect.h"
#include "UFD.h"
#include "UFDImpl.h"
#include "UsbIdentitySource.h"
#include "VendorIdentifier.h"
#include "VendorTraits.h"
#include "WMListeningMgr.h"
#include "port/DeviceInventory.h"
#include "port/DeviceIo.h"
#include "port/System.h"
#include "port/emu/EmuClient.h"
#include "port/emu/EmuDeviceBackend.h"
#include "qz/ConfigService.h"
#include "qz/ConfigServiceImpl.h"
#include "qz/DeviceErrors.h"
#include "qz/DriveProtocol.h"
#include "qz/ServiceDiscoveryImpl.h"
#include "qz/UtilsImpl.h"

namespace qzctl {

std::string narrow(const std::u16string& s) {
    return nork::wideToMultiString(s, 0);
}

namespace {
bool g_json = false;
}  // namespace

void setJsonErrors(bool json) {
    g_json = json;
}

int fail(int exitCode, const std::string& message) {
    return qzcli::reportError("qzctl", g_json, exitCode, message);
}

int usageError(const std::string& message) {
    fail(EXIT_USAGE, message);
    std::cerr << "Try 'qzctl --help'.\n";
    return EXIT_USAGE;
}

int exitCodeOf(nork::STATUS status) {
    const int code = static_cast<int>(status);
    if (status == nork::STATUS_DEVICE_NOT_CONNECTED)
        return EXIT_DEVICE_GONE;
    if (code >= 100 && code < 200)
        return EXIT_BAD_PARAMETERS;
    // The other 2xx are operations the drive took part in and that failed
    // (a format, a lock): the command failed, as before.
    if (status == nork::STATUS_COMMUNICATION_FAILURE)
        return EXIT_COMMUNICATION;
    if (code >= 300 && code < 400)
        return EXIT_DEVICE_STATE;
    if (code >= 400 && code < 500)
        return EXIT_DATA;
    return EXIT_COMMAND_FAILED;
}

namespace {

// The error of a failed status: stderr, and with --json one object that
// carries the status and, where the drive answered one, its error's name.
int reportStatus(int exitCode, const std::string& message, nork::STATUS status,
                 const std::string& deviceError) {
    std::cerr << "qzctl: " << message << "\n";
    if (g_json) {
        JsonObject o;
        o.add("error", message)
            .add("exitCode", exitCode)
            .addRaw("status", JsonObject()
                                  .add("code", std::int64_t{static_cast<int>(status)})
                                  .add("text", narrow(nork::statusToString(status)))
                                  .str());
        if (!deviceError.empty())
            o.add("deviceError", deviceError);
        std::cout << o.str() << std::endl;
    }
    return exitCode;
}

}  // namespace

bool onTheBus(const std::u16string& serial) {
    const std::string name = narrow(serial);
    for (const auto& unit : nork::port::peekSnapshot().units) {
        if (unit.facts.serial == name)
            return true;
    }
    return false;
}

int failed(const std::string& what, nork::STATUS status) {
    return reportStatus(exitCodeOf(status), what + ": " + narrow(nork::statusToString(status)),
                        status, "");
}

int failed(const std::string& what, nork::STATUS status, nork::CUFDImpl* device) {
    if (device == nullptr)
        return failed(what, status);
    // Whatever the library made of it, a drive that is gone is the cause.
    if (!onTheBus(device->serialNumber()))
        return reportStatus(EXIT_DEVICE_GONE, what + ": the drive left the bus", status, "");
    const int code = static_cast<int>(status);
    if (code < 200 || code >= 300)
        return failed(what, status);
    // A command the drive refused reaches the library as a communication
    // failure; the drive's own error register says why (a wrong password,
    // say). Reading it clears it, so it is asked once, here.
    auto utils = std::dynamic_pointer_cast<nork::qz::CUtilsImpl>(
        device->getService(nork::qz::CUtilsImpl::SERVICE_ID));
    std::uint32_t error = 0;
    std::uint32_t extendedSize = 0;
    if (utils && utils->getLastError(error, extendedSize, nullptr) == nork::STATUS_OK &&
        error != 0) {
        std::u16string text;
        nork::qz::describeCommand(error, text);
        nork::qz::describeError(error, text);
        return reportStatus(EXIT_DRIVE_REFUSED, what + ": " + narrow(text), status,
                            narrow(nork::qz::errorName(error)));
    }
    return failed(what, status);
}

bool confirmDestruction(const Options& options, const std::string& what) {
    if (options.yes)
        return true;
    std::string answer;
    const nork::port::PortError asked = nork::port::readTerminalLine(
        "qzctl: this destroys every file of " + what + ". Go ahead? [y/N] ", answer);
    if (asked) {
        fail(EXIT_USAGE, "this would destroy every file of " + what +
                             "; with no terminal to ask, pass --yes to go ahead");
        return false;
    }
    if (answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes")
        return true;
    fail(EXIT_USAGE, "not confirmed: nothing was changed");
    return false;
}

std::string hexBytes(const std::uint8_t* p, std::size_t n) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        if (i > 0)
            out.push_back(' ');
        out += buf;
    }
    return out;
}

int missingService(nork::CUFDImpl* impl, const std::string& device, const std::string& what) {
    if (impl == nullptr)
        return fail(EXIT_DEVICE_GONE, device + " left the bus");
    if (!onTheBus(impl->serialNumber()))
        return fail(EXIT_DEVICE_GONE, device + " left the bus");
    const std::string family = impl->traits() ? narrow(impl->traits()->name()) : "";
    if (family == "QZ") {
        // The family's services come from the drive's own list: a list that
        // could not be read is a failed command, not a missing service.
        auto discovery = std::dynamic_pointer_cast<nork::qz::CServiceDiscoveryImpl>(
            impl->getService(nork::qz::SERVICE_ID_DISCOVERY));
        std::vector<nork::qz::DiscoveredService> services;
        const nork::STATUS status =
            discovery ? discovery->copyServices(services) : nork::STATUS_COMMUNICATION_FAILURE;
        if (status != nork::STATUS_OK)
            return failed(device + ": the drive's services were not read", status, impl);
        return fail(EXIT_COMMAND_FAILED, device + " offers no " + what);
    }
    // A drive of the family whose identification failed when it arrived is
    // taken for a generic drive: ask it again who it is.
    nork::port::PortError error;
    const nork::port::OsHandle handle =
        nork::port::deviceIo().open(std::string_view(resolveDevice(device).path), &error);
    if (handle == nork::port::INVALID_OS_HANDLE)
        return fail(EXIT_DEVICE_GONE, device + " left the bus");
    nork::CSCSIExec& exec = nork::CPlatformFactory::instance().scsiExecutor();
    nork::CSCSIInquiryCommand inquiry;
    nork::CSCSIReportIdCommand reportId;
    const bool inquiryOk = exec(handle, inquiry);
    const bool reportIdOk = inquiryOk && exec(handle, reportId);
    nork::port::deviceIo().close(handle);
    if (!inquiryOk || !reportIdOk) {
        return reportStatus(EXIT_COMMUNICATION,
                            device + ": the drive failed its identification (" +
                                (inquiryOk ? "REPORT ID" : "INQUIRY") + " not answered)",
                            nork::STATUS_COMMUNICATION_FAILURE, "");
    }
    if (reportId.vendorName().rfind("Qz", 0) == 0) {
        return reportStatus(EXIT_COMMUNICATION,
                            device +
                                ": the drive failed its identification when it arrived and was "
                                "taken for a generic drive; try again",
                            nork::STATUS_COMMUNICATION_FAILURE, "");
    }
    return fail(EXIT_COMMAND_FAILED, device + " (" + (family.empty() ? "not identified" : family) +
                                         ") offers no " + what);
}

DeviceName resolveDevice(const std::string& name) {
    // A full snapshot, as the library's own enumeration takes: a volume that
    // came without a letter gets one.
    for (const auto& unit : nork::port::snapshot().units) {
        if (unit.facts.serial == name || unit.facts.ioPath == name)
            return {unit.facts.serial == name ? unit.facts.ioPath : name, unit.facts.serial};
    }
    return {name, ""};
}

namespace {

// The drive the running command works on, for the watchdog thread.
std::mutex g_watchMutex;
std::string g_watchedSerial;

// Whether the watched drive is off the bus with no reconnection of it
// under way (a reconnection's own wait decides how that one ends). The
// watch's lock is held throughout, so the command cannot end (and the
// library stop) while the library is asked.
bool watchedDriveGone(std::string& serial) {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    serial = g_watchedSerial;
    if (serial.empty() || onTheBus(nork::multiToWideString(serial, 0)))
        return false;
    return !nork::CTransparentReconnectionsManager::instance().isReconnecting(
        nork::multiToWideString(serial, 0));
}

// A drive away this long without a reconnection has left: long enough
// for a drive that switches its interfaces to come back.
constexpr auto DEPARTURE_LOOK_INTERVAL = std::chrono::milliseconds(250);
constexpr int DEPARTURE_LOOKS = 8;

}  // namespace

DriveWatch::DriveWatch(const std::string& serial) {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_watchedSerial = serial;
}

DriveWatch::~DriveWatch() {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_watchedSerial.clear();
}

namespace {

// A drive opened by its device path, identified and entered in the device
// manager as enumeration would; EXIT_OK and the device object, or the exit
// code with the reason printed.
int openDrive(const Options& options, const std::string& device, nork::CUFD& out) {
    // The drive as enumeration would report it: its disk path, found by the
    // path-based identification (flags bit 0).
    nork::CDeviceParams params;
    const std::u16string path = nork::multiToWideString(device, 0);
    if (!params.setPath(nork::CDeviceParams::PATH_DISK, path)) {
        return usageError("device path too long: " + device);
    }
    params.setFlags(nork::CDeviceParams::FLAG_NON_ADMIN_PATH);
    if (options.hid) {
        // Over HID the drive is reached through its HID interface; the
        // emulator names it after the drive's serial number.
        nork::port::emu::EmulatedPath emulated;
        if (nork::port::emu::parseDevicePath(device, emulated)) {
            params.setPath(nork::CDeviceParams::PATH_HID,
                           nork::multiToWideString("qzemu-hid:" + emulated.serial, 0));
            params.setFlags(params.flags() | nork::CDeviceParams::FLAG_HID_PRIVATE_COMMANDS);
        }
        // The HID path of enumeration hands over the USB identity with it:
        // the HID interface itself does not tell the serial number.
        nork::CUsbIdentity identity;
        if (nork::CUsbIdentitySource::instance().identityOfPath(path, identity)) {
            params.setSerialNumber(identity.serial);
            params.setVendorString(identity.vendor);
            params.setProductString(identity.product);
            params.setUsbIds(identity.vendorId, identity.productId);
            params.setComposite(identity.composite);
        }
    }

    // A device that does not open is reported as such, not as unidentified.
    nork::port::PortError error;
    const nork::port::OsHandle probe =
        nork::port::deviceIo().open(std::string_view(device), &error);
    if (probe == nork::port::INVALID_OS_HANDLE) {
        return fail(EXIT_NO_DEVICE, "cannot open " + device + ": " +
                                        std::string(nork::port::portErrcName(error.code)));
    }
    nork::port::deviceIo().close(probe);

    // Identified on an open handle, as enumeration hands it over: the disk,
    // or the HID interface when the process has no raw device access.
    nork::CDeviceHandle handle(&params);
    handle.open();
    const int identified = nork::CVendorIdentifier::instance().identify(handle, params);
    handle.close();
    if (identified != 0 || params.traits() == nullptr) {
        return fail(EXIT_COMMAND_FAILED,
                    device + (identified == 2 ? " is not ready to be identified"
                                              : " is not a drive the library serves"));
    }

    nork::CDeviceManager& manager = nork::CZykSDK::instance().deviceManager();
    manager.deviceConnected(params);
    out = manager.getCUFD(params.serialNumber());
    if (out.impl() == nullptr) {
        return fail(EXIT_COMMAND_FAILED, device + " was not kept by the device manager");
    }
    return EXIT_OK;
}

}  // namespace

// Starts the library for a command; false (with the reason printed) when it
// does not start.
bool startSdk(const SdkSession& sdk) {
    if (sdk.status() == nork::STATUS_OK)
        return true;
    fail(EXIT_COMMAND_FAILED,
         "the library did not start: " + narrow(nork::statusToString(sdk.status())));
    return false;
}

int withDrive(const Options& options, const std::string& device, const DriveBody& body) {
    SdkSession sdk(options);
    if (!startSdk(sdk))
        return EXIT_COMMAND_FAILED;
    nork::CUFD ufd;
    const DeviceName name = resolveDevice(device);
    if (int rc = openDrive(options, name.path, ufd); rc != EXIT_OK)
        return rc;
    DriveWatch watch(narrow(ufd.impl()->serialNumber()));
    return body(ufd, device);
}

// A command on one DEVICE argument.
int onDrive(const Options& options, const std::vector<std::string>& args, const char* command,
            const DriveBody& body) {
    if (args.size() != 1)
        return usageError(std::string(command) + " needs exactly one DEVICE");
    return withDrive(options, args[0], body);
}

// The drive roots of a device object, "E:\\" each.
std::vector<std::string> rootsOf(const nork::CUFD& ufd) {
    std::vector<std::string> roots;
    std::uint32_t length = 0;
    if (ufd.getPathStrings(nullptr, length) == nork::STATUS_BUFFER_TOO_SMALL) {
        std::vector<char16_t> buffer(length, u'\0');
        if (ufd.getPathStrings(buffer.data(), length) == nork::STATUS_OK) {
            for (const char16_t* p = buffer.data(); *p != u'\0'; p += std::u16string(p).size() + 1)
                roots.push_back(narrow(std::u16string(p)));
        }
    }
    return roots;
}

// "D:\ -> /media/user/LABEL" for a root and its directory; a volume without
// a letter yet shows as "(no letter) -> DIR".
std::string rootAndDirectory(const std::string& root, const std::string& directory) {
    return (root.empty() ? "(no letter)" : root) + " -> " + (directory.empty() ? "-" : directory);
}

// The text as a JSON string, or null when empty.
std::string jsonOrNull(const std::string& text) {
    return text.empty() ? "null" : jsonString(text);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : " ") + item;
    return out.empty() ? "-" : out;
}

std::vector<std::string> quoted(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(jsonString(item));
    return out;
}

int withEventWindow(const Options& options, const std::function<int(EventWindow&)>& body) {
    SdkSession sdk(options);
    if (!startSdk(sdk))
        return EXIT_COMMAND_FAILED;
    EventWindow window;
    if (!window.ok()) {
        return fail(EXIT_COMMAND_FAILED, "no window for drive events");
    }
    return body(window);
}

namespace {

// What a drive that `polledDrive` waits for still lacks: "" once the library
// connected it and its drive mask holds every letter the system shows for
// its units; otherwise a short description for the log.
std::string missingOfDrive(const nork::CUFD& ufd, const std::string& serial) {
    if (!ufd.isValid())
        return "not connected yet";
    const std::uint32_t mask = ufd.impl()->driveMask();
    std::string letters;
    for (const auto& unit : nork::port::peekSnapshot().units) {
        if (unit.facts.serial != serial || unit.letter < u'A' || unit.letter > u'Z')
            continue;
        if (((mask >> (unit.letter - u'A')) & 1u) == 0)
            letters +=
                std::string(letters.empty() ? "" : " ") + static_cast<char>(unit.letter) + ":";
    }
    return letters.empty() ? "" : "letters " + letters + " not reported yet";
}

// The longest qzctl waits for the library's poller to be listening.
constexpr std::chrono::seconds POLLER_START_LIMIT{5};

}  // namespace

// Until the library's poller has subscribed and scanned (bounded): a drive
// on the bus from then on is reported to `window`, whenever it arrived.
void awaitPoller(EventWindow& window) {
    const auto limit = std::chrono::steady_clock::now() + POLLER_START_LIMIT;
    while (!nork::CDevicePoll::instance().listening() && std::chrono::steady_clock::now() < limit)
        window.pump(20);
}

// The drive named by a serial, or by the device path of one of its units,
// as device polling reports it to `window` (the library counts a drive's
// departures and returns only for drives it knows this way): EXIT_OK with
// its device object and serial, or the exit code with the reason printed.
// Returns as soon as the drive is connected with every lettered unit in its
// drive mask, woken by the drive events the window receives.
//
// A drive off the bus once the poller listens is absent ("no drive",
// EXIT_NO_DEVICE, at once). A drive that leaves while it is waited for has
// left ("left the bus", EXIT_DEVICE_GONE, at once). Either is instead said to
// be reconnecting, and waited for until the command's watchdog ends it,
// while this or another process of the user runs a reconnection of it.
int polledDrive(const std::string& name, EventWindow& window, nork::CUFD& ufd,
                std::string& serial) {
    serial = resolveDevice(name).serial;
    if (serial.empty()) {
        // The first look may have come before the poller listened: look
        // again once it does, when nothing that arrives can be missed.
        awaitPoller(window);
        serial = resolveDevice(name).serial;
        // Away in a reconnection another program runs (one that started
        // before this process could hear of it): waited for, not absent.
        bool said = false;
        while (serial.empty() && nork::CTransparentReconnectionsManager::instance().isReconnecting(
                                     nork::multiToWideString(name, 0))) {
            if (!said) {
                said = true;
                std::cerr << "qzctl: " << name << " is reconnecting; waiting for it to come back"
                          << std::endl;
                NORK_LOG(nork::LOG_INFO, "qzctl: %S is reconnecting in another process", name);
            }
            window.pump(EVENT_WAIT_SLICE_MS);
            serial = resolveDevice(name).serial;
        }
        if (serial.empty())
            serial = resolveDevice(name).serial;
        if (serial.empty())
            return fail(EXIT_NO_DEVICE, "no drive " + name + " on the bus");
    }
    const std::u16string wide = nork::multiToWideString(serial, 0);
    nork::CDeviceManager& manager = nork::CZykSDK::instance().deviceManager();
    std::string lastMissing;
    bool away = false;
    for (;;) {
        ufd = manager.getCUFD(wide);
        const std::string missing = missingOfDrive(ufd, serial);
        if (missing.empty() && onTheBus(wide))
            break;
        if (!onTheBus(wide)) {
            if (!nork::CTransparentReconnectionsManager::instance().isReconnecting(wide))
                return fail(EXIT_DEVICE_GONE, serial + " left the bus");
            if (!away) {
                away = true;
                std::cerr << "qzctl: " << serial << " is reconnecting; waiting for it to come back"
                          << std::endl;
                NORK_LOG(nork::LOG_INFO, "qzctl: %S is reconnecting", serial);
            }
        } else if (away) {
            away = false;
            NORK_LOG(nork::LOG_INFO, "qzctl: %S is back on the bus", serial);
        }
        if (missing != lastMissing) {
            NORK_LOG(nork::LOG_INFO, "qzctl: waiting for %S: %S", serial, missing);
            lastMissing = missing;
        }
        // Wakes at the drive's next event; the slice only bounds how late a
        // letter given without an event of its own is seen.
        window.pump(EVENT_WAIT_SLICE_MS);
    }
    NORK_LOG(nork::LOG_INFO, "qzctl: %S ready, drive mask 0x%08X", serial,
             static_cast<unsigned>(ufd.impl()->driveMask()));
    return EXIT_OK;
}

void Watchdog::run(std::uint64_t seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> lock(m_mutex);
    int absentLooks = 0;
    for (;;) {
        const auto next =
            std::min(deadline, std::chrono::steady_clock::now() + DEPARTURE_LOOK_INTERVAL);
        if (m_wake.wait_until(lock, next, [this] { return m_done; }))
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        lock.unlock();
        std::string serial;
        const bool gone = watchedDriveGone(serial);
        lock.lock();
        absentLooks = gone ? absentLooks + 1 : 0;
        if (absentLooks >= DEPARTURE_LOOKS) {
            fail(EXIT_DEVICE_GONE, serial + " left the bus during the command");
            std::cout.flush();
            std::_Exit(EXIT_DEVICE_GONE);
        }
    }
    fail(EXIT_TIMEOUT,
         "timed out after " + std::to_string(seconds) + " s: the command did not finish in time");
    std::cout.flush();
    std::_Exit(EXIT_TIMEOUT);
}

}  // namespace qzctl
