// domains, capacity and domain add: the drive's layout through its
// configuration service, the drive followed through polling.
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
#include "Numbers.h"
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
#include "port/DeviceInventory.h"
#include "port/DeviceIo.h"
#include "port/System.h"
#include "qz/ConfigService.h"
#include "qz/ConfigServiceImpl.h"
#include "qz/ServiceDiscoveryImpl.h"
#include "qz/UtilsImpl.h"

namespace qzctl {

namespace {

const char* domainTypeName(int type) {
    switch (type) {
        case 1:
            return "type1";
        case nork::DOMAIN_TYPE_PUBLIC:
            return "public";
        case nork::DOMAIN_TYPE_CD:
            return "cd";
        case 4:
            return "type4";
        default:
            return "unknown";
    }
}

// The drive's configuration service, the drive known through polling;
// EXIT_OK or the exit code with the reason printed.
int configServiceOf(const std::string& name, EventWindow& window, nork::CUFD& ufd,
                    std::shared_ptr<nork::qz::CConfigServiceImpl>& impl) {
    std::string serial;
    // A drive that leaves (or starts a reconnection) as its services are
    // looked up is waited for again: it is reconnecting, not lacking them.
    for (int attempt = 0;; ++attempt) {
        if (int rc = polledDrive(name, window, ufd, serial); rc != EXIT_OK)
            return rc;
        const nork::qz::CConfigService service(ufd);
        impl = std::dynamic_pointer_cast<nork::qz::CConfigServiceImpl>(service.impl());
        if (impl)
            return EXIT_OK;
        const std::u16string wide = nork::multiToWideString(serial, 0);
        const bool reconnecting =
            !onTheBus(wide) ||
            nork::CTransparentReconnectionsManager::instance().isReconnecting(wide);
        if (!reconnecting || attempt >= 3)
            return missingService(ufd.impl(), name, "configuration service");
        NORK_LOG(nork::LOG_INFO, "qzctl: %S left while its services were looked up", serial);
        window.pump(EVENT_WAIT_SLICE_MS);
    }
}

}  // namespace

int onConfigService(const Options& options, const std::string& device, const ConfigBody& body) {
    return withEventWindow(options, [&](EventWindow& window) {
        nork::CUFD ufd;
        std::shared_ptr<nork::qz::CConfigServiceImpl> impl;
        if (int rc = configServiceOf(device, window, ufd, impl); rc != EXIT_OK)
            return rc;
        DriveWatch watch(narrow(ufd.impl()->serialNumber()));
        return body(ufd, impl);
    });
}

namespace {

std::string domainJson(const nork::CDomain& domain) {
    JsonObject o;
    o.add("index", std::int64_t{domain.index()})
        .add("type", std::int64_t{domain.type()})
        .add("typeName", domainTypeName(domain.type()))
        .add("lun", std::int64_t{domain.lun()})
        .add("flags", std::int64_t{domain.flags()})
        .add("size", static_cast<std::int64_t>(domain.size()));
    if (!domain.mountPoint().empty())
        o.add("root", narrow(domain.mountPoint()));
    return o.str();
}

void printDomains(const Options& options, const nork::CDomainList& domains) {
    if (options.json) {
        std::vector<std::string> items;
        for (std::size_t i = 0; i < domains.count(); ++i)
            items.push_back(domainJson(domains.at(i)));
        std::cout << jsonArray(items);
        return;
    }
    std::cout << "INDEX  TYPE    LUN  FLAGS   SIZE (bytes)   ROOT\n";
    for (std::size_t i = 0; i < domains.count(); ++i) {
        const nork::CDomain d = domains.at(i);
        char line[160];
        std::snprintf(line, sizeof line, "%5u  %-6s  %3s  0x%04X  %13llu   %s\n", d.index(),
                      domainTypeName(d.type()),
                      d.lun() == nork::DOMAIN_NO_LUN ? "-" : std::to_string(d.lun()).c_str(),
                      d.flags(), static_cast<unsigned long long>(d.size()),
                      d.mountPoint().empty() ? "-" : narrow(d.mountPoint()).c_str());
        std::cout << line;
    }
}

}  // namespace

int cmdDomains(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 1)
        return usageError("domains needs exactly one DEVICE");
    return onConfigService(options, args[0], [&](nork::CUFD& ufd, const auto&) {
        nork::CDomainList domains;
        const nork::STATUS status = nork::qz::CConfigService(ufd).getDomains(domains);
        if (status != nork::STATUS_OK)
            return failed(args[0] + ": domains not read", status, ufd.impl());
        printDomains(options, domains);
        if (options.json)
            std::cout << "\n";
        return EXIT_OK;
    });
}

