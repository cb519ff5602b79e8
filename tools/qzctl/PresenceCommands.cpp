// list, watch and reconnect: the drives on the bus, their events as the
// library reports them, and a drive sent away and awaited.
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
#include "Drives.h"
#include "Log.h"
#include "MaskConvert.h"
#include "PlatformFactory.h"
#include "PrivateCommand.h"
#include "SCSICommand.h"
#include "SCSIExec.h"
#include "SDK.h"
#include "Session.h"
#include "Status.h"
#include "StringConvertor.h"
#include "TransparentReconnect.h"
#include "UFD.h"
#include "UFDImpl.h"
#include "UsbIdentitySource.h"
#include "VendorIdentifier.h"
#include "VendorTraits.h"
#include "WMListeningMgr.h"
#include "ZykEvent.h"
#include "port/DeviceInventory.h"
#include "port/DeviceIo.h"
#include "port/Messages.h"
#include "port/System.h"
#include "port/emu/EmuClient.h"
#include "qz/ConfigService.h"
#include "qz/ConfigServiceImpl.h"
#include "qz/DriveProtocol.h"
#include "qz/ServiceDiscoveryImpl.h"
#include "qz/UtilsImpl.h"

namespace qzctl {

namespace {

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
    return text;
}

// The family of the drive behind a device path, as identification names it
// ("-" when it cannot be identified now).
std::string familyOf(const std::string& ioPath) {
    nork::CDeviceParams params;
    params.setPath(nork::CDeviceParams::PATH_DISK, nork::multiToWideString(ioPath, 0));
    params.setFlags(nork::CDeviceParams::FLAG_NON_ADMIN_PATH);
    nork::CDeviceHandle handle(&params);
    handle.open();
    const int identified = nork::CVendorIdentifier::instance().identify(handle, params);
    handle.close();
    return identified == 0 && params.traits() != nullptr ? narrow(params.traits()->name()) : "-";
}

}  // namespace

int cmdList(const Options& options, const std::vector<std::string>& args) {
    if (!args.empty())
        return usageError("list takes no arguments");
    SdkSession sdk(options);
    if (!startSdk(sdk))
        return EXIT_COMMAND_FAILED;
    // Read only: the listing gives no volume a drive letter.
    std::vector<nork::SystemDrive> drives;
    const nork::STATUS status = nork::listDrives(drives);
    if (status != nork::STATUS_OK)
        return failed("drives not listed", status);
    std::vector<std::string> items;
    for (const nork::SystemDrive& d : drives) {
        std::string ioPath;
        std::vector<std::string> interfaces, luns, roots, volumesText, volumesJson;
        for (const nork::SystemDriveUnit& u : d.units) {
            if (ioPath.empty())
                ioPath = u.devicePath;
            interfaces.push_back(u.cdrom ? "cdrom" : "disk");
            luns.push_back(std::to_string(u.lun));
            const std::string root = narrow(u.root);
            if (!root.empty())
                roots.push_back(root);
            if (!root.empty() || !u.directory.empty()) {
                volumesText.push_back(rootAndDirectory(root, u.directory));
                volumesJson.push_back(JsonObject()
                                          .add("lun", std::uint32_t{u.lun})
                                          .addRaw("root", jsonOrNull(root))
                                          .addRaw("directory", jsonOrNull(u.directory))
                                          .str());
            }
        }
        if (d.hid)
            interfaces.push_back("hid");
        const std::string family = ioPath.empty() ? "-" : familyOf(ioPath);
        const std::string ids = hex4(d.vendorId) + ":" + hex4(d.productId);
        if (options.json) {
            items.push_back(JsonObject()
                                .add("serial", d.serial)
                                .add("family", family)
                                .add("usb", ids)
                                .addRaw("interfaces", jsonStrings(interfaces))
                                .addRaw("luns", jsonArray(luns))
                                .addRaw("roots", jsonStrings(roots))
                                .addRaw("volumes", jsonArray(volumesJson))
                                .add("device", ioPath)
                                .str());
        } else {
            std::string volumes;
            for (const auto& v : volumesText)
                volumes += (volumes.empty() ? "" : ", ") + v;
            std::cout << d.serial << "  " << family << "  usb " << ids << "  interfaces "
                      << joined(interfaces) << "  luns " << joined(luns) << "  roots "
                      << (volumes.empty() ? "-" : volumes) << "  device "
                      << (ioPath.empty() ? "-" : ioPath) << "\n";
        }
    }
    if (options.json)
        std::cout << jsonArray(items) << "\n";
    else if (drives.empty())
        std::cout << "no drives\n";
    return EXIT_OK;
}

