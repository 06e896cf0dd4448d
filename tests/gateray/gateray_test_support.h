// The test gateway (gateway_peer.py) and what the tests read from it.
#pragma once

#include "../station_services/mail_test_peers.h"
#include "test_support/private_folders.h"
#include "test_support/wait.h"

#include <QCoreApplication>

#include <filesystem>
#include <string>
#include <vector>

namespace vantry::gateray::test {

using vantry::test::PrivateFolders;
using vantry::test::waitFor;

// Builds the one QCoreApplication on first call and never deletes it. argc and argv are static
// because Qt keeps references to them for as long as the application exists.
inline QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "gateray_test";
    static char* argv[] = { name, nullptr };
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// A UPnP gateway on the loopback, its mappings kept in <folder>/mappings.json.
class TestGateway {
public:
    // The folder is created by made() before peer_ starts in it. This works because folder_ is
    // declared before peer_, and members are initialized in declaration order.
    explicit TestGateway(const std::filesystem::path& folder, const std::string& externalAddress = "198.51.100.20")
        : folder_(made(folder))
        , peer_(folder_, { "--external-ip", externalAddress }, "../gateray/gateway_peer.py")
    {
    }
    // The peer's port stays at zero or below when the gateway script did not come up.
    bool running() const { return peer_.port() > 0; }
    std::string descriptionUrl() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/rootDesc.xml"; }
    std::string mappingsJson() const { return station::services::test::readText(folder_ / "mappings.json"); }
    // The number of entries with this description.
    int count(const std::string& text) const
    {
        const std::string json = mappingsJson();
        int n = 0;
        // Searching on from at + 1 counts overlapping and plain substring hits. For example, "aa"
        // in "aaa" counts 2, and a quoted port matches both the external and internal fields.
        for (std::size_t at = json.find(text); at != std::string::npos; at = json.find(text, at + 1))
            ++n;
        return n;
    }

private:
    static std::filesystem::path made(const std::filesystem::path& folder)
    {
        // Does nothing when the folder already exists, so several gateways may share a root.
        std::filesystem::create_directories(folder);
        return folder;
    }
    std::filesystem::path folder_;
    station::services::test::MailServerPeer peer_;
};

} // namespace vantry::gateray::test
