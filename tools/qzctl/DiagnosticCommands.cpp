// The diagnostic verbs: the library's version and privileges, status texts,
// device error codes, command frames and a drive's INQUIRY. They look into
// the library's internals on purpose (frames, raw identification).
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
#include "nork/Version.h"
#include "port/DeviceInventory.h"
#include "port/DeviceIo.h"
#include "port/System.h"
#include "port/emu/EmuClient.h"
#include "port/emu/EmuDeviceBackend.h"
#include "port/emu/EmuPaths.h"
#include "qz/ConfigService.h"
#include "qz/ConfigServiceImpl.h"
#include "qz/DeviceErrors.h"
#include "qz/DriveProtocol.h"
#include "qz/ServiceDiscoveryImpl.h"
#include "qz/UtilsImpl.h"

namespace qzctl {

int cmdVersion(const Options& options) {
    SdkSession sdk(options);
    if (sdk.status() != nork::STATUS_OK) {
        return fail(EXIT_COMMAND_FAILED,
                    "the library did not start: " + narrow(nork::statusToString(sdk.status())));
    }
    auto& platform = nork::CPlatformFactory::instance();
    const char* letters = "SDOWF";
    std::string privileges;
    for (int i = 0; i < 5; ++i) {
        privileges += letters[i];
        privileges += platform.privilege(i) ? "1" : "0";
        if (i < 4)
            privileges += ' ';
    }
    if (options.json) {
        std::cout << JsonObject()
                         .add("library", NORK_VERSION " Unicode")
                         .add("platformType", std::int64_t{platform.platformType()})
                         .add("rawDeviceAccess", platform.privilege(nork::CPlatformFactory::PRIV_O))
                         .str()
                  << "\n";
    } else {
        std::cout << "library " NORK_VERSION " Unicode\n"
                  << "platform type " << platform.platformType() << "\n"
                  << "privileges " << privileges << "\n";
    }
    return EXIT_OK;
}

int cmdStatus(const Options& options, const std::vector<std::string>& args) {
    if (args.empty())
        return usageError("status needs at least one CODE");
    std::vector<std::string> items;
    for (const auto& a : args) {
        // Status values are signed 32-bit numbers.
        const std::optional<std::int64_t> value = qzcli::parseSigned(a, INT32_MIN, INT32_MAX);
        if (!value)
            return usageError("not a status value: " + a);
        std::string text = narrow(
            nork::statusToString(static_cast<nork::STATUS>(static_cast<std::int32_t>(*value))));
        if (options.json) {
            items.push_back(JsonObject().add("code", *value).add("text", text).str());
        } else {
            std::cout << *value << " " << text << "\n";
        }
    }
    if (options.json)
        std::cout << jsonArray(items) << "\n";
    return EXIT_OK;
}

int cmdDescribe(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 1)
        return usageError("describe needs exactly one CODE");
    const auto code = qzcli::parseUnsigned(args[0], 0, 0xFFFFFFFFull);
    if (!code)
        return usageError("not a 32-bit error code: " + args[0]);
    auto c = static_cast<std::uint32_t>(*code);
    std::u16string text;
    nork::qz::describeCommand(c, text);
    nork::qz::describeError(c, text);
    if (options.json) {
        std::cout << JsonObject()
                         .add("code", std::int64_t{c})
                         .add("command", narrow(nork::qz::commandName(c >> 16)))
                         .add("error", narrow(nork::qz::errorName(c)))
                         .add("text", narrow(text))
                         .str()
                  << "\n";
    } else {
        std::cout << narrow(text) << "\n";
    }
    return EXIT_OK;
}

int cmdFrame(const Options& options, const std::vector<std::string>& args) {
    if (args.size() < 2)
        return usageError("frame needs a family (qz or zyk) and an OP");
    const bool qz = args[0] == "qz";
    if (!qz && args[0] != "zyk")
        return usageError("family must be qz or zyk: " + args[0]);
    const auto op = qzcli::parseUnsigned(args[1], 0, 0xFFFF);
    if (!op)
        return usageError("not a 16-bit operation code: " + args[1]);
    const std::size_t paramsSize = qz ? nork::proto::QZ_PARAMS_SIZE : nork::proto::ZYK_PARAMS_SIZE;
    if (args.size() - 2 > paramsSize) {
        return usageError("at most " + std::to_string(paramsSize) + " parameter bytes");
    }
    std::vector<std::uint8_t> params(paramsSize, 0);
    for (std::size_t i = 2; i < args.size(); ++i) {
        const auto b = qzcli::parseUnsigned(args[i], 0, 0xFF);
        if (!b)
            return usageError("not a byte: " + args[i]);
        params[i - 2] = static_cast<std::uint8_t>(*b);
    }
    const auto opCode = static_cast<std::uint16_t>(*op);
    std::unique_ptr<nork::CSCSICommand> frame;
    if (qz) {
        frame = std::make_unique<nork::CQzSCSICommand>(0, opCode, nork::SCSI_DIR_NONE, 255, 0);
    } else {
        frame = std::make_unique<nork::CZykSCSICommand>(0, opCode, nork::SCSI_DIR_NONE, 255, 0);
    }
    // The executor always sends the whole parameter area.
    frame->setParams(params.data(), static_cast<std::uint32_t>(params.size()));
    std::string cdb = hexBytes(frame->cdb(), frame->cdbSize());
    std::string name = qz ? narrow(nork::qz::commandName(opCode)) : "Unknown";
    if (options.json) {
        std::cout << JsonObject()
                         .add("family", args[0])
                         .add("op", std::int64_t{opCode})
                         .add("name", name)
                         .add("cdb", cdb)
                         .str()
                  << "\n";
    } else {
        std::cout << name << "\n" << cdb << "\n";
    }
    return EXIT_OK;
}

