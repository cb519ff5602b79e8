// What the drive verbs share beyond Cli.h: the library session, the
// window that drive events reach, the watchdog that ends a command on its
// time-out or when its drive leaves, and the ways a verb reaches its drive
// (opened by path, or followed through the library's polling).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Cli.h"
#include "SDK.h"
#include "UFD.h"
#include "WMListeningMgr.h"
#include "WideStream.h"
#include "port/Messages.h"

namespace qzctl {

// Whether errors are also reported as JSON (--json); set once the command
// line is read.
void setJsonErrors(bool json);

// How long a command may run before qzctl gives up, unless --timeout says.
constexpr std::uint64_t DEFAULT_TIMEOUT_SECONDS = 60;
// The longest a wait for a drive sleeps between two looks at it when no
// drive event wakes it.
constexpr std::uint32_t EVENT_WAIT_SLICE_MS = 250;

// Keeps the library initialised for the life of a command.
class SdkSession {
  public:
    explicit SdkSession(const Options& options) {
        std::uint32_t settings = options.hid ? nork::FORCE_HID_USAGE : 0u;
        nork::LogConfig config{options.log ? 0xFFFFFFFFu : 0u, options.log ? logStream() : nullptr};
        m_status = nork::SDK::init(settings, config);
    }
    ~SdkSession() {
        if (m_status == nork::STATUS_OK)
            nork::SDK::fini();
    }
    nork::STATUS status() const { return m_status; }

  private:
    // The library logs until the process ends (its objects log as they go
    // at exit, after fini), so the stream it writes to is never destroyed.
    static nork::CUtf8WideStream* logStream() {
        static auto* stream = new nork::CUtf8WideStream(std::cerr);
        return stream;
    }

    nork::STATUS m_status = nork::STATUS_SDK_INTERNAL_ERROR;
};

// Starts the library for a command; false (with the reason printed) when it
// does not start.
bool startSdk(const SdkSession& sdk);

// A window of the message layer that the library's device listener posts to.
class EventWindow {
  public:
    struct Event {
        std::uint32_t message;
        std::uint32_t id;
        std::intptr_t code;
    };

    EventWindow() {
        m_hwnd = nork::port::createWindow(
            u"qzctl",
            [this](nork::port::HWND, std::uint32_t message, std::uintptr_t wParam,
                   std::intptr_t lParam) -> std::intptr_t {
                if (message >= nork::WM_SDK_DEVICE_CONNECTED &&
                    message <= nork::WM_SDK_DEVICE_EVENT_4 &&
                    message != nork::WM_SDK_BROADCAST_REQUEST)
                    m_events.push_back({message, static_cast<std::uint32_t>(wParam), lParam});
                if (message == nork::port::WM_TIMER)
                    m_timedOut = true;
                return 0;
            });
        if (m_hwnd != nork::port::HWND_NONE)
            nork::CWMListeningMgr::instance().addHWNDListener(m_hwnd, nullptr);
    }
    ~EventWindow() {
        nork::CWMListeningMgr::instance().removeHWNDListener(m_hwnd);
        nork::port::destroyWindow(m_hwnd);
    }
    bool ok() const { return m_hwnd != nork::port::HWND_NONE; }
    nork::port::HWND hwnd() const { return m_hwnd; }

    // Dispatches messages for up to `ms`; the events that arrived.
    std::vector<Event> pump(std::uint32_t ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_events.empty() && !m_timedOut && std::chrono::steady_clock::now() < end) {
            nork::port::Msg msg;
            while (nork::port::peekMessage(msg, true))
                nork::port::dispatchMessage(msg);
            if (m_events.empty())
                nork::port::waitThreadQueue(std::chrono::milliseconds(20));
        }
        std::vector<Event> out;
        out.swap(m_events);
        return out;
    }
    bool timedOut() const { return m_timedOut; }

  private:
    nork::port::HWND m_hwnd = nork::port::HWND_NONE;
    std::vector<Event> m_events;
    bool m_timedOut = false;
};

// The library started and a window that drive events reach, for the
// commands that follow drives through polling; then `body`.
int withEventWindow(const Options& options, const std::function<int(EventWindow&)>& body);

// Waits (bounded) until the library's poller listens, so that no drive
// event is missed from then on.
void awaitPoller(EventWindow& window);

// The drive named by a serial, or by the device path of one of its units,
// as device polling reports it to `window` (see Session.cpp); EXIT_OK with
// its device object and serial, or the exit code with the reason printed.
int polledDrive(const std::string& name, EventWindow& window, nork::CUFD& ufd, std::string& serial);

// A command on one DEVICE argument, through withDrive.
int onDrive(const Options& options, const std::vector<std::string>& args, const char* command,
            const DriveBody& body);

// Whether a drive of this serial is on the bus now.
bool onTheBus(const std::u16string& serial);

// The drive roots of a device object, "E:\\" each.
std::vector<std::string> rootsOf(const nork::CUFD& ufd);
// "D:\ -> /media/user/LABEL" for a root and its directory.
std::string rootAndDirectory(const std::string& root, const std::string& directory);
// The text as a JSON string, or null when empty.
std::string jsonOrNull(const std::string& text);
// The items separated by blanks, "-" for none.
std::string joined(const std::vector<std::string>& items);
// Each item as a JSON string.
std::vector<std::string> quoted(const std::vector<std::string>& items);

// Ends the process when a command runs past its time-out, or at once when
// the drive it works on (DriveWatch) left the bus with no reconnection of it
// under way. Nothing qzctl does is left worse by this than by a cut cable:
// the library's writes are single device commands or framed store
// operations built to survive a power cut, and the files qzctl writes are
// renamed into place whole.
class Watchdog {
  public:
    explicit Watchdog(std::uint64_t seconds) : m_thread([this, seconds] { run(seconds); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    void run(std::uint64_t seconds);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace qzctl