int cmdCapacity(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 1)
        return usageError("capacity needs exactly one DEVICE");
    return onConfigService(options, args[0], [&](nork::CUFD& ufd, const auto& impl) {
        std::uint64_t free = 0;
        nork::STATUS status = nork::qz::CConfigService(ufd).getFreeCapacity(free);
        if (status != nork::STATUS_OK)
            return failed(args[0] + ": free capacity not read", status, ufd.impl());
        nork::CDeviceHandle handle(ufd.impl());
        std::uint32_t total = 0;
        std::int32_t most = 0;
        if ((status = impl->getTotalSectors(handle, total)) != nork::STATUS_OK ||
            (status = impl->getMaxDomainsNum(handle, most)) != nork::STATUS_OK)
            return failed(args[0] + ": limits not read", status, ufd.impl());
        if (options.json) {
            std::cout << JsonObject()
                             .add("freeBytes", static_cast<std::int64_t>(free))
                             .add("totalSectors", std::int64_t{total})
                             .add("maxDomains", std::int64_t{most})
                             .str()
                      << "\n";
        } else {
            std::cout << "free           " << free << " bytes\n"
                      << "total sectors  " << total << "\n"
                      << "max domains    " << most << "\n";
        }
        return EXIT_OK;
    });
}

namespace {

// Why an add may have failed, when the drive says: another program changed
// the layout first, or no capacity was free. Empty when neither is seen.
std::string layoutChangeNote(const nork::qz::CConfigService& service,
                             const nork::CDomainList& before, bool known) {
    nork::CDomainList now;
    std::uint64_t free = 0;
    if (service.getDomains(now) != nork::STATUS_OK ||
        service.getFreeCapacity(free) != nork::STATUS_OK)
        return "";
    const std::string left =
        free == 0 ? "no capacity is left free" : std::to_string(free) + " bytes are left free";
    if (known && now.count() != before.count())
        return " (another program changed the layout first: the drive now holds " +
               std::to_string(now.count()) + " domains and " + left + ")";
    return free == 0 ? " (" + left + ")" : "";
}

}  // namespace

int cmdDomain(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != "add")
        return usageError("domain add needs exactly one DEVICE");
    if (!options.domainType || (*options.domainType != "cd" && *options.domainType != "public"))
        return usageError("domain add needs --type cd or --type public");
    std::uint64_t size = nork::DOMAIN_SIZE_REST;
    if (!options.domainSize)
        return usageError("domain add needs --size BYTES or --size rest");
    if (*options.domainSize != "rest") {
        // Any byte count but the value that means "rest".
        const std::optional<std::uint64_t> bytes =
            qzcli::parseUnsigned(*options.domainSize, 1, nork::DOMAIN_SIZE_REST - 1);
        if (!bytes)
            return usageError("not a size: " + *options.domainSize);
        size = *bytes;
    }
    const std::string& device = args[1];
    return onConfigService(options, device, [&](nork::CUFD& ufd, const auto&) {
        const bool cd = *options.domainType == "cd";
        nork::CDomain domain(cd ? nork::DOMAIN_TYPE_CD : nork::DOMAIN_TYPE_PUBLIC, size, 0);
        // The volumes are not locked first, and a new public domain is left
        // unformatted: `qzctl format` writes its file system when wanted.
        const std::uint32_t noFormat = cd ? 0u : nork::qz::CConfigService::OPTION_NO_FORMAT;
        const nork::qz::CConfigService service(ufd);
        // The layout this add starts from: another program's change that
        // comes first (the library runs one at a time) is then told apart
        // from a refusal of this one.
        nork::CDomainList before;
        const bool known = service.getDomains(before) == nork::STATUS_OK;
        nork::STATUS status =
            service.addDomain(domain, nork::qz::CConfigService::OPTION_NO_LOCK | noFormat, nullptr);
        if (status != nork::STATUS_OK)
            return failed(device + ": domain not added" + layoutChangeNote(service, before, known),
                          status, ufd.impl());
        nork::CDomainList domains;
        if ((status = service.getDomains(domains)) != nork::STATUS_OK)
            return failed(device + ": domains not read", status, ufd.impl());
        if (options.json) {
            std::cout << "{\"added\":" << domainJson(domains.at(domains.count() - 1))
                      << ",\"domains\":";
            printDomains(options, domains);
            std::cout << "}\n";
        } else {
            std::cout << "added a " << *options.domainType << " domain; the drive is back with "
                      << domains.count() << " domains\n";
            printDomains(options, domains);
        }
        return EXIT_OK;
    });
}

}  // namespace qzctl
