// A hub and a system for the address watch in tests: settings, logs and posts routed back
// as the hub routes them; gateray played by the test.
#pragma once

#include "station/core/network/address_watch.h"

#include "common/link_packet.h"
#include "common/mapping_record.h"
#include "common/station_messages.h"
#include "hub_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace vantry::station::test {

namespace msg = common::msg;

// The hub as the watch sees it: settings, logs, and posts that come back as the hub would
// route them.
class FakeHub final : public HubAccess {
public:
    // The test sets these public fields directly. The overrides below return references to them,
    // so a change shows up in the watch's next read without any notification.
    common::StationSettings settingsValue;
    common::CaptureSettings capture;
    HubFolders foldersValue;
    std::string settingsPathValue;
    std::vector<std::string> log;
    std::vector<std::string> diagnostics;
    // Each post is recorded as the message and its wParam; the third argument is dropped.
    std::vector<std::pair<uint32_t, uint32_t>> posts;
    // Set by the test after the watch is built. Queued posts that run while this is null do
    // nothing.
    AddressWatch* watch = nullptr;

    const common::StationSettings& settings() const override { return settingsValue; }
    const common::CaptureSettings& captureSettings(int) const override { return capture; }
    const HubFolders& folders() const override { return foldersValue; }
    CameraChannel* channel(int) override { return nullptr; }
    const std::string& settingsPath() const override { return settingsPathValue; }
    bool isDetectionActive(int) const override { return false; }
    bool isLoggedIn() const override { return false; }
    bool isClosed() const override { return false; }
    void switchDetection(int, bool) override {}
    void setStoredDetection(int, bool) override {}
    // Applies the change at once to settingsValue, with no saving or notification.
    void changeSettings(const std::function<void(common::StationSettings&)>& change) override { change(settingsValue); }
    bool saveSettings() override { return true; }
    void setLoggedIn(bool) override {}
    bool startStreamServer() override { return false; }
    void showIndicator(int, IndicatorKind, IndicatorState) override {}
    void showMessageText(int, std::string_view) override {}
    // Keeps only the text and returns 1 whatever the entry type.
    int addLogEntry(common::LogEntryType, int, std::string_view text) override
    {
        log.emplace_back(text);
        return 1;
    }
    void diagnostic(std::string_view text) override { diagnostics.emplace_back(text); }
    void onGraphFailure(int, const std::string&, const GraphFailure&) override {}
    // Records the post, then queues the delivery on the application's event loop. The watch
    // therefore sees the message only when the test processes events, never inside the call that
    // posted it. Only the address-changed and reapply messages reach the watch; any other message
    // is only recorded.
    bool post(uint32_t message, uint32_t wParam, int32_t) override
    {
        posts.emplace_back(message, wParam);
        // Delivered later on this thread, as the hub's posts are.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, message, wParam] {
                if (!watch)
                    return;
                if (message == msg::kAddressChanged)
                    watch->addressChanged(wParam);
                else if (message == msg::kReapplyPortMappings)
                    watch->reapplyMappings();
            },
            Qt::QueuedConnection);
        return true;
    }
    void command(uint32_t, uint32_t) override {}
    // count() matches whole log lines. said() and saidCount() match parts of diagnostic lines.
    int count(const std::string& line) const { return static_cast<int>(std::count(log.begin(), log.end(), line)); }
    bool said(const std::string& part) const { return saidCount(part) > 0; }
    int saidCount(const std::string& part) const
    {
        return static_cast<int>(std::count_if(diagnostics.begin(), diagnostics.end(),
                                              [&](const std::string& d) { return d.find(part) != std::string::npos; }));
    }
};

// A packet as FakePort decoded it. The record is empty when the payload does not parse as a
// mapping record.
struct Sent {
    uint32_t kind;
    uint32_t value;
    std::optional<common::MappingRecord> record;
};

// Plays the gateray side of the link. running is what findUtility reports, with kNoWindow meaning
// none is running. alive answers every isWindow check, and starts and closes count the calls.
class FakePort final : public AddressWatchPort {
public:
    static constexpr platform::WindowHandle kUtility = 4242;
    std::string local = "192.168.1.20";
    // A gateray that runs already (started by the user).
    platform::WindowHandle running = platform::kNoWindow;
    int starts = 0;
    int closes = 0;
    bool alive = true;
    std::vector<Sent> sent;

    platform::WindowHandle findUtility() override { return running; }
    bool isWindow(platform::WindowHandle) override { return alive; }
    // Counts the start and reports success, but no window appears from it. The test supplies the
    // window by sending a hello message.
    bool startUtility(std::string&) override
    {
        ++starts;
        return true;
    }
    // Every send must go to kUtility. The packet is parsed with the gateray magic and the given
    // kind; a packet that fails to parse fails the test and is not recorded.
    bool sendToUtility(platform::WindowHandle to, uint32_t kind, const std::vector<uint8_t>& packet) override
    {
        EXPECT_EQ(to, kUtility);
        const auto parsed = common::parseLinkPacket(packet, common::kGaterayLinkMagic, kind);
        EXPECT_TRUE(parsed.has_value());
        if (parsed)
            sent.push_back({ kind, parsed->value, common::parseMappingRecord(parsed->payload) });
        return true;
    }
    void closeUtility(platform::WindowHandle) override { ++closes; }
    // Reports local with result 1. A test changes local to stand for a new address of the
    // computer.
    int localAddress(std::string& address) override
    {
        address = local;
        return 1;
    }
    std::vector<uint32_t> kinds() const
    {
        std::vector<uint32_t> out;
        for (const Sent& s : sent)
            out.push_back(s.kind);
        return out;
    }
};

// Builds a copy-data message as if gateray sent it. sender and wParam both name the sender window.
// copyDataType equals kind unless dwData overrides it, and magic may be set wrong, so a test can
// build packets that fail the check. Text that is not empty is sent with a closing zero byte;
// empty text gives an empty payload.
inline platform::Message fromUtility(uint32_t kind, uint32_t value, platform::WindowHandle sender = FakePort::kUtility,
                                     uint32_t magic = common::kGaterayLinkMagic, std::optional<uint32_t> dwData = {},
                                     std::string text = {})
{
    platform::Message message;
    message.msg = platform::kMsgCopyData;
    message.sender = sender;
    message.wParam = sender;
    message.copyDataType = dwData.value_or(kind);
    std::vector<uint8_t> payload(text.begin(), text.end());
    if (!text.empty())
        payload.push_back(0);
    message.copyData = common::buildLinkPacket(magic, kind, value, payload);
    return message;
}

} // namespace vantry::station::test