namespace {

const char* eventName(std::uint32_t message) {
    switch (message) {
        case nork::WM_SDK_DEVICE_CONNECTED:
            return "connected";
        case nork::WM_SDK_DEVICE_DISCONNECTED:
            return "disconnected";
        case nork::WM_SDK_DEVICE_UPDATED:
            return "updated";
        default:
            return "event4";
    }
}

}  // namespace

int cmdWatch(const Options& options, const std::vector<std::string>& args) {
    if (!args.empty())
        return usageError("watch takes no arguments");
    return withEventWindow(options, [&](EventWindow& window) {
        if (options.timeoutSeconds)
            nork::port::setTimer(window.hwnd(), 1,
                                 static_cast<std::uint32_t>(*options.timeoutSeconds * 1000));
        // Callers (and tests) start acting once this line is out.
        std::cerr << "qzctl: watching drive events\n";
        std::uint64_t seen = 0;
        while (!window.timedOut() && (!options.count || seen < *options.count)) {
            for (const EventWindow::Event& e : window.pump(1000)) {
                const nork::CUFD ufd = nork::CWMListeningMgr::instance().getCUFD(e.id);
                const std::string serial = ufd.isValid() ? narrow(ufd.impl()->serialNumber()) : "-";
                const std::vector<std::string> roots =
                    ufd.isValid() ? rootsOf(ufd) : std::vector<std::string>{};
                if (options.json) {
                    JsonObject o;
                    o.add("event", eventName(e.message))
                        .add("id", std::int64_t{e.id})
                        .add("serial", serial);
                    if (e.message == nork::WM_SDK_DEVICE_UPDATED)
                        o.add("code", std::int64_t{e.code});
                    o.addRaw("roots", jsonArray(quoted(roots)));
                    std::cout << o.str() << std::endl;
                } else {
                    std::cout << eventName(e.message) << " " << e.id << " " << serial;
                    if (e.message == nork::WM_SDK_DEVICE_UPDATED)
                        std::cout << " code " << e.code;
                    std::cout << " roots " << joined(roots) << std::endl;
                }
                ++seen;
            }
        }
        return EXIT_OK;
    });
}

int cmdReconnect(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 1)
        return usageError("reconnect needs exactly one DEVICE");
    return withEventWindow(options, [&](EventWindow& window) {
        nork::CUFD ufd;
        std::string serial;
        if (int rc = polledDrive(args[0], window, ufd, serial); rc != EXIT_OK)
            return rc;
        const std::u16string wide = nork::multiToWideString(serial, 0);

        nork::CStatusCallbackSynchronizer done;
        nork::ReconnectArgs reconnectArgs;
        reconnectArgs.handle = std::make_unique<nork::CDeviceHandle>(ufd.impl());
        reconnectArgs.timeoutSeconds = static_cast<int>(options.timeoutSeconds.value_or(60));
        reconnectArgs.commandFlag = true;
        reconnectArgs.disconnectOnFailure = true;
        reconnectArgs.callback = &done;
        auto reconnection = std::make_unique<nork::CQzTransparentReconnectDetachAttach>(
            *ufd.impl(), std::move(reconnectArgs));
        const auto start = std::chrono::steady_clock::now();
        if (!nork::CTransparentReconnectionsManager::instance().Register(std::move(reconnection),
                                                                         wide, false)) {
            return fail(EXIT_COMMAND_FAILED, "a reconnection of " + serial + " is already running");
        }
        // The wait may be long: say what is going on.
        std::cerr << "qzctl: " << serial << " is leaving the bus; waiting up to "
                  << options.timeoutSeconds.value_or(DEFAULT_TIMEOUT_SECONDS)
                  << " s for it to come back" << std::endl;
        const nork::STATUS status = done.wait();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        if (status != nork::STATUS_OK) {
            return failed(serial + " did not come back", status);
        }
        const std::vector<std::string> roots = rootsOf(ufd);
        if (options.json) {
            std::cout << JsonObject()
                             .add("serial", serial)
                             .add("milliseconds", std::int64_t{ms})
                             .addRaw("roots", jsonArray(quoted(roots)))
                             .str()
                      << "\n";
        } else {
            std::cout << serial << " reconnected in " << ms << " ms, roots " << joined(roots)
                      << "\n";
        }
        return EXIT_OK;
    });
}

}  // namespace qzctl
