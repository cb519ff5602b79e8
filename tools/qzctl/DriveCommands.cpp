// info and services: a drive opened by its path or serial, identified, and
// what it tells of itself.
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
#include "DeviceManager.h"
#include "DeviceParams.h"
#include "Domain.h"
#include "Drives.h"
#include "Log.h"
#include "MaskConvert.h"
#include "PlatformFactory.h"
#include "SCSICommand.h"
#include "SCSIExec.h"
#include "SDK.h"
#include "Session.h"
#include "Status.h"
#include "StringConvertor.h"
#include "TransparentReconnect.h"
#include "UFD.h"
#include "UFDImpl.h"
#include "VendorTraits.h"
#include "WMListeningMgr.h"
#include "port/DeviceInventory.h"
#include "port/DeviceIo.h"
#include "port/System.h"
#include "port/emu/EmuClient.h"
#include "qz/ConfigService.h"
#include "qz/ConfigServiceImpl.h"
#include "qz/ServiceDiscoveryImpl.h"
#include "qz/UtilsImpl.h"

namespace qzctl {

int infoOf(const Options& options, nork::CUFD& ufd, const std::string& device) {
    char16_t version[32] = {};
    std::uint32_t versionLength = 32;
    const nork::STATUS versionStatus = ufd.getVersion(version, versionLength);
    if (versionStatus != nork::STATUS_OK) {
        return failed(device + ": firmware version not read", versionStatus, ufd.impl());
    }

    const std::vector<std::string> roots = rootsOf(ufd);

    nork::CUFDImpl& impl = *ufd.impl();
    const std::string family = narrow(impl.traits()->name());
    const std::string serial = narrow(impl.serialNumber());
    const std::string vendor = narrow(impl.vendorString());
    const std::string product = narrow(impl.productString());
    const std::string firmware = narrow(version);
    // Each root beside the directory its volume is mounted on. A drive opened
    // by its path carries no roots of its own: the system's listing of the
    // drive gives them (and directories of volumes without a letter yet).
    struct Volume {
        std::string root, directory;
    };
    std::vector<Volume> volumes;
    for (const auto& r : roots) {
        std::string directory;
        nork::rootDirectory(nork::multiToWideString(r, 0), directory);
        volumes.push_back({r, directory});
    }
    std::vector<nork::SystemDrive> drives;
    if (volumes.empty() && nork::listDrives(drives) == nork::STATUS_OK) {
        for (const nork::SystemDrive& d : drives) {
            for (const nork::SystemDriveUnit& u : d.units) {
                if (d.serial == serial && (!u.root.empty() || !u.directory.empty()))
                    volumes.push_back({narrow(u.root), u.directory});
            }
        }
    }
    if (options.json) {
        std::vector<std::string> rootItems, volumeItems;
        for (const Volume& v : volumes) {
            if (!v.root.empty())
                rootItems.push_back(jsonString(v.root));
            volumeItems.push_back(JsonObject()
                                      .addRaw("root", jsonOrNull(v.root))
                                      .addRaw("directory", jsonOrNull(v.directory))
                                      .str());
        }
        std::cout << JsonObject()
                         .add("device", device)
                         .add("family", family)
                         .add("serial", serial)
                         .add("vendor", vendor)
                         .add("product", product)
                         .add("firmware", firmware)
                         .addRaw("roots", jsonArray(rootItems))
                         .addRaw("volumes", jsonArray(volumeItems))
                         .str()
                  << "\n";
    } else {
        std::string rootText;
        for (const Volume& v : volumes)
            rootText += (rootText.empty() ? "" : ", ") + rootAndDirectory(v.root, v.directory);
        std::cout << "device    " << device << "\n"
                  << "family    " << family << "\n"
                  << "serial    " << serial << "\n"
                  << "vendor    " << vendor << "\n"
                  << "product   " << product << "\n"
                  << "firmware  " << firmware << "\n"
                  << "roots     " << (rootText.empty() ? "none" : rootText) << "\n";
    }
    return EXIT_OK;
}

int servicesOf(const Options& options, nork::CUFD& ufd, const std::string& path) {
    auto discovery = std::dynamic_pointer_cast<nork::qz::CServiceDiscoveryImpl>(
        ufd.impl()->getService(nork::qz::SERVICE_ID_DISCOVERY));
    if (!discovery) {
        return fail(EXIT_COMMAND_FAILED, path + " does not discover its services");
    }
    std::vector<nork::qz::DiscoveredService> services;
    const nork::STATUS status = discovery->copyServices(services);
    if (status != nork::STATUS_OK) {
        return failed("service discovery failed", status);
    }
    std::vector<std::string> items;
    if (!options.json)
        std::cout << "ID     VERSION  DESCRIPTOR\n";
    for (const auto& service : services) {
        std::uint8_t head[16] = {};
        std::uint32_t length = 0;
        const bool known = discovery->getServiceDescriptor(service.id, head, sizeof head, length,
                                                           false) == nork::STATUS_OK;
        if (options.json) {
            JsonObject o;
            o.add("id", std::int64_t{service.id}).add("version", std::int64_t{service.version});
            if (known)
                o.add("descriptorLength", std::int64_t{length});
            items.push_back(o.str());
        } else {
            char line[64];
            std::snprintf(line, sizeof line, "0x%04X %7u  %s\n", service.id, service.version,
                          known ? (std::to_string(length) + " bytes").c_str() : "-");
            std::cout << line;
        }
    }
    if (options.json)
        std::cout << jsonArray(items) << "\n";
    return EXIT_OK;
}

}  // namespace qzctl