namespace {

// The first LUN of the first plugged drive of the emulator, when a daemon
// answers on its socket.
std::optional<std::string> firstEmulatedDevice() {
    namespace emu = nork::port::emu;
    emu::EmuClient client;
    if (client.connect(emu::defaultSocketPath()))
        return std::nullopt;
    std::vector<emu::DriveInfo> drives;
    if (!client.list(drives).ok())
        return std::nullopt;
    for (const auto& d : drives) {
        if (d.plugged && d.lunCount() > 0)
            return emu::makeDevicePath(d.serial, 0);
    }
    return std::nullopt;
}

}  // namespace

int cmdInquiry(const Options& options, std::vector<std::string> args) {
    if (args.size() > 1)
        return usageError("inquiry takes at most one DEVICE");
    if (args.empty()) {
        auto device = firstEmulatedDevice();
        if (!device) {
            return fail(EXIT_NO_DEVICE,
                        "no DEVICE given and no plugged drive of the emulator found");
        }
        args.push_back(*device);
    }
    SdkSession sdk(options);
    if (sdk.status() != nork::STATUS_OK) {
        return fail(EXIT_COMMAND_FAILED,
                    "the library did not start: " + narrow(nork::statusToString(sdk.status())));
    }
    nork::port::PortError error;
    const DeviceName name = resolveDevice(args[0]);
    nork::port::OsHandle handle = nork::port::deviceIo().open(std::string_view(name.path), &error);
    if (handle == nork::port::INVALID_OS_HANDLE) {
        return fail(EXIT_NO_DEVICE, "cannot open " + args[0] + ": " +
                                        std::string(nork::port::portErrcName(error.code)));
    }
    nork::CSCSIExec& exec = nork::CPlatformFactory::instance().scsiExecutor();
    nork::CSCSIInquiryCommand inquiry;
    nork::CSCSIReadCapacityCommand capacity;
    nork::CSCSIReportIdCommand reportId;
    const bool inquiryOk = exec(handle, inquiry);
    const bool capacityOk = inquiryOk && exec(handle, capacity);
    // Only drives of the family answer REPORT ID; others refuse it.
    const bool reportIdOk = inquiryOk && exec(handle, reportId);
    nork::port::deviceIo().close(handle);
    if (!inquiryOk) {
        return fail(EXIT_COMMAND_FAILED, args[0] + " did not answer INQUIRY");
    }
    if (options.json) {
        JsonObject o;
        o.add("device", args[0])
            .add("deviceType", std::int64_t{inquiry.deviceType()})
            .add("vendor", inquiry.vendor())
            .add("product", inquiry.product())
            .add("revision", inquiry.revision());
        if (capacityOk) {
            o.add("sectors", std::int64_t{capacity.sectorCount()})
                .add("capacityKB", std::int64_t{capacity.capacityKB()});
        }
        if (reportIdOk) {
            o.add("idVendor", reportId.vendorName())
                .add("idProduct", reportId.productName())
                .add("serial", reportId.serialNumber())
                .add("firmware", reportId.firmwareVersion());
        }
        std::cout << o.str() << "\n";
    } else {
        std::cout << "device    " << args[0] << "\n"
                  << "type      " << static_cast<int>(inquiry.deviceType()) << "\n"
                  << "vendor    " << inquiry.vendor() << "\n"
                  << "product   " << inquiry.product() << "\n"
                  << "revision  " << inquiry.revision() << "\n";
        if (capacityOk) {
            std::cout << "sectors   " << capacity.sectorCount() << " (" << capacity.capacityKB()
                      << " KiB)\n";
        }
        if (reportIdOk) {
            std::cout << "id        " << reportId.vendorName() << " " << reportId.productName()
                      << "\n"
                      << "serial    " << reportId.serialNumber() << "\n"
                      << "firmware  " << reportId.firmwareVersion() << "\n";
        }
    }
    return EXIT_OK;
}

}  // namespace qzctl
