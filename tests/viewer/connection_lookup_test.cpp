// Connect by ID against a registration server on the loopback: the address comes from a
// successful answer only, never from a refusal's page.
#include "viewer/connection_lookup.h"

#include "../station_services/mail_test_peers.h"
#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

namespace vantry::viewer {
namespace {

TEST(ConnectionLookupServer, AddressOnlyFromASuccessfulAnswer)
{
    vantry::test::TempFolder folder;
    station::services::test::MailServerPeer peer(folder.path(), {}, "../common/http_peer.py");
    ASSERT_GT(peer.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
    const auto found = lookupConnectionId(base + "/lookup", "shop", 5);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->host, "203.0.113.9");
    EXPECT_EQ(found->port, 8081);
    EXPECT_FALSE(lookupConnectionId(base + "/lookup", "other", 5));
    EXPECT_FALSE(lookupConnectionId(base + "/lookup-refused", "shop", 5)) << "a 404 page is no answer";
    EXPECT_FALSE(lookupConnectionId("http://127.0.0.1:1/lookup", "shop", 5));
}

} // namespace
} // namespace vantry::viewer
